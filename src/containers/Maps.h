// Associative containers from key to datum (both Variable values) with one interface and eight
// implementations: a linked list, a sorted array, a hashed array tree, a chained hash table and
// four binary search trees (plain, treap, splay, AVL). Every map saves and loads itself in one
// stream form ("TMAP"), copies itself to and from the in-process clipboard and fills string
// lists.
//
// A position names an item: a node address or an array index, obtained from First, Last, Next,
// Prev and Find; Valid tells whether it names an item. Iterate with
//   for (TPosition p = map.First(); map.Valid(p); p = map.Next(p)) ...
//
// Keys and data are copied in and out by the ...Val operations (CopyVariable) and stored and
// handed out as they are by the ...Ref operations (values behind pointers are then shared).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "containers/Allocators.h"
#include "containers/HATList.h"
#include "containers/Objects.h"
#include "containers/Rand.h"
#include "containers/Streams.h"
#include "containers/Variables.h"

namespace nimbrel {

using TPosition = uintptr_t;

enum class TUniqueKeyStrategy { ukIgnore, ukReplace, ukExcept };

class EMapError : public Exception {
 public:
  using Exception::Exception;
};

//! The clipboard format maps are copied under ("Nimbrel Map").
uint32_t CF_MAP();
//! Registers every map class (and the library's base classes) with the class registry; done
//! when the program starts, and harmless to repeat.
void RegisterMapClasses();

class TMap : public TPersistent {
  NIMBREL_DECLARE_CLASS
 public:
  TMap();
  ~TMap() override;
  TMap(const TMap&) = delete;
  TMap& operator=(const TMap&) = delete;

  // ---- settings ----
  bool AcceptDuplicateKeys() const { return acceptDuplicateKeys_; }
  virtual void SetAcceptDuplicateKeys(bool value);
  bool Ansi() const { return ansi_; }
  void SetAnsi(bool value);
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool value);
  //! Null or a built-in function makes the function automatic again (following Ansi and
  //! CaseSensitive); any other is kept.
  void SetCompareFunction(TCompareFunction f);
  void SetHashFunction(THashFunction f);
  TCompareFunction CompareFunction() const { return compare_; }
  THashFunction HashFunction() const { return hash_; }
  //! Kept for the stored settings; nothing else reads it.
  bool AutoScatter() const { return autoScatter_; }
  void SetAutoScatter(bool value) { autoScatter_ = value; }
  bool OwnsItems() const { return ownsItems_; }
  void SetOwnsItems(bool value) { ownsItems_ = value; }
  TUniqueKeyStrategy UniqueKeyStrategy() const { return uniqueKeyStrategy_; }
  void SetUniqueKeyStrategy(TUniqueKeyStrategy value) { uniqueKeyStrategy_ = value; }
  virtual int32_t GetCapacity() const = 0;
  virtual void SetCapacity(int32_t value);
  virtual int32_t GetEfficiency() const;
  uint32_t Count() const { return count_; }
  //! The kinds fixed by the first key and the first datum; 255 until then.
  uint8_t KeyType() const { return keyType_; }
  uint8_t DatumType() const { return datumType_; }

  // ---- items ----
  //! Adds a copy of key and datum; the position of the item, or the invalid position when the
  //! key was present and ignored.
  virtual TPosition AddItemVal(const Variable& key, const Variable& datum);
  virtual TPosition AddItemRef(const Variable& key, const Variable& datum);
  virtual void Clear() = 0;
  //! Deletes the item at position; position becomes invalid.
  virtual void Delete(TPosition& position) = 0;
  //! Deletes the item Find gives for key (nothing when absent).
  virtual void DeleteByKey(const Variable& key);
  //! Deletes the first item in iteration order whose datum compares equal.
  virtual void DeleteByDatum(const Variable& datum);
  void DeleteByKeys(std::span<const Variable> keys);
  void DeleteByData(std::span<const Variable> data);
  virtual bool Find(const Variable& key, TPosition& position) = 0;
  bool FindX(const Variable& key, TPosition& position) { return Find(key, position); }
  //! The next item after position with an equal key.
  virtual bool FindNext(const Variable& key, TPosition& position) = 0;
  bool FindNextX(const Variable& key, TPosition& position) { return FindNext(key, position); }
  virtual TPosition First() = 0;
  virtual TPosition Last() = 0;
  virtual TPosition Next(TPosition position) = 0;
  virtual TPosition Prev(TPosition position) = 0;
  virtual bool Valid(TPosition position) const = 0;
  virtual void Invalidate(TPosition& position) const = 0;
  TPosition InvalidPosition() const {
    TPosition p = 0;
    Invalidate(p);
    return p;
  }

