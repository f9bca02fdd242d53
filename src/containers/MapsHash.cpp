// The chained hash table map. The last node of each chain stores, in place of its next pointer,
// the bucket number * 2 + 1 (odd, so it cannot be a node address); iteration and deletion find a
// node's bucket from it.
//
// Text keys with the built-in functions are not placed by the row's hash: it adds up the text's
// 4-byte words, so texts whose words add up alike (reordered, or numbered alike) share one value,
// and a million name-like keys fell into a few tens of thousands of chains. They are placed by
// a hash of the whole text, folded as the row's comparison folds it.
#include <cmath>
#include <functional>
#include <new>
#include <string_view>

#include "containers/Maps.h"
#include "platform/text.h"

namespace nimbrel {

struct THashMap::Node {
  Variable key;
  Variable datum;
  uintptr_t next = 0;
  uint32_t hash = 0;
};

namespace {

uintptr_t endMarker(size_t bucket) { return static_cast<uintptr_t>(bucket) * 2 + 1; }

uint32_t spread(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

uint32_t THashMap::BucketHash(const Variable& key) const {
  if (!BuiltInFunctions() || !key.IsText()) return Hash(key);
  const std::string& text = key.AsText();
  // Keys that compare equal fold alike: exactly in the case-sensitive rows, ASCII letters in
  // the ordinal row without case, every letter in the locale row without case.
  if (CaseSensitive()) return spread(text);
  return spread(Ansi() ? platform::toUpper(text) : platform::toUpperAscii(text));
}

THashMap::THashMap() : THashMap(16) {}

THashMap::THashMap(int32_t capacity) : MA(sizeof(Node)) {
  acceptDuplicateKeys_ = false;
  array_.assign(static_cast<size_t>(CapacityFor(capacity)), nullptr);
}

THashMap::~THashMap() { DestroyNodes(); }

int32_t THashMap::CapacityFor(int32_t n) {
  if (n < 16) return 16;
  double power = std::nearbyint(std::log2(static_cast<double>(n)) + 0.5);  // halves to even
  if (power > 30) power = 30;
  return int32_t{1} << static_cast<int>(power);
}

void THashMap::DestroyNodes() {
  for (Node*& head : array_) {
    uintptr_t link = reinterpret_cast<uintptr_t>(head);
    while (IsNode(link)) {
      Node* n = reinterpret_cast<Node*>(link);
      link = n->next;
      n->~Node();
      MA.Dispose(n);
    }
    head = nullptr;
  }
}

void THashMap::Clear() {
  DestroyNodes();
  count_ = 0;
  sp_ = nullptr;
  ResetTypes();
}

size_t THashMap::BucketOf(const Node* node) const {
  uintptr_t link = node->next;
  while (IsNode(link)) link = reinterpret_cast<const Node*>(link)->next;
  return static_cast<size_t>((link - 1) / 2);
}

THashMap::Node* THashMap::LastOfBucket(size_t bucket) const {
  Node* n = array_[bucket];
  while (n != nullptr && IsNode(n->next)) n = reinterpret_cast<Node*>(n->next);
  return n;
}

THashMap::Node* THashMap::FirstFrom(size_t bucket) const {
  for (size_t b = bucket; b < array_.size(); ++b) {
    if (array_[b] != nullptr) return array_[b];
  }
  return nullptr;
}

void THashMap::SetCapacity(int32_t value) {
  size_t capacity = static_cast<size_t>(CapacityFor(value));
  std::vector<Node*> fresh(capacity, nullptr);
  // Every item goes into the new table in iteration order, each at the front of its bucket.
  std::vector<Node*> order;
  order.reserve(count_);
  for (Node* n = FirstFrom(0); n != nullptr;) {
    order.push_back(n);
    n = reinterpret_cast<Node*>(Next(reinterpret_cast<TPosition>(n)));
  }
  for (Node* n : order) {
    size_t b = n->hash & (capacity - 1);
    n->next = fresh[b] != nullptr ? reinterpret_cast<uintptr_t>(fresh[b]) : endMarker(b);
    fresh[b] = n;
  }
  array_ = std::move(fresh);
  sp_ = nullptr;
}

int32_t THashMap::GetEfficiency() const {
  uint64_t cost = 0;
  for (Node* head : array_) {
    uint64_t length = 0;
    for (uintptr_t link = reinterpret_cast<uintptr_t>(head); IsNode(link);
         link = reinterpret_cast<Node*>(link)->next) {
      ++length;
    }
    cost += length * (length + 1) / 2;
  }
  if (cost == 0) return 100;
  return static_cast<int32_t>(uint64_t{count_} * 100 / cost);
}

bool THashMap::FindFrom(uintptr_t link, const Variable& key, uint32_t hash, TPosition& position) {
  // Text in the case-sensitive rows of the built-in functions compares equal exactly when its
  // bytes do.
  const bool bytewise = key.IsText() && CaseSensitive() && BuiltInFunctions();
  for (; IsNode(link); link = reinterpret_cast<Node*>(link)->next) {
    Node* n = reinterpret_cast<Node*>(link);
    if (n->hash != hash) continue;
    if (bytewise && n->key.IsText() ? n->key.AsText() == key.AsText() : Compare(n->key, key) == 0) {
      sp_ = n;
      position = link;
      return true;
    }
  }
  position = 0;
  return false;
}

bool THashMap::Find(const Variable& key, TPosition& position) {
  const uint32_t h = BucketHash(key);
  size_t b = h & (array_.size() - 1);
  return FindFrom(reinterpret_cast<uintptr_t>(array_[b]), key, h, position);
}

bool THashMap::FindNext(const Variable& key, TPosition& position) {
  if (!Valid(position)) return false;
  return FindFrom(reinterpret_cast<Node*>(position)->next, key, BucketHash(key), position);
}

TPosition THashMap::AddItem(Variable key, Variable datum) {
  const uint32_t h = BucketHash(key);
  size_t b = h & (array_.size() - 1);
  if (!acceptDuplicateKeys_) {
    TPosition existing = 0;
    if (FindFrom(reinterpret_cast<uintptr_t>(array_[b]), key, h, existing))
      return AddExisting(existing, std::move(datum));
  }
  Node* n = new (MA.Allocate()) Node{std::move(key), std::move(datum), 0, h};
  n->next = array_[b] != nullptr ? reinterpret_cast<uintptr_t>(array_[b]) : endMarker(b);
  array_[b] = n;
  ++count_;
  if (count_ > array_.size()) SetCapacity(static_cast<int32_t>(array_.size()) + 1);
  return reinterpret_cast<TPosition>(n);
}

void THashMap::Delete(TPosition& position) {
  if (!Valid(position)) return;
  Node* n = reinterpret_cast<Node*>(position);
  size_t b = BucketOf(n);
  if (array_[b] == n) {
    array_[b] = IsNode(n->next) ? reinterpret_cast<Node*>(n->next) : nullptr;
  } else {
    Node* prev = array_[b];
    while (reinterpret_cast<Node*>(prev->next) != n) prev = reinterpret_cast<Node*>(prev->next);
    prev->next = n->next;
  }
  if (sp_ == n) sp_ = nullptr;
  n->~Node();
  MA.Dispose(n);
  --count_;
  position = 0;
}

TPosition THashMap::First() {
  sp_ = FirstFrom(0);
  return reinterpret_cast<TPosition>(sp_);
}

TPosition THashMap::Last() {
  sp_ = nullptr;
  for (size_t b = array_.size(); b > 0; --b) {
    if (array_[b - 1] != nullptr) {
      sp_ = LastOfBucket(b - 1);
      break;
    }
  }
  return reinterpret_cast<TPosition>(sp_);
}

TPosition THashMap::Next(TPosition position) {
  if (!Valid(position)) return 0;
  uintptr_t link = reinterpret_cast<Node*>(position)->next;
  sp_ = IsNode(link) ? reinterpret_cast<Node*>(link)
                     : FirstFrom(static_cast<size_t>((link - 1) / 2) + 1);
  return reinterpret_cast<TPosition>(sp_);
}

TPosition THashMap::Prev(TPosition position) {
  if (!Valid(position)) return 0;
  Node* n = reinterpret_cast<Node*>(position);
  size_t b = BucketOf(n);
  sp_ = nullptr;
  if (array_[b] != n) {
    Node* prev = array_[b];
    while (reinterpret_cast<Node*>(prev->next) != n) prev = reinterpret_cast<Node*>(prev->next);
    sp_ = prev;
  } else {
    for (size_t k = b; k > 0; --k) {
      if (array_[k - 1] != nullptr) {
        sp_ = LastOfBucket(k - 1);
        break;
      }
    }
  }
  return reinterpret_cast<TPosition>(sp_);
}

Variable& THashMap::KeyAt(TPosition position) const {
  return reinterpret_cast<Node*>(position)->key;
}
Variable& THashMap::DatumAt(TPosition position) const {
  return reinterpret_cast<Node*>(position)->datum;
}

}  // namespace nimbrel
