// The four search-tree maps. Every tree ends its branches in the sentinel NullNode, whose
// address is also the invalid position. Traversals are iterative, so a degenerate tree (a splay
// tree after ascending inserts, say) never exhausts the call stack.
#include <cmath>
#include <new>
#include <vector>

#include "containers/Maps.h"

namespace nimbrel {

// ---- TPStack ----

struct TPSNode {
  // A node owns nothing but its link. Item is a borrowed pointer, so clearing the stack leaves the
  // tree nodes it names untouched.
  TPSNode* Next = nullptr;
  void* Item = nullptr;
};

TPStack::TPStack() : MA(sizeof(TPSNode)) {}
TPStack::~TPStack() = default;

// The initialiser reads the old head_ into Next before the assignment replaces it, so no temporary
// is needed.
void TPStack::Push(void* item) {
  head_ = new (MA.Allocate()) TPSNode{head_, item};
  ++count_;
}

// The stack must not be empty, as head_ is dereferenced unchecked. First and Next test Count()
// beforehand. Item and Next are read before Dispose gives the node back.
void* TPStack::Pop() {
  TPSNode* node = head_;
  void* item = node->Item;
  head_ = node->Next;
  MA.Dispose(node);
  --count_;
  return item;
}

void* TPStack::Peek() const { return head_->Item; }

void TPStack::Clear() {
  while (head_ != nullptr) Pop();
}

// ---- TAbstractTree ----

namespace {

// A position is the node's address in another type. The trees relink nodes and do not copy them,
// so a position survives rotations and ends only when its own node is freed.
template <typename Node>
Node* toNode(TPosition p) {
  return reinterpret_cast<Node*>(p);
}

template <typename Node>
TPosition toPosition(Node* n) {
  return reinterpret_cast<TPosition>(n);
}

}  // namespace

// The sentinel's children point back to itself, so code may read a child's extra at the end of a
// branch without testing for it first.
TAbstractTree::TAbstractTree() : Root(&NullNode), MA(sizeof(Node)), sp_(&NullNode) {
  NullNode.left = &NullNode;
  NullNode.right = &NullNode;
  acceptDuplicateKeys_ = false;
}

TAbstractTree::~TAbstractTree() { DestroyAll(); }

// The request is ignored and the flag stays false. The AddItem methods below pass an equal key to
// AddExisting instead of linking a second node, so FindNext has no further match to report.
void TAbstractTree::SetAcceptDuplicateKeys(bool /*value*/) {}

TAbstractTree::Node* TAbstractTree::NewNode(Variable key, Variable datum) {
  return new (MA.Allocate()) Node{std::move(key), std::move(datum), Null(), Null(), 0};
}

// The node was built by placement new in memory from MA, so its destructor has to be called by
// hand. Without that call the key and datum would not be destroyed.
void TAbstractTree::FreeNode(Node* node) {
  node->~Node();
  MA.Dispose(node);
}

// Frees the nodes with an explicit list of pending work. count_, sp_ and TraversalStack are left
// as they were; Clear resets them.
void TAbstractTree::DestroyAll() {
  std::vector<Node*> pending;
  if (Root != Null()) pending.push_back(Root);
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    // Both children must be noted before FreeNode, because n cannot be read afterwards.
    if (n->left != Null()) pending.push_back(n->left);
    if (n->right != Null()) pending.push_back(n->right);
    FreeNode(n);
  }
  Root = Null();
}

// The traversal stack and sp_ hold addresses of nodes that have just been freed, so they are reset
// together with the tree.
void TAbstractTree::Clear() {
  DestroyAll();
  TraversalStack.Clear();
  sp_ = Null();
  count_ = 0;
  ResetTypes();
}

// Orders by key alone and ignores the hash. TTreeMap overrides this, so shared code such as
// PlainFind and Next has to supply a real hash.
int32_t TAbstractTree::CompareKey(const Variable& key, uint32_t /*keyHash*/,
                                  const Node* node) const {
  return Compare(key, node->key);
}

