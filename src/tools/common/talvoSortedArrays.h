// Group records and the sorted table that keeps them ordered by group id.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace nimbrel {

//! One group record: per item in an item table, per group in a group table.
struct TGroupIDsRec {
  int32_t SortedGID = 0;  //!< the sort key: the group id
  int32_t ItemID = 0;     //!< the item's collection ID, or the number of items of a group
  int64_t Size = 0;       //!< group total size, kept by descendants
  bool Selected = false;
  uint16_t Checked = 1;  //!< low byte 1: checked; high byte 0xFF: checked-extended
  bool CheckVisible = true;
  bool Disabled = false;
  bool Visible = true;
  bool Focused = false;
  bool Expanded = false;
  bool Sorted = false;
  std::array<uint16_t, 3> ColumnHeightAdj{};  //!< TRowHeightAdjColumns
};

//! Bounds of the run of one group id in a sorted table; (-1, -1) when absent.
struct TSortedBounds {
  int32_t First = -1;
  int32_t Last = -1;
};

//! A list of records kept sorted by an integer key.
class TSortedArray {
 public:
  virtual ~TSortedArray() = default;
  virtual TGroupIDsRec* GetItem(int32_t index) = 0;
  virtual int32_t Count() const = 0;
  virtual void Clear() = 0;
  virtual TGroupIDsRec* Add() = 0;
  virtual TGroupIDsRec* Insert(int32_t index) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual int32_t IndexOf(const TGroupIDsRec* item) const = 0;
  //! 0 on an empty table; else the index of some record with the id, or where it would go.
  virtual int32_t QuickSearchArray(int32_t value) const = 0;
  //! The record with this id and ItemID matchingId; -1 when absent.
  virtual int32_t QuickSearchArrayWIndex(int32_t value, int32_t matchingId) const = 0;
  virtual TSortedBounds QuickSearchArrayBounds(int32_t value) const = 0;
  virtual int32_t QuickCountItems(int32_t value) const = 0;
  //! The record at position index of the id's run; nullptr when the id is absent. An index
  //! beyond the run fails with EAssertionFailed("Assertion failure").
  virtual TGroupIDsRec* QuickReturnItemByIndex(int32_t value, int32_t index) = 0;
  virtual int32_t Capacity() const = 0;
  virtual void SetCapacity(int32_t value) = 0;
};

//! The table of group records (records held by value; a pointer is valid until the next change).
class TGroupsHashTable : public TSortedArray {
 public:
  explicit TGroupsHashTable(int32_t capacity = 5000);

  TGroupIDsRec* GetItem(int32_t index) override;
  int32_t Count() const override { return static_cast<int32_t>(records_.size()); }
  void Clear() override;
  TGroupIDsRec* Add() override;
  TGroupIDsRec* Insert(int32_t index) override;
  void Delete(int32_t index) override;
  int32_t IndexOf(const TGroupIDsRec* item) const override;
  int32_t QuickSearchArray(int32_t value) const override;
  int32_t QuickSearchArrayWIndex(int32_t value, int32_t matchingId) const override;
  TSortedBounds QuickSearchArrayBounds(int32_t value) const override;
  int32_t QuickCountItems(int32_t value) const override;
  TGroupIDsRec* QuickReturnItemByIndex(int32_t value, int32_t index) override;
  int32_t Capacity() const override { return static_cast<int32_t>(records_.capacity()); }
  void SetCapacity(int32_t value) override;

  //! Inserts a record with this id (and ItemID) at its binary-search position.
  TGroupIDsRec* InsertSorted(int32_t groupId, int32_t itemId);
  //! The index of a record with this id, -1 when absent.
  int32_t Find(int32_t groupId) const;

 private:
  std::vector<TGroupIDsRec> records_;
};

}  // namespace nimbrel
