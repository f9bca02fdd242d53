// The list, array and hashed array tree maps.
#include <algorithm>
#include <new>

#include "containers/Maps.h"

namespace nimbrel {

// ---- TListMap ----

struct TListMap::Node {
  Variable key;
  Variable datum;
  // Null in the node at head_, as next is null in the one at tail_; Delete relies on this to tell
  // when it must move head_ or tail_.
  Node* prev = nullptr;
  Node* next = nullptr;
};

namespace {

template <typename Node>
Node* asNode(TPosition p) {
  return reinterpret_cast<Node*>(p);
}

// A position in this map is the node's address as an integer, so it stays good while other items
// come and go, and a null node gives 0, the position for no item.
template <typename Node>
TPosition asPosition(const Node* n) {
  return reinterpret_cast<TPosition>(n);
}

}  // namespace

TListMap::TListMap() : MA(sizeof(Node)) { acceptDuplicateKeys_ = true; }

TListMap::~TListMap() { Clear(); }

// Ignored: AddItem links a node without looking for the key, so duplicates are accepted whatever
// is asked for.
void TListMap::SetAcceptDuplicateKeys(bool /*value*/) {}

void TListMap::Clear() {
  for (Node* n = head_; n != nullptr;) {
    // Read before the node is destroyed, since the link lives inside it.
    Node* next = n->next;
    n->~Node();
    MA.Dispose(n);
    n = next;
  }
  head_ = tail_ = sp_ = nullptr;
  count_ = 0;
  ResetTypes();
}

// Takes constant time, as no search is made. With AddAtFront the newest item comes first in
// iteration, so Find meets the latest of several equal keys; otherwise it meets the oldest.
TPosition TListMap::AddItem(Variable key, Variable datum) {
  Node* n = new (MA.Allocate()) Node{std::move(key), std::move(datum)};
  if (head_ == nullptr) {
    head_ = tail_ = n;
  } else if (AddAtFront) {
    n->next = head_;
    head_->prev = n;
    head_ = n;
  } else {
    n->prev = tail_;
    tail_->next = n;
    tail_ = n;
  }
  ++count_;
  return asPosition(n);
}

void TListMap::Delete(TPosition& position) {
  Node* n = asNode<Node>(position);
  if (n == nullptr) return;
  (n->prev != nullptr ? n->prev->next : head_) = n->next;
  (n->next != nullptr ? n->next->prev : tail_) = n->prev;
  // The current item must not keep pointing at a node that is about to be disposed of.
  if (sp_ == n) sp_ = nullptr;
  n->~Node();
  MA.Dispose(n);
  --count_;
  position = 0;
}

bool TListMap::Find(const Variable& key, TPosition& position) {
  for (Node* n = head_; n != nullptr; n = n->next) {
    if (Compare(n->key, key) == 0) {
      sp_ = n;
      position = asPosition(n);
      return true;
    }
  }
  position = 0;
  return false;
}

// Continues after position, which normally comes from Find or an earlier FindNext. Position 0
// finds nothing; it does not restart at the head.
bool TListMap::FindNext(const Variable& key, TPosition& position) {
  Node* from = asNode<Node>(position);
  for (Node* n = from != nullptr ? from->next : nullptr; n != nullptr; n = n->next) {
    if (Compare(n->key, key) == 0) {
      sp_ = n;
      position = asPosition(n);
      return true;
    }
  }
  position = 0;
  return false;
}

TPosition TListMap::First() { return asPosition(sp_ = head_); }
TPosition TListMap::Last() { return asPosition(sp_ = tail_); }
// Stepping past the end returns 0 and leaves no current item; a further call with that 0 returns 0
// again.
TPosition TListMap::Next(TPosition position) {
  Node* n = asNode<Node>(position);
  return n == nullptr ? 0 : asPosition(sp_ = n->next);
}
TPosition TListMap::Prev(TPosition position) {
  Node* n = asNode<Node>(position);
  return n == nullptr ? 0 : asPosition(sp_ = n->prev);
}
Variable& TListMap::KeyAt(TPosition position) const { return asNode<Node>(position)->key; }
Variable& TListMap::DatumAt(TPosition position) const { return asNode<Node>(position)->datum; }

// ---- TArrayMap ----

TArrayMap::TArrayMap() { acceptDuplicateKeys_ = false; }
TArrayMap::~TArrayMap() = default;

// Ignored: AddItem passes every key already present to AddExisting, so keys stay unique.
void TArrayMap::SetAcceptDuplicateKeys(bool /*value*/) {}

// The size of list_ is the capacity, while count_ says how many leading slots are in use. A
// smaller or negative value trims spare slots but never drops an item.
void TArrayMap::SetCapacity(int32_t value) {
  size_t n = value < 0 ? 0 : static_cast<size_t>(value);
  list_.resize(std::max<size_t>(n, count_));
}

// Capacity runs 0, 4, 8, 12, 28, 44, 60, 76, 95: steps of 4 up to 8, of 16 up to 64, then a
// quarter more each time.
void TArrayMap::Grow() {
  size_t capacity = list_.size();
  size_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
  list_.resize(capacity + delta);
}

void TArrayMap::Clear() {
  list_.clear();
  list_.shrink_to_fit();
  count_ = 0;
  ResetTypes();
}

// The slots in use must be in ascending key order. With keys 10, 20, 30, looking for 20 gives
// position 1 and true; looking for 25 gives position 2 and false. AddItem inserts at that second
// kind of position, so callers must test the result, not the position.
bool TArrayMap::Find(const Variable& key, TPosition& position) {
  // The leftmost slot where key could stand; found when a slot compares equal.
  size_t low = 0;
  size_t high = count_;
  bool found = false;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int32_t c = Compare(list_[mid].key, key);
    if (c < 0) {
      low = mid + 1;
    } else {
      if (c == 0) found = true;
      high = mid;
    }
  }
  position = low;
  return found;
}