  //! The key or datum at a position (the empty value for an invalid one).
  virtual void GetKeyRef(TPosition position, Variable& key) const;
  virtual void GetKeyVal(TPosition position, Variable& key) const;
  virtual void GetDatumRef(TPosition position, Variable& datum) const;
  virtual void GetDatumVal(TPosition position, Variable& datum) const;
  Variable Keys(TPosition position) const;
  Variable Data(TPosition position) const;
  //! Replace the key in place where the structure allows it (list and hashed array tree).
  virtual void PutKeyRef(TPosition position, const Variable& key);
  virtual void PutKeyVal(TPosition position, const Variable& key);
  virtual void PutDatumRef(TPosition position, const Variable& datum);
  virtual void PutDatumVal(TPosition position, const Variable& datum);

  TPosition IndexOfKey(const Variable& key);
  TPosition IndexOfDatum(const Variable& datum);
  //! The datum of the key's item, else the empty value.
  void GetDatumRefByKey(const Variable& key, Variable& datum);
  Variable DataByKey(const Variable& key);
  void SetDatumValByKey(const Variable& key, const Variable& datum) { AddItemVal(key, datum); }
  //! AddItemVal(keys[i], data[i]) for each key in order; data must be at least as long.
  void AddItems(std::span<const Variable> keys, std::span<const Variable> data);

  // ---- persistence ----
  //! "TMAP", a list start, for each item a list of key and datum, a list end.
  virtual void SaveToStream(TStream& stream);
  //! Expects "TMAP" ("Wrong kind of stream" otherwise); clears the map when the stream holds
  //! items, and adds each pair by value.
  virtual void LoadFromStream(TStream& stream);
  //! Through a buffered stream of 16384 bytes; the file is replaced atomically.
  virtual void SaveToFile(const std::filesystem::path& fileName);
  virtual void LoadFromFile(const std::filesystem::path& fileName);
  void SaveToClipboard();
  void LoadFromClipboard();

  //! From another map (its pairs in iteration order), a string list (strings as keys, their
  //! values as data) or the clipboard.
  void Assign(const TPersistent& source) override;
  void DefineProperties(TFiler& filer) override;

 protected:
  void AssignTo(TPersistent& dest) const override;

  //! Inserts an item whose kinds are checked and whose values are already copied as needed.
  virtual TPosition AddItem(Variable key, Variable datum) = 0;
  //! The stored key and datum of a valid position.
  virtual Variable& KeyAt(TPosition position) const = 0;
  virtual Variable& DatumAt(TPosition position) const = 0;
  //! True where PutKey replaces the key in place.
  virtual bool KeysReplaceable() const { return false; }

  //! What adding a present key does when duplicates are not accepted.
  TPosition AddExisting(TPosition position, Variable datum);
  void CheckKey(const Variable& key) const;
  void CheckDatum(const Variable& datum) const;
  [[noreturn]] void Fail(std::string_view text) const;
  int32_t Compare(const Variable& a, const Variable& b) const { return compare_(a, b); }
  uint32_t Hash(const Variable& v) const { return hash_(v); }
  //! Both functions are the built-in ones of the Ansi and CaseSensitive settings.
  bool BuiltInFunctions() const { return autoCompare_ && autoHash_; }
  void ResetTypes();

  bool acceptDuplicateKeys_ = false;
  uint32_t count_ = 0;

