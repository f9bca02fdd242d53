// Reads the cells of a regf hive file straight from its bytes: key nodes, their subkey and value
// lists, names, types and data.
//
// The hive store reads an unchanged hive through this instead of through hivex, whose name
// conversion (iconv for every key and value name) and per-call allocations were half of the time
// of a registry walk. Handles are hivex's: a cell's offset from the start of the file (its size
// field), so nodes found here stay valid for the hivex image that takes over once the hive is
// changed.
//
// Every offset and length read from the file is checked against the bytes there are; a cell that
// does not hold what it should (wrong signature, free, too short, pointing outside the file, a
// subkey count that disagrees with the lists) makes the call answer false, never a read outside.
// Names are returned in the layer's lossless form (hive_names.h): compressed names are Latin-1,
// the others UTF-16LE, kept whatever units they hold (an odd byte count is a damaged name, and a
// name longer than its cell); like hivex, a name ends at its first NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

class HiveCells {
 public:
  //! Over bytes that outlive this reader.
  explicit HiveCells(std::span<const uint8_t> bytes);
  //! Maps the file read-only; null, with the reason in error, when it cannot be mapped.
  static std::unique_ptr<HiveCells> map(const std::filesystem::path& path, std::string& error);
  //! Maps the open file fd (which stays the caller's, and may be closed once this returns).
  static std::unique_ptr<HiveCells> map(int fd, std::string& error);
  //! Over an image in memory (a hive recovered from its logs), which the reader keeps.
  static std::unique_ptr<HiveCells> own(std::string image);
  ~HiveCells();
  HiveCells(const HiveCells&) = delete;
  HiveCells& operator=(const HiveCells&) = delete;

  //! The root key's node, 0 when the header is not a regf header or the root not a key node.
  size_t root() const { return root_; }
  //! The bytes read: the mapped file or the image kept.
  std::span<const uint8_t> bytes() const { return bytes_; }

  //! The subkeys of node in hive order (lf, lh, li and ri lists).
  bool children(size_t node, std::vector<size_t>& out) const;
  //! children and each child's nodeName in one pass over the cells: names[i] is out[i]'s name.
  //! The strings names holds are overwritten (their storage reused); false, both emptied, for
  //! damage.
  bool children(size_t node, std::vector<size_t>& out, std::vector<std::string>& names) const;
  //! A subkey as a listing finds it: its node and counts, and its name as the bytes hold it when
  //! that is nodeName too (plain ASCII: a view into the bytes, valid while this reader lives).
  struct Child {
    size_t node = 0;
    std::string_view ascii;  //!< when plain
    uint32_t children = 0;
    uint32_t values = 0;
    bool plain = false;
  };
  //! children with each child's nodeName (names[i] is out[i]'s) and the facts of Child.
  bool children(size_t node, std::vector<Child>& out, std::vector<std::string>& names) const;
  //! The number of subkeys the key node records.
  bool childCount(size_t node, size_t& count) const;
  //! The numbers of subkeys and values the key node records.
  bool counts(size_t node, size_t& children, size_t& values) const;
  bool nodeName(size_t node, std::string& out) const;
  //! The length of nodeName's text, without building it.
  bool nodeNameLength(size_t node, size_t& length) const;
  //! The last-write time (a FILETIME).
  bool nodeTimestamp(size_t node, uint64_t& time) const;

  //! The values of node in hive order.
  bool values(size_t node, std::vector<size_t>& out) const;
  //! A key's value list where it lies in the hive: its offsets, as many as fit the list's cell.
  class ValueList {
   public:
    size_t size() const { return count_; }
    //! The value at index i (below size()).
    size_t operator[](size_t i) const;

   private:
    friend class HiveCells;
    std::span<const uint8_t> list_;
    size_t count_ = 0;
  };
  //! values without looking at the value cells and without copying the list: each is still to
  //! be checked (every call on a value checks its cell), for a caller that reads every one of
  //! them next.
  bool valueList(size_t node, ValueList& out) const;
  bool valueName(size_t value, std::string& out) const;
  bool valueNameLength(size_t value, size_t& length) const;
  //! The value's type (any 32-bit number) and the length of its data.
  bool valueType(size_t value, uint32_t& type, size_t& length) const;
  //! valueName and valueType at once.
  bool valueEntry(size_t value, std::string& name, uint32_t& type, size_t& length) const;
  //! valueEntry, and the data too when it is at most capacity bytes long (held: copied into
  //! small); data that cannot be read is not held (valueData then tells).
  bool valueEntry(size_t value, std::string& name, uint32_t& type, size_t& length, uint8_t* small,
                  size_t capacity, bool& held) const;
  //! The value's data: inline (up to 4 bytes), in one cell, or in big-data segments.
  bool valueData(size_t value, uint32_t& type, std::string& out) const;
  //! valueData into a buffer of capacity bytes: true with length the data's length; the bytes
  //! are copied only when they fit (length > capacity: nothing copied).
  bool valueData(size_t value, uint32_t& type, void* buffer, size_t capacity, size_t& length) const;

 private:
  struct Mapping;
  void init(std::span<const uint8_t> bytes);
  //! Where the bytes end (names are read in blocks up to there).
  const uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  //! The payload of the used cell at offset (past its size field), or empty when offset is not a
  //! used cell inside the file at least min bytes long.
  std::span<const uint8_t> cell(size_t offset, size_t min) const;
  //! The payload of a key node ("nk") or a value ("vk") cell.
  std::span<const uint8_t> keyCell(size_t node) const;
  std::span<const uint8_t> valueCell(size_t value) const;
  //! Entry: size_t (the nodes) or Child.
  template <typename Entry>
  bool childrenOf(size_t node, std::vector<Entry>& out, std::vector<std::string>* names) const;
  //! Appends the children listed at list to out, and their names to names when it is given
  //! (its strings from out's size on are overwritten; it is resized to match out).
  template <typename Entry>
  bool appendChildren(size_t list, int depth, std::vector<Entry>& out,
                      std::vector<std::string>* names) const;
  //! Where the value's data lies: inline bytes, one cell's bytes or (segments != 0) a big-data
  //! record's segment list.
  struct DataPlace {
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> segments;
    size_t length = 0;
  };
  bool dataPlace(size_t value, uint32_t& type, DataPlace& place) const;
  //! dataPlace of a value cell already found.
  bool dataPlaceOf(std::span<const uint8_t> vk, uint32_t& type, DataPlace& place) const;
  bool copyData(const DataPlace& place, uint8_t* to) const;
  //! Copies data of at most capacity bytes lying in the file to to (capacity bytes long).
  void copyShort(std::span<const uint8_t> bytes, uint8_t* to, size_t capacity) const;

  std::unique_ptr<Mapping> mapping_;
  std::string image_;  // the bytes, when they are kept in memory rather than mapped
  std::span<const uint8_t> bytes_;
  size_t root_ = 0;
};

}  // namespace nimbrel::platform