bool TArrayMap::FindNext(const Variable& /*key*/, TPosition& /*position*/) { return false; }

TPosition TArrayMap::AddItem(Variable key, Variable datum) {
  TPosition at = 0;
  if (Find(key, at)) return AddExisting(at, std::move(datum));
  // The shift below needs one free slot past the last item. The index in at survives the
  // reallocation, where an iterator would not.
  if (count_ == list_.size()) Grow();
  // Works from the back because the ranges overlap: with three items and at 1, slot 2 moves to 3,
  // then slot 1 to 2.
  std::move_backward(list_.begin() + static_cast<ptrdiff_t>(at), list_.begin() + count_,
                     list_.begin() + count_ + 1);
  list_[at] = Slot{std::move(key), std::move(datum)};
  ++count_;
  return at;
}

void TArrayMap::Delete(TPosition& position) {
  if (!Valid(position)) return;
  std::move(list_.begin() + static_cast<ptrdiff_t>(position) + 1, list_.begin() + count_,
            list_.begin() + static_cast<ptrdiff_t>(position));
  --count_;
  // The vacated last slot is reset so that it holds on to no key or datum beyond count_.
  list_[count_] = Slot{};
  Invalidate(position);
}

TPosition TArrayMap::First() { return count_ > 0 ? 0 : InvalidPosition(); }
TPosition TArrayMap::Last() { return count_ > 0 ? count_ - 1 : InvalidPosition(); }
// A position that is not valid starts the walk at the first item, and Prev starts at the last,
// unlike the list map, which returns 0.
TPosition TArrayMap::Next(TPosition position) {
  if (!Valid(position)) return First();
  return position + 1 < count_ ? position + 1 : InvalidPosition();
}
TPosition TArrayMap::Prev(TPosition position) {
  if (!Valid(position)) return Last();
  return position > 0 ? position - 1 : InvalidPosition();
}
Variable& TArrayMap::KeyAt(TPosition position) const { return list_[position].key; }
Variable& TArrayMap::DatumAt(TPosition position) const { return list_[position].datum; }

