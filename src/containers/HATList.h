// A list of pointers stored as a hashed array tree: a top array of pointers to equal-sized
// leaves. Item I lives in leaf I >> Power at slot I & LeafMask. The capacity is always a power of
// 4 (leaf length and top length are both 2^Power), so growth quadruples the capacity and copies
// each item once, never needing one block as large as the whole list.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/Objects.h"

namespace nimbrel {

class EHATListError : public Exception {
 public:
  using Exception::Exception;
};

class THATList : public TObject {
  NIMBREL_DECLARE_CLASS
 public:
  using Item = void*;
  //! The largest capacity value that is accepted (4^13 items is the largest shape).
  static constexpr int64_t kMaxCapacityValue = 268402689;

  //! An empty list of capacity 4 (two leaves of two items).
  THATList();
  ~THATList() override;
  THATList(const THATList&) = delete;
  THATList& operator=(const THATList&) = delete;

  //! Appends item; returns its index.
  int32_t Add(Item item);
  //! Inserts item at index (0 .. Count).
  void Insert(int32_t index, Item item);
  //! Removes the item at index (0 .. Count - 1); a leaf that holds no item any more is released.
  void Delete(int32_t index);
  void Exchange(int32_t index1, int32_t index2);
  Item Get(int32_t index) const {
    return leaves_[static_cast<size_t>(index >> power_)][Slot(index)];
  }
  void Put(int32_t index, Item item) {
    leaves_[static_cast<size_t>(index >> power_)][Slot(index)] = item;
  }
  Item operator[](int32_t index) const { return Get(index); }
  //! Moves the item at curIndex to newIndex.
  void Move(int32_t curIndex, int32_t newIndex);
  //! Releases every leaf (not the items); capacity 4 again.
  void Clear();
  //! Grows when full; returns the list itself.
  THATList& Expand();
  //! The percentage of allocated leaf and top slots that hold items.
  int32_t GetEfficiency() const;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  //! Reshapes the list to the smallest power of 4 above value (at least 4); raises
  //! EHATListError "Invalid capacity value (%d)" for a shape that cannot hold the items or is
  //! too large. The list is unchanged when memory runs out while reshaping.
  void SetCapacity(int64_t value);

  int32_t Power() const { return power_; }
  int32_t LeafLength() const { return leafLength_; }
  int32_t TopUsed() const { return topUsed_; }

 protected:
  //! Raises the capacity to the next power of 4.
  virtual void Grow();

 private:
  size_t Slot(int32_t index) const { return static_cast<size_t>(index & leafMask_); }
  void SetShape(int32_t power);
  void AddLeafIfNeeded();

  std::unique_ptr<std::unique_ptr<Item[]>[]> leaves_;  // the top array, leafLength_ slots
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t leafMask_ = 0;
  int32_t leafLength_ = 0;
  int32_t power_ = 0;
  int32_t topUsed_ = 0;
};

}  // namespace nimbrel
