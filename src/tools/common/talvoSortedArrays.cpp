/*
 * Keeps group records in one contiguous vector ordered by SortedGID and finds them by binary
 * search. QuickSearchArray supplies a position, Find confirms it, and the run queries widen from
 * the record Find hit. The searches hold only while the keys ascend: InsertSorted keeps that
 * order, while Add and Insert place a record with key 0 wherever they are told.
 */
#include "tools/common/talvoSortedArrays.h"

#include "helpers/talvologgingtools.h"

namespace nimbrel {

TGroupsHashTable::TGroupsHashTable(int32_t capacity) { SetCapacity(capacity); }

TGroupIDsRec* TGroupsHashTable::GetItem(int32_t index) {
  if (index < 0 || index >= Count()) return nullptr;
  return &records_[static_cast<size_t>(index)];
}

void TGroupsHashTable::Clear() {
  records_.clear();
  // clear() alone keeps the allocation; this asks for the memory back, so a capacity reserved
  // earlier cannot be counted on afterwards.
  records_.shrink_to_fit();
}

TGroupIDsRec* TGroupsHashTable::Add() { return &records_.emplace_back(); }

TGroupIDsRec* TGroupsHashTable::Insert(int32_t index) {
  if (index < 0) index = 0;
  if (index > Count()) index = Count();
  return &*records_.emplace(records_.begin() + index);
}

void TGroupsHashTable::Delete(int32_t index) {
  if (index < 0 || index >= Count()) return;
  records_.erase(records_.begin() + index);
}

int32_t TGroupsHashTable::IndexOf(const TGroupIDsRec* item) const {
  if (item == nullptr || records_.empty()) return -1;
  // The subtraction below has a meaning only for a pointer into this vector, so a copy of a record
  // gives -1.
  if (item < records_.data() || item >= records_.data() + records_.size()) return -1;
  return static_cast<int32_t>(item - records_.data());
}

int32_t TGroupsHashTable::QuickSearchArray(int32_t value) const {
  if (records_.empty()) return 0;
  int32_t low = 0;
  int32_t high = Count() - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;
    int32_t key = records_[static_cast<size_t>(mid)].SortedGID;
    if (key == value) return mid;
    if (key < value) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  // Without a match, low is the first index whose key is greater: keys 2, 5, 9 and value 6 give 2.
  // It can equal Count(), so callers test it before indexing.
  return low;
}

int32_t TGroupsHashTable::Find(int32_t groupId) const {
  int32_t i = QuickSearchArray(groupId);
  if (i < Count() && records_[static_cast<size_t>(i)].SortedGID == groupId) return i;
  return -1;
}

TSortedBounds TGroupsHashTable::QuickSearchArrayBounds(int32_t value) const {
  int32_t hit = Find(value);
  if (hit < 0) return {};
  // The search may land anywhere in a run of equal keys, so both ends are widened: keys 3, 7, 7,
  // 7, 9 and value 7 hit index 2 and give {1, 3}.
  int32_t first = hit;
  int32_t last = hit;
  while (first > 0 && records_[static_cast<size_t>(first - 1)].SortedGID == value) --first;
  while (last + 1 < Count() && records_[static_cast<size_t>(last + 1)].SortedGID == value) ++last;
  return {first, last};
}

int32_t TGroupsHashTable::QuickCountItems(int32_t value) const {
  auto b = QuickSearchArrayBounds(value);
  return b.First < 0 ? 0 : b.Last - b.First + 1;
}

TGroupIDsRec* TGroupsHashTable::QuickReturnItemByIndex(int32_t value, int32_t index) {
  auto b = QuickSearchArrayBounds(value);
  if (b.First < 0) return nullptr;
  Assert(index >= 0 && b.First + index <= b.Last, "Assertion failure");
  return &records_[static_cast<size_t>(b.First + index)];
}

int32_t TGroupsHashTable::QuickSearchArrayWIndex(int32_t value, int32_t matchingId) const {
  int32_t hit = Find(value);
  if (hit < 0) return -1;
  for (int32_t i = hit; i >= 0 && records_[static_cast<size_t>(i)].SortedGID == value; --i) {
    if (records_[static_cast<size_t>(i)].ItemID == matchingId) return i;
  }
  for (int32_t i = hit + 1; i < Count() && records_[static_cast<size_t>(i)].SortedGID == value;
       ++i) {
    if (records_[static_cast<size_t>(i)].ItemID == matchingId) return i;
  }
  return -1;
}

void TGroupsHashTable::SetCapacity(int32_t value) {
  if (value < Count()) value = Count();
  if (value == Capacity()) return;
  if (value > Capacity()) {
    records_.reserve(static_cast<size_t>(value));
  } else {
    // reserve() never shrinks a vector, so a smaller capacity needs a fresh one that is swapped
    // in.
    std::vector<TGroupIDsRec> copy;
    copy.reserve(static_cast<size_t>(value));
    copy.assign(records_.begin(), records_.end());
    records_.swap(copy);
  }
}

TGroupIDsRec* TGroupsHashTable::InsertSorted(int32_t groupId, int32_t itemId) {
  int32_t at = QuickSearchArray(groupId);
  // Keep a group's records in insertion order: go to the end of an existing run.
  while (at < Count() && records_[static_cast<size_t>(at)].SortedGID <= groupId) ++at;
  auto* rec = Insert(at);
  // Insert gives a record with key 0; the table is in order again only once the key is set.
  rec->SortedGID = groupId;
  rec->ItemID = itemId;
  return rec;
}

}  // namespace nimbrel