// ---- THATMap ----

struct THATMap::Node {
  Variable key;
  Variable datum;
};

THATMap::THATMap() : MA(sizeof(Node)) { acceptDuplicateKeys_ = true; }

THATMap::~THATMap() { DestroyNodes(); }

// Frees the nodes but leaves their pointers in list_, so the caller must empty the list or be
// ending the map's life.
void THATMap::DestroyNodes() {
  for (int32_t i = 0; i < list_.Count(); ++i) {
    Node* n = NodeAt(i);
    n->~Node();
    MA.Dispose(n);
  }
}

void THATMap::Clear() {
  DestroyNodes();
  list_.Clear();
  count_ = 0;
  sp_ = -1;
  ResetTypes();
}

void THATMap::SetAcceptDuplicateKeys(bool value) {
  if (!value) {
    // Must come before the flag is set, since Sort returns at once when sorted_ is already true.
    Sort();
    sorted_ = true;
  } else {
    sorted_ = false;
  }
  acceptDuplicateKeys_ = value;
}

// Switching off keeps the present order, but Find then scans from the start and AddItem appends.
void THATMap::SetSorted(bool value) {
  if (value) Sort();
  sorted_ = value;
  acceptDuplicateKeys_ = !value;
}

bool THATMap::Search(const Variable& key, int32_t& index) const {
  int32_t low = 0;
  int32_t high = list_.Count();
  bool found = false;
  while (low < high) {
    int32_t mid = low + (high - low) / 2;
    int32_t c = Compare(NodeAt(mid)->key, key);
    if (c < 0) {
      low = mid + 1;
    } else {
      // The search goes on to the left after a match, so index ends at the first of several equal
      // keys.
      if (c == 0) found = true;
      high = mid;
    }
  }
  index = low;
  return found;
}

// When sorted, a miss still sets position to where the key would be inserted, possibly one past
// the end; when unsorted, a miss invalidates it.
bool THATMap::Find(const Variable& key, TPosition& position) {
  if (sorted_) {
    int32_t index = 0;
    bool found = Search(key, index);
    position = static_cast<TPosition>(index);
    sp_ = index;
    return found;
  }
  for (int32_t i = 0; i < list_.Count(); ++i) {
    if (Compare(NodeAt(i)->key, key) == 0) {
      sp_ = i;
      position = static_cast<TPosition>(i);
      return true;
    }
  }
  Invalidate(position);
  return false;
}

bool THATMap::FindNext(const Variable& key, TPosition& position) {
  if (sorted_ || !Valid(position)) return false;
  for (auto i = static_cast<int32_t>(position) + 1; i < list_.Count(); ++i) {
    if (Compare(NodeAt(i)->key, key) == 0) {
      sp_ = i;
      position = static_cast<TPosition>(i);
      return true;
    }
  }
  Invalidate(position);
  return false;
}

TPosition THATMap::AddItem(Variable key, Variable datum) {
  int32_t at = list_.Count();
  if (sorted_) {
    if (Search(key, at) && !acceptDuplicateKeys_) {
      return AddExisting(static_cast<TPosition>(at), std::move(datum));
    }
  }
  Node* n = new (MA.Allocate()) Node{std::move(key), std::move(datum)};
  try {
    if (at == list_.Count()) {
      list_.Add(n);
    } else {
      list_.Insert(at, n);
    }
  } catch (...) {
    // Until the list has taken the pointer nothing else owns the node, so a failed insertion must
    // destroy it here; count_ is still unchanged.
    n->~Node();
    MA.Dispose(n);
    throw;
  }
  ++count_;
  return static_cast<TPosition>(at);
}

void THATMap::Delete(TPosition& position) {
  if (!Valid(position)) return;
  auto index = static_cast<int32_t>(position);
  Node* n = NodeAt(index);
  n->~Node();
  MA.Dispose(n);
  list_.Delete(index);
  --count_;
  Invalidate(position);
}