 private:
  void PickFunctions();
  TPosition AddChecked(const Variable& key, const Variable& datum, bool copy);

  bool ansi_ = true;
  bool caseSensitive_ = true;
  bool autoCompare_ = true;
  bool autoHash_ = true;
  bool autoScatter_ = true;
  TCompareFunction compare_ = nullptr;
  THashFunction hash_ = nullptr;
  bool ownsItems_ = true;
  TUniqueKeyStrategy uniqueKeyStrategy_ = TUniqueKeyStrategy::ukIgnore;
  uint8_t datumType_ = vtNone;
  uint8_t keyType_ = vtNone;
};

//! A doubly linked list searched linearly; duplicates are always accepted.
class TListMap : public TMap {
  NIMBREL_DECLARE_CLASS
 public:
  TListMap();
  ~TListMap() override;
  //! New items go to the head (true, the default) or the tail.
  bool AddAtFront = true;

  void SetAcceptDuplicateKeys(bool value) override;
  int32_t GetCapacity() const override { return -1; }
  void Clear() override;
  void Delete(TPosition& position) override;
  bool Find(const Variable& key, TPosition& position) override;
  bool FindNext(const Variable& key, TPosition& position) override;
  TPosition First() override;
  TPosition Last() override;
  TPosition Next(TPosition position) override;
  TPosition Prev(TPosition position) override;
  bool Valid(TPosition position) const override { return position != 0; }
  void Invalidate(TPosition& position) const override { position = 0; }

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  Variable& KeyAt(TPosition position) const override;
  Variable& DatumAt(TPosition position) const override;
  bool KeysReplaceable() const override { return true; }

 private:
  struct Node;
  TAllocator MA;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* sp_ = nullptr;
};

//! A sorted array of (key, datum) slots with binary search; duplicates are never accepted.
class TArrayMap : public TMap {
  NIMBREL_DECLARE_CLASS
 public:
  TArrayMap();
  ~TArrayMap() override;

  void SetAcceptDuplicateKeys(bool value) override;
  int32_t GetCapacity() const override { return static_cast<int32_t>(list_.size()); }
  //! Resizes the slot array to value slots, never below Count.
  void SetCapacity(int32_t value) override;
  void Clear() override;
  void Delete(TPosition& position) override;
  bool Find(const Variable& key, TPosition& position) override;
  bool FindNext(const Variable& key, TPosition& position) override;
  TPosition First() override;
  TPosition Last() override;
  TPosition Next(TPosition position) override;
  TPosition Prev(TPosition position) override;
  bool Valid(TPosition position) const override { return position < count_; }
  void Invalidate(TPosition& position) const override { position = ~TPosition{0}; }

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  Variable& KeyAt(TPosition position) const override;
  Variable& DatumAt(TPosition position) const override;

 private:
  struct Slot {
    Variable key;
    Variable datum;
  };
  void Grow();
  mutable std::vector<Slot> list_;  // FCapacity slots, the first count_ in use
};

//! A hashed array tree of node pointers, unsorted (appending, duplicates accepted) or sorted
//! (binary search, no duplicates); Sorted and AcceptDuplicateKeys are kept opposite.
class THATMap : public TMap {
  NIMBREL_DECLARE_CLASS
 public:
  THATMap();
  ~THATMap() override;

  void SetAcceptDuplicateKeys(bool value) override;
  bool Sorted() const { return sorted_; }
  void SetSorted(bool value);
  int32_t GetCapacity() const override { return list_.Capacity(); }
  void SetCapacity(int32_t value) override { list_.SetCapacity(value); }
  int32_t GetEfficiency() const override { return list_.GetEfficiency(); }
  void Clear() override;
  void Delete(TPosition& position) override;
  bool Find(const Variable& key, TPosition& position) override;
  bool FindNext(const Variable& key, TPosition& position) override;
  TPosition First() override;
  TPosition Last() override;
  TPosition Next(TPosition position) override;
  TPosition Prev(TPosition position) override;
  bool Valid(TPosition position) const override { return position < count_; }
  void Invalidate(TPosition& position) const override { position = ~TPosition{0}; }