// Searches without changing the tree and returns the sentinel on a miss, which Find turns into the
// invalid position.
TAbstractTree::Node* TAbstractTree::PlainFind(const Variable& key) const {
  uint32_t h = KeyHash(key);
  Node* n = Root;
  while (n != Null()) {
    int32_t c = CompareKey(key, h, n);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return Null();
}

bool TAbstractTree::Find(const Variable& key, TPosition& position) {
  Node* n = PlainFind(key);
  position = toPosition(n);
  return n != Null();
}

bool TAbstractTree::FindNext(const Variable& /*key*/, TPosition& /*position*/) { return false; }

void TAbstractTree::Delete(TPosition& position) {
  if (!Valid(position)) return;
  // The key is copied because RemoveKey frees the node that holds it. A reference into that node
  // would dangle while the tree is still being relinked.
  Variable key = toNode<Node>(position)->key;
  RemoveKey(key);
  position = NullPosition();
}

void TAbstractTree::DeleteByKey(const Variable& key) { RemoveKey(key); }

// Stacks the whole left edge and pops its end, the smallest node. From then on the stack holds the
// ancestors still to be visited, nearest on top. With keys 2, 1 and 3, and 2 at the root, it pops
// 1 and keeps 2 for Next.
TPosition TAbstractTree::First() {
  TraversalStack.Clear();
  for (Node* n = Root; n != Null(); n = n->left) TraversalStack.Push(n);
  sp_ = TraversalStack.Count() > 0 ? static_cast<Node*>(TraversalStack.Pop()) : Null();
  return toPosition(sp_);
}

// Continues in order from position. When position is the node last returned (sp_), the stack is
// already right and the step is cheap; otherwise it is rebuilt by a search from the root.
TPosition TAbstractTree::Next(TPosition position) {
  if (!Valid(position)) return NullPosition();
  Node* n = toNode<Node>(position);
  if (n != sp_) {
    // Not where the traversal stands: rebuild the stack of ancestors whose left side holds n.
    TraversalStack.Clear();
    uint32_t h = KeyHash(n->key);
    Node* m = Root;
    while (m != n && m != Null()) {
      if (CompareKey(n->key, h, m) < 0) {
        // An ancestor is kept only where the search turns left, since it then comes after n. Where
        // the search turns right, the ancestor precedes n and must not be visited again.
        TraversalStack.Push(m);
        m = m->left;
      } else {
        m = m->right;
      }
    }
    // The search ended without meeting n, so the position is not reachable in this tree and the
    // traversal stops.
    if (m == Null()) return toPosition(sp_ = Null());
  }
  // The successor is the leftmost node of the right side. If there is no right side, nothing is
  // pushed and the pop yields the nearest ancestor still waiting.
  for (Node* m = n->right; m != Null(); m = m->left) TraversalStack.Push(m);
  sp_ = TraversalStack.Count() > 0 ? static_cast<Node*>(TraversalStack.Pop()) : Null();
  return toPosition(sp_);
}

TPosition TAbstractTree::Last() {
  // Moving backwards does not maintain the stack. Forgetting sp_ makes a later Next rebuild it
  // instead of popping stale ancestors.
  sp_ = Null();
  Node* n = Root;
  if (n == Null()) return NullPosition();
  while (n->right != Null()) n = n->right;
  return toPosition(n);
}

// The predecessor is the rightmost node of the left side. Without a left side it is the last
// ancestor at which the search for n turned right, or the invalid position for the smallest node.
TPosition TAbstractTree::Prev(TPosition position) {
  sp_ = Null();
  if (!Valid(position)) return NullPosition();
  Node* n = toNode<Node>(position);
  if (n->left != Null()) {
    Node* m = n->left;
    while (m->right != Null()) m = m->right;
    return toPosition(m);
  }
  Node* before = Null();
  uint32_t h = KeyHash(n->key);
  for (Node* m = Root; m != n && m != Null();) {
    if (CompareKey(n->key, h, m) < 0) {
      m = m->left;
    } else {
      before = m;
      m = m->right;
    }
  }
  return toPosition(before);
}

Variable& TAbstractTree::KeyAt(TPosition position) const { return toNode<Node>(position)->key; }
Variable& TAbstractTree::DatumAt(TPosition position) const { return toNode<Node>(position)->datum; }

// Adds up the depth of the nodes, counting the root as 0. The early return also avoids dividing by
// the zero sum of a tree with one node.
int32_t TAbstractTree::GetEfficiency() const {
  if (count_ <= 1) return 100;
  uint64_t depths = 0;
  std::vector<std::pair<Node*, uint64_t>> pending;
  if (Root != Null()) pending.emplace_back(Root, 0);
  while (!pending.empty()) {
    auto [n, depth] = pending.back();
    pending.pop_back();
    depths += depth;
    if (n->left != Null()) pending.emplace_back(n->left, depth + 1);
    if (n->right != Null()) pending.emplace_back(n->right, depth + 1);
  }
  double count = count_;
  return static_cast<int32_t>(
      std::nearbyint(100.0 * count * std::log2(count / 4.0) / static_cast<double>(depths)));
}

// ---- TTreeMap ----

int32_t TTreeMap::CompareKey(const Variable& key, uint32_t keyHash, const Node* node) const {
  // Hashes decide first and keys only break ties, so most steps of a search need no full key
  // comparison. Traversal therefore runs in hash order, not key order.
  if (keyHash != node->extra) return keyHash < node->extra ? -1 : 1;
  return Compare(key, node->key);
}

TPosition TTreeMap::AddItem(Variable key, Variable datum) {
  uint32_t h = Hash(key);
  // link is the address of the pointer that leads to the current node, be it Root or a child
  // field. Writing through it attaches a node without a special case for the root.
  Node** link = &Root;
  while (*link != Null()) {
    int32_t c = CompareKey(key, h, *link);
    if (c == 0) return AddExisting(toPosition(*link), std::move(datum));
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  Node* n = NewNode(std::move(key), std::move(datum));
  // The hash has to be stored before the node takes part in a search, because CompareKey reads it
  // from extra.
  n->extra = h;
  *link = n;
  ++count_;
  TreeChanged();
  return toPosition(n);
}

bool TTreeMap::RemoveKey(const Variable& key) {
  uint32_t h = Hash(key);
  Node** link = &Root;
  while (*link != Null()) {
    int32_t c = CompareKey(key, h, *link);
    if (c == 0) break;
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  Node* n = *link;
  if (n == Null()) return false;
  if (n->right == Null()) {
    *link = n->left;
  } else if (n->left == Null()) {
    *link = n->right;
  } else {
    // The successor (leftmost of the right side) takes the node's place.
    Node** sl = &n->right;
    while ((*sl)->left != Null()) sl = &(*sl)->left;
    // The successor node itself is relinked, so positions that refer to it stay valid. Its right
    // side fills the gap first. If the successor is n->right, that step updates n->right, and the
    // later copy of n->right picks up the correct subtree.
    Node* s = *sl;
    *sl = s->right;
    s->left = n->left;
    s->right = n->right;
    *link = s;
  }
  FreeNode(n);
  --count_;
  TreeChanged();
  return true;
}

// ---- TTreapMap ----

TTreapMap::TTreapMap() { NullNode.extra = 0xFFFFFFFFu; }

// Inserts a leaf by key order, then restores the heap rule that a parent's priority is not above
// its children's. path records the links walked through, so each rotation can update the pointer
// above it.
TPosition TTreapMap::AddItem(Variable key, Variable datum) {
  std::vector<Node**> path;
  Node** link = &Root;
  while (*link != Null()) {
    int32_t c = Compare(key, (*link)->key);
    if (c == 0) return AddExisting(toPosition(*link), std::move(datum));
    path.push_back(link);
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  Node* n = NewNode(std::move(key), std::move(datum));
  // Random32 gives at most 0x7FFFFFFF, below the sentinel's 0xFFFFFFFF. RemoveKey relies on this
  // to prefer a real child over an ended branch.
  n->extra = RandNum.Random32();
  *link = n;
  // Rotate the new node up while its priority is below its parent's.
  while (!path.empty()) {
    Node** parentLink = path.back();
    Node* parent = *parentLink;
    if (n->extra >= parent->extra) break;
    // Say n has priority 5 and is the left child of a parent with 9: n's right side becomes the
    // parent's left side, and the parent becomes n's right child. Key order is unchanged.
    if (parent->left == n) {
      parent->left = n->right;
      n->right = parent;
    } else {
      parent->right = n->left;
      n->left = parent;
    }
    *parentLink = n;
    path.pop_back();
  }
  ++count_;
  TreeChanged();
  return toPosition(n);
}

bool TTreapMap::RemoveKey(const Variable& key) {
  Node** link = &Root;
  while (*link != Null()) {
    int32_t c = Compare(key, (*link)->key);
    if (c == 0) break;
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  Node* n = *link;
  if (n == Null()) return false;
  // Rotate the node down, the child of smaller priority up, until it is a leaf.
  while (n->left != Null() || n->right != Null()) {
    // With one child missing, the sentinel's priority is the larger, so the real child rises.
    // Lifting the smaller of two keeps the heap rule between them.
    if (n->left->extra < n->right->extra) {
      Node* l = n->left;
      n->left = l->right;
      l->right = n;
      *link = l;
      // The node has moved down one level, so link must follow it to the field that now points to
      // it.
      link = &l->right;
    } else {
      Node* r = n->right;
      n->right = r->left;
      r->left = n;
      *link = r;
      link = &r->left;
    }
  }
  *link = Null();
  FreeNode(n);
  --count_;
  TreeChanged();
  return true;
}

// ---- TSplayMap ----

TSplayMap::Node* TSplayMap::Splay(const Variable& key, Node* t) {
  // Splits the tree top down into keys below and above the search key, then joins both parts under
  // the last node reached. That node is the key itself or a neighbour of it in order.
  if (t == Null()) return t;
  // Header is a temporary anchor: its right field collects the smaller part and its left field the
  // larger part. leftMax and rightMin mark where the next piece is attached.
  Header.left = Null();
  Header.right = Null();
  Node* leftMax = &Header;
  Node* rightMin = &Header;
  for (;;) {
    int32_t c = CompareKey(key, 0, t);
    if (c < 0) {
      if (t->left == Null()) break;
      // Two steps in the same direction are rotated first, which shortens long chains. Looking for
      // 1 in the chain 3, 2, 1 rotates 2 above 3 and links 2 to the right part, leaving 1 on top
      // with 2 and then 3 to its right.
      if (CompareKey(key, 0, t->left) < 0) {
        Node* y = t->left;  // rotate right
        t->left = y->right;
        y->right = t;
        t = y;
        if (t->left == Null()) break;
      }
      rightMin->left = t;  // link right
      rightMin = t;
      t = t->left;
    } else if (c > 0) {
      if (t->right == Null()) break;
      if (CompareKey(key, 0, t->right) > 0) {
        Node* y = t->right;  // rotate left
        t->right = y->left;
        y->left = t;
        t = y;
        if (t->right == Null()) break;
      }
      leftMax->right = t;  // link left
      leftMax = t;
      t = t->right;
    } else {
      break;
    }
  }
  // The subtrees of t lie between the two parts, so they go to the inner ends before t takes both
  // parts as its children. The reverse order would overwrite them.
  leftMax->right = t->left;
  rightMin->left = t->right;
  t->left = Header.right;
  t->right = Header.left;
  return t;
}

// Even a lookup reshapes the tree, hit or miss, which is why TreeChanged is called before the
// result is known.
bool TSplayMap::Find(const Variable& key, TPosition& position) {
  position = NullPosition();
  if (Root == Null()) return false;
  Root = Splay(key, Root);
  TreeChanged();
  if (CompareKey(key, 0, Root) != 0) return false;
  position = toPosition(Root);
  return true;
}

TPosition TSplayMap::AddItem(Variable key, Variable datum) {
  if (Root == Null()) {
    Root = NewNode(std::move(key), std::move(datum));
    ++count_;
    TreeChanged();
    return toPosition(Root);
  }
  Root = Splay(key, Root);
  TreeChanged();
  int32_t c = CompareKey(key, 0, Root);
  if (c == 0) return AddExisting(toPosition(Root), std::move(datum));
  Node* n = NewNode(std::move(key), std::move(datum));
  // After the splay no key lies between the new one and the root. The root therefore goes to one
  // side of the new node, and its subtree on the other side is handed over whole.
  if (c < 0) {
    n->left = Root->left;
    n->right = Root;
    Root->left = Null();
  } else {
    n->right = Root->right;
    n->left = Root;
    Root->right = Null();
  }
  Root = n;
  ++count_;
  return toPosition(n);
}

bool TSplayMap::RemoveKey(const Variable& key) {
  if (Root == Null()) return false;
  Root = Splay(key, Root);
  TreeChanged();
  if (CompareKey(key, 0, Root) != 0) return false;
  Node* n = Root;
  if (n->left == Null()) {
    Root = n->right;
  } else {
    Root = Splay(key, n->left);  // the largest key of the left side comes up, with no right side
    Root->right = n->right;
  }
  FreeNode(n);
  --count_;
  return true;
}

// ---- TAVLMap ----

void TAVLMap::UpdateHeight(Node* t) {
  // A leaf has height 1, so this needs NullNode.extra to be 0 in this tree. The children's heights
  // must already be current.
  uint32_t l = t->left->extra;
  uint32_t r = t->right->extra;
  t->extra = (l > r ? l : r) + 1;
}

TAVLMap::Node* TAVLMap::RotateLeft(Node* t) {
  Node* r = t->right;
  t->right = r->left;
  r->left = t;
  // t is now the lower node, so its height has to be computed before that of r, which depends on
  // it.
  UpdateHeight(t);
  UpdateHeight(r);
  return r;
}

TAVLMap::Node* TAVLMap::RotateRight(Node* t) {
  Node* l = t->left;
  t->left = l->right;
  l->right = t;
  UpdateHeight(t);
  UpdateHeight(l);
  return l;
}

// Repairs one node whose subtrees are already balanced, and returns the root of the result, which
// the caller must store. Adding 1, 2, 3 gives node 1 heights 0 and 2, so a left rotation puts 2 on
// top.
TAVLMap::Node* TAVLMap::Balance(Node* t) {
  UpdateHeight(t);
  // The heights are widened to a signed type because an unsigned difference would wrap when the
  // other side is taller.
  auto lh = static_cast<int64_t>(t->left->extra);
  auto rh = static_cast<int64_t>(t->right->extra);
  if (lh - rh > 1) {
    // If the inner grandchild is the taller one, a single rotation would only move the excess
    // across, so the child is turned first. Equal heights, possible after a removal, take the
    // single rotation.
    if (t->left->left->extra < t->left->right->extra) t->left = RotateLeft(t->left);
    return RotateRight(t);
  }
  if (rh - lh > 1) {
    if (t->right->right->extra < t->right->left->extra) t->right = RotateRight(t->right);
    return RotateLeft(t);
  }
  return t;
}

// Returns the new root of the subtree and rebalances on the way back up. key and datum are moved
// only when a node is made, so AddItem can still use datum if the key exists.
TAVLMap::Node* TAVLMap::Insert(Node* t, Variable& key, Variable& datum, Node*& added,
                               Node*& existing) {
  if (t == Null()) {
    added = NewNode(std::move(key), std::move(datum));
    added->extra = 1;
    return added;
  }
  int32_t c = CompareKey(key, 0, t);
  if (c == 0) {
    existing = t;
    return t;
  }
  if (c < 0) {
    t->left = Insert(t->left, key, datum, added, existing);
  } else {
    t->right = Insert(t->right, key, datum, added, existing);
  }
  return Balance(t);
}

TPosition TAVLMap::AddItem(Variable key, Variable datum) {
  Node* added = Null();
  Node* existing = Null();
  Root = Insert(Root, key, datum, added, existing);
  TreeChanged();
  if (existing != Null()) return AddExisting(toPosition(existing), std::move(datum));
  ++count_;
  return toPosition(added);
}

// Detaches the smallest node and returns what remains, balanced. t must not be the sentinel.
TAVLMap::Node* TAVLMap::RemoveMin(Node* t, Node*& min) {
  if (t->left == Null()) {
    min = t;
    return t->right;
  }
  t->left = RemoveMin(t->left, min);
  return Balance(t);
}

TAVLMap::Node* TAVLMap::Remove(Node* t, const Variable& key, Node*& removed) {
  if (t == Null()) return t;
  int32_t c = CompareKey(key, 0, t);
  if (c < 0) {
    t->left = Remove(t->left, key, removed);
  } else if (c > 0) {
    t->right = Remove(t->right, key, removed);
  } else {
    // The node is only unlinked here and RemoveKey frees it. With two children, the smallest node
    // of the right side takes its place, once that side has been rebalanced without it.
    removed = t;
    if (t->left == Null()) return t->right;
    if (t->right == Null()) return t->left;
    Node* min = Null();
    Node* rest = RemoveMin(t->right, min);
    min->left = t->left;
    min->right = rest;
    return Balance(min);
  }
  return Balance(t);
}

bool TAVLMap::RemoveKey(const Variable& key) {
  Node* removed = Null();
  Root = Remove(Root, key, removed);
  TreeChanged();
  if (removed == Null()) return false;
  FreeNode(removed);
  --count_;
  return true;
}

}  // namespace nimbrel