TPosition THATMap::First() { return count_ > 0 ? 0 : InvalidPosition(); }
TPosition THATMap::Last() { return count_ > 0 ? count_ - 1 : InvalidPosition(); }
TPosition THATMap::Next(TPosition position) {
  if (!Valid(position)) return First();
  return position + 1 < count_ ? position + 1 : InvalidPosition();
}
TPosition THATMap::Prev(TPosition position) {
  if (!Valid(position)) return Last();
  return position > 0 ? position - 1 : InvalidPosition();
}
Variable& THATMap::KeyAt(TPosition position) const {
  return NodeAt(static_cast<int32_t>(position))->key;
}
Variable& THATMap::DatumAt(TPosition position) const {
  return NodeAt(static_cast<int32_t>(position))->datum;
}

// Leaves sorted_ alone; the callers set it once the order holds.
void THATMap::Sort() {
  if (sorted_ || list_.Count() < 2) return;
  QuickSort(0, list_.Count() - 1);
}

void THATMap::QuickSort(int32_t first, int32_t last) {
  // Ranges longer than 11 are partitioned around the middle key (Hoare), recursing into the left
  // part and looping on the right; shorter ones are insertion-sorted.
  while (last - first > 10) {
    Variable pivot = NodeAt(first + (last - first) / 2)->key;
    int32_t i = first;
    int32_t j = last;
    while (i <= j) {
      while (Compare(NodeAt(i)->key, pivot) < 0) ++i;
      while (Compare(NodeAt(j)->key, pivot) > 0) --j;
      // Items equal to the pivot are exchanged too, which moves both indexes on and keeps the loop
      // from stalling. Afterwards first..j holds keys not above the pivot and i..last keys not
      // below it.
      if (i <= j) {
        list_.Exchange(i, j);
        ++i;
        --j;
      }
    }
    if (first < j) QuickSort(first, j);
    first = i;
  }
  InsertionSort(first, last);
}

void THATMap::InsertionSort(int32_t first, int32_t last) {
  if (last <= first) return;
  // The smallest item first, as a sentinel for the insertion passes.
  int32_t smallest = first;
  for (int32_t i = first + 1; i <= last; ++i) {
    if (Compare(NodeAt(i)->key, NodeAt(smallest)->key) < 0) smallest = i;
  }
  list_.Exchange(first, smallest);
  // Starts at the third item: with the smallest in front, the first two are already in order.
  for (int32_t i = first + 2; i <= last; ++i) {
    void* item = list_.Get(i);
    // Refers into the node, not the list slot, so it stays good while pointers are shifted over
    // slot i.
    const Variable& key = static_cast<Node*>(item)->key;
    int32_t j = i;
    // Needs no test against first, because the smallest key there stops the loop.
    while (Compare(NodeAt(j - 1)->key, key) > 0) {
      list_.Put(j, list_.Get(j - 1));
      --j;
    }
    list_.Put(j, item);
  }
}

// Does nothing on a sorted map, whose binary search needs ascending keys. Pass markSorted only
// when the items were in descending order, as nothing here checks it.
void THATMap::Reverse(bool markSorted) {
  if (sorted_) return;
  for (int32_t i = 0, j = list_.Count() - 1; i < j; ++i, --j) list_.Exchange(i, j);
  if (markSorted) {
    sorted_ = true;
    acceptDuplicateKeys_ = false;
  }
}

void THATMap::Exchange(TPosition here, TPosition there) {
  if (Valid(here) && Valid(there))
    list_.Exchange(static_cast<int32_t>(here), static_cast<int32_t>(there));
}

void THATMap::Move(TPosition here, TPosition there) {
  if (Valid(here) && Valid(there))
    list_.Move(static_cast<int32_t>(here), static_cast<int32_t>(there));
}

}  // namespace nimbrel