  //! Sorts the items by key (when not sorted and holding at least two).
  void Sort();
  //! Reverses the order of the items (only when not sorted); markSorted marks the map sorted.
  void Reverse(bool markSorted);
  void Exchange(TPosition here, TPosition there);
  void Move(TPosition here, TPosition there);

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  Variable& KeyAt(TPosition position) const override;
  Variable& DatumAt(TPosition position) const override;
  bool KeysReplaceable() const override { return true; }

 private:
  struct Node;
  Node* NodeAt(int32_t index) const { return static_cast<Node*>(list_.Get(index)); }
  bool Search(const Variable& key, int32_t& index) const;
  void QuickSort(int32_t first, int32_t last);
  void InsertionSort(int32_t first, int32_t last);
  void DestroyNodes();

  TAllocator MA;
  THATList list_;
  bool sorted_ = false;
  int32_t sp_ = -1;
};

//! A chained hash table of a power-of-2 number of buckets (at least 16), doubled when the
//! items outnumber the buckets. A text key with the built-in functions picks its bucket by a
//! hash of the text folded as the comparison folds it; every other key by the map's hash
//! function. Each node keeps its key's hash, so a chain is walked by hashes first.
class THashMap : public TMap {
  NIMBREL_DECLARE_CLASS
 public:
  THashMap();
  //! A table with the capacity for capacity items (CreateWithCapacity).
  explicit THashMap(int32_t capacity);
  ~THashMap() override;

  //! 16 below 16, else 2^round(log2(n) + 0.5) (halves rounding to even).
  static int32_t CapacityFor(int32_t n);
  //! Several items may share a key when set (FindNext then walks the chain for them).
  void SetAcceptDuplicateKeys(bool value) override { acceptDuplicateKeys_ = value; }
  int32_t GetCapacity() const override { return static_cast<int32_t>(array_.size()); }
  void SetCapacity(int32_t value) override;
  int32_t GetEfficiency() const override;
  void Clear() override;
  void Delete(TPosition& position) override;
  bool Find(const Variable& key, TPosition& position) override;
  bool FindNext(const Variable& key, TPosition& position) override;
  TPosition First() override;
  TPosition Last() override;
  TPosition Next(TPosition position) override;
  TPosition Prev(TPosition position) override;
  bool Valid(TPosition position) const override { return position != 0; }
  void Invalidate(TPosition& position) const override { position = 0; }

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  Variable& KeyAt(TPosition position) const override;
  Variable& DatumAt(TPosition position) const override;

 private:
  struct Node;
  static bool IsNode(uintptr_t link) { return link != 0 && (link & 1) == 0; }
  //! The hash that places key in a bucket.
  uint32_t BucketHash(const Variable& key) const;
  //! Follows the chain from link to the first node with key (whose hash is hash); position 0
  //! when there is none.
  bool FindFrom(uintptr_t link, const Variable& key, uint32_t hash, TPosition& position);
  size_t BucketOf(const Node* node) const;
  Node* LastOfBucket(size_t bucket) const;
  Node* FirstFrom(size_t bucket) const;
  void DestroyNodes();

  TAllocator MA;
  std::vector<Node*> array_;  // bucket heads, FCapacity of them
  Node* sp_ = nullptr;
};

struct TPSNode;

//! The pointer stack of a tree traversal.
class TPStack : public TObject {
  NIMBREL_DECLARE_CLASS
 public:
  TPStack();
  ~TPStack() override;
  void Push(void* item);
  //! The top item, removed; the stack must not be empty.
  void* Pop();
  void* Peek() const;
  void Clear();
  uint32_t Count() const { return count_; }

 private:
  uint32_t count_ = 0;
  TAllocator MA;
  TPSNode* head_ = nullptr;
};

