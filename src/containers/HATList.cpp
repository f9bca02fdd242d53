/*
 * Keeps pointers in equal-sized leaves under a top array and shifts items across leaf borders on
 * insertion and deletion. Add and Insert first grow a full list, then obtain a leaf if the next
 * free slot starts one; Delete releases the last leaf once it is empty. topUsed_ therefore stays
 * equal to the number of leaves that count_ items need, which the other methods rely on. The items
 * themselves are not owned.
 */
#include "containers/HATList.h"

#include <cstring>
#include <string>

namespace nimbrel {

const TClassInfo& THATList::StaticClass() {
  static const TClassInfo info{"THATList", &TObject::StaticClass(), nullptr};
  return info;
}

THATList::THATList() { SetShape(1); }

THATList::~THATList() = default;

// Replaces the top array and with it every leaf, so it suits only an empty list; SetCapacity
// reshapes one that holds items.
void THATList::SetShape(int32_t power) {
  power_ = power;
  leafLength_ = int32_t{1} << power;
  leafMask_ = leafLength_ - 1;
  capacity_ = int32_t{1} << (2 * power);
  leaves_ = std::make_unique<std::unique_ptr<Item[]>[]>(static_cast<size_t>(leafLength_));
}

// Must run after Grow and before count_ rises. With leaves of 4, a count of 8 means leaves 0 and 1
// are full and leaf 2 is needed.
void THATList::AddLeafIfNeeded() {
  if ((count_ & leafMask_) == 0) {
    leaves_[static_cast<size_t>(count_ >> power_)] =
        std::make_unique<Item[]>(static_cast<size_t>(leafLength_));
    ++topUsed_;
  }
}

int32_t THATList::Add(Item item) {
  if (count_ == capacity_) Grow();
  AddLeafIfNeeded();
  Put(count_, item);
  return count_++;
}

void THATList::Insert(int32_t index, Item item) {
  if (count_ == capacity_) Grow();
  AddLeafIfNeeded();
  const int32_t lastLeaf = count_ >> power_;
  const int32_t firstLeaf = index >> power_;
  // Later leaves move their items up by one slot and take the previous leaf's last item.
  for (int32_t leaf = lastLeaf; leaf > firstLeaf; --leaf) {
    Item* items = leaves_[static_cast<size_t>(leaf)].get();
    int32_t used = leaf == lastLeaf ? (count_ & leafMask_) : leafMask_;
    std::memmove(items + 1, items, static_cast<size_t>(used) * sizeof(Item));
    items[0] = leaves_[static_cast<size_t>(leaf - 1)][static_cast<size_t>(leafMask_)];
  }
  Item* items = leaves_[static_cast<size_t>(firstLeaf)].get();
  int32_t end = firstLeaf == lastLeaf ? (count_ & leafMask_) : leafMask_;
  int32_t slot = index & leafMask_;
  std::memmove(items + slot + 1, items + slot, static_cast<size_t>(end - slot) * sizeof(Item));
  items[slot] = item;
  ++count_;
}

void THATList::Delete(int32_t index) {
  const int32_t lastIndex = count_ - 1;
  const int32_t lastLeaf = lastIndex >> power_;
  const int32_t firstLeaf = index >> power_;
  // Goes upward, the reverse of Insert, because a leaf must take the next leaf's first item before
  // that leaf shifts down over it.
  for (int32_t leaf = firstLeaf; leaf <= lastLeaf; ++leaf) {
    Item* items = leaves_[static_cast<size_t>(leaf)].get();
    int32_t from = leaf == firstLeaf ? (index & leafMask_) : 0;
    int32_t end = leaf == lastLeaf ? (lastIndex & leafMask_) : leafMask_;
    std::memmove(items + from, items + from + 1, static_cast<size_t>(end - from) * sizeof(Item));
    // Each later leaf gives its first item to this leaf's last slot.
    if (leaf < lastLeaf) items[leafMask_] = leaves_[static_cast<size_t>(leaf + 1)][0];
  }
  --count_;
  // With leaves of 4, going from 9 items to 8 gives 7 >> 2 = 1, below topUsed_ - 1 = 2, so leaf 2
  // is released.
  if (count_ == 0 || ((count_ - 1) >> power_) < topUsed_ - 1) {
    leaves_[static_cast<size_t>(topUsed_ - 1)].reset();
    --topUsed_;
  }
}

void THATList::Exchange(int32_t index1, int32_t index2) {
  Item a = Get(index1);
  Put(index1, Get(index2));
  Put(index2, a);
}

// newIndex is the item's final index, counted after the removal: moving 1 to 3 in A B C D gives A
// C D B. Delete has freed a slot, so Insert does not have to grow.
void THATList::Move(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  Item item = Get(curIndex);
  Delete(curIndex);
  Insert(newIndex, item);
}

void THATList::Clear() {
  leaves_.reset();
  count_ = 0;
  topUsed_ = 0;
  SetShape(1);
}

THATList& THATList::Expand() {
  if (count_ == capacity_) Grow();
  return *this;
}

int32_t THATList::GetEfficiency() const {
  // Counts the top array's slots too: 6 items in two leaves of 4 give 600 / (8 + 4) = 50. The
  // 64-bit product keeps large counts from overflowing.
  int64_t slots = int64_t{topUsed_} * leafLength_ + leafLength_;
  return static_cast<int32_t>(int64_t{count_} * 100 / slots);
}

// One above the current capacity is enough, since SetCapacity picks a power of 4 strictly above
// its value: 4 asks for 5 and gets 16.
void THATList::Grow() { SetCapacity(int64_t{capacity_} + 1); }

void THATList::SetCapacity(int64_t value) {
  int32_t power = 1;
  while (power < 16 && (int64_t{1} << (2 * power)) <= value) ++power;
  const int64_t newCapacity = int64_t{1} << (2 * power);
  // A list with items may grow but not shrink, even if they would fit. The copy below depends on
  // it: new leaves are at least as long as the old ones.
  if (newCapacity < count_ || newCapacity > kMaxCapacityValue ||
      (count_ > 0 && newCapacity < capacity_)) {
    throw EHATListError("Invalid capacity value (" + std::to_string(newCapacity) + ")");
  }
  if (newCapacity == capacity_) return;

  const int32_t newLength = int32_t{1} << power;
  const int32_t newMask = newLength - 1;
  // Every new leaf is obtained before an old one is released, so running out of memory leaves
  // the list as it was.
  auto top = std::make_unique<std::unique_ptr<Item[]>[]>(static_cast<size_t>(newLength));
  int32_t newTopUsed = count_ == 0 ? 0 : ((count_ - 1) >> power) + 1;
  for (int32_t i = 0; i < newTopUsed; ++i) {
    top[static_cast<size_t>(i)] = std::make_unique<Item[]>(static_cast<size_t>(newLength));
  }
  // Leaf lengths are powers of 2, so an old leaf falls wholly inside one new leaf. Going from
  // leaves of 4 to 8, old leaf 3 starts at item 12 and lands in new leaf 1 at slot 4.
  for (int32_t leaf = 0; leaf < topUsed_; ++leaf) {
    int32_t first = leaf * leafLength_;
    int32_t n = count_ - first < leafLength_ ? count_ - first : leafLength_;
    if (n <= 0) break;
    Item* dest = top[static_cast<size_t>(first >> power)].get() + (first & newMask);
    std::memcpy(dest, leaves_[static_cast<size_t>(leaf)].get(),
                static_cast<size_t>(n) * sizeof(Item));
  }
  leaves_ = std::move(top);
  topUsed_ = newTopUsed;
  power_ = power;
  leafLength_ = newLength;
  leafMask_ = newMask;
  capacity_ = static_cast<int32_t>(newCapacity);
}

}  // namespace nimbrel