//! The four search trees: navigation, position access and deletion by key. Trees never accept
//! duplicate keys, and FindNext always fails.
class TAbstractTree : public TMap {
  NIMBREL_DECLARE_CLASS
 public:
  ~TAbstractTree() override;
  void SetAcceptDuplicateKeys(bool value) override;
  int32_t GetCapacity() const override { return -1; }
  //! round(100 * Count * log2(Count / 4) / the sum of the depths of all nodes); 100 for a tree
  //! of one item or none.
  int32_t GetEfficiency() const override;
  void Clear() override;
  void Delete(TPosition& position) override;
  void DeleteByKey(const Variable& key) override;
  bool Find(const Variable& key, TPosition& position) override;
  bool FindNext(const Variable& key, TPosition& position) override;
  TPosition First() override;
  TPosition Last() override;
  TPosition Next(TPosition position) override;
  TPosition Prev(TPosition position) override;
  bool Valid(TPosition position) const override { return position != NullPosition(); }
  void Invalidate(TPosition& position) const override { position = NullPosition(); }

 protected:
  struct Node {
    Variable key;
    Variable datum;
    Node* left = nullptr;
    Node* right = nullptr;
    uint32_t extra = 0;  // hash (plain, splay), priority (treap), height (AVL)
  };

  TAbstractTree();
  Variable& KeyAt(TPosition position) const override;
  Variable& DatumAt(TPosition position) const override;
  TPosition NullPosition() const { return reinterpret_cast<TPosition>(&NullNode); }
  Node* Null() const { return &NullNode; }
  //! Orders key against a node: the tree's order.
  virtual int32_t CompareKey(const Variable& key, uint32_t keyHash, const Node* node) const;
  virtual bool OrdersByHash() const { return false; }
  uint32_t KeyHash(const Variable& key) const { return OrdersByHash() ? Hash(key) : 0; }
  //! Removes the node of key; false when absent.
  virtual bool RemoveKey(const Variable& key) = 0;
  Node* NewNode(Variable key, Variable datum);
  void FreeNode(Node* node);
  void TreeChanged() { sp_ = Null(); }

  mutable Node NullNode;
  Node* Root;

 private:
  Node* PlainFind(const Variable& key) const;
  void DestroyAll();

  TAllocator MA;
  TPStack TraversalStack;
  Node* sp_;
};

//! A binary search tree ordered by the key's hash (unsigned), then by the comparison; not
//! balanced.
class TTreeMap : public TAbstractTree {
  NIMBREL_DECLARE_CLASS
 public:
  TTreeMap() = default;

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  bool OrdersByHash() const override { return true; }
  int32_t CompareKey(const Variable& key, uint32_t keyHash, const Node* node) const override;
  bool RemoveKey(const Variable& key) override;
};

//! A treap: a search tree on the keys and a heap on random priorities (smaller nearer the root)
//! drawn from its own generator seeded with 1.
class TTreapMap : public TAbstractTree {
  NIMBREL_DECLARE_CLASS
 public:
  TTreapMap();

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  bool RemoveKey(const Variable& key) override;

 private:
  TRandGen RandNum{1};
};

//! A top-down splay tree: each search splays the found key to the root.
class TSplayMap : public TAbstractTree {
  NIMBREL_DECLARE_CLASS
 public:
  TSplayMap() = default;
  bool Find(const Variable& key, TPosition& position) override;

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  bool RemoveKey(const Variable& key) override;

 private:
  Node* Splay(const Variable& key, Node* t);
  Node Header;
};

//! An AVL tree, rebalanced with single and double rotations on insertion and deletion.
class TAVLMap : public TAbstractTree {
  NIMBREL_DECLARE_CLASS
 public:
  TAVLMap() = default;

 protected:
  TPosition AddItem(Variable key, Variable datum) override;
  bool RemoveKey(const Variable& key) override;

 private:
  Node* Insert(Node* t, Variable& key, Variable& datum, Node*& added, Node*& existing);
  Node* Remove(Node* t, const Variable& key, Node*& removed);
  Node* RemoveMin(Node* t, Node*& min);
  Node* Balance(Node* t);
  Node* RotateLeft(Node* t);
  Node* RotateRight(Node* t);
  void UpdateHeight(Node* t);
};

}  // namespace nimbrel
