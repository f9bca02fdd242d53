// Found files and the found-file list: totals, sorting, the table view and the binary form.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "helpers/md5.h"
#include "helpers/talvoSystemTools.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/talvoSystemImageList.h"
#include "tools/filetools/talvoFileTool.h"

namespace nimbrel {
namespace {

// The extension keeps its dot and starts at the last one, so "a.tar.gz" gives ".gz". A name
// without a dot gives an empty text and sorts with the other names that have none.
std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Cuts a text comparison of any magnitude down to -1, 0 or 1, the same answers that compareValues
// and compareDates give.
int32_t sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

template <typename T>
int32_t compareValues(T a, T b) {
  // Uses only the less-than operator, so far-apart 64-bit sizes compare correctly where a
  // subtraction could overflow.
  return a < b ? -1 : (b < a ? 1 : 0);
}

//! Dates that differ by no more than 1E-12 of the smaller magnitude (or 1E-12) are equal.
int32_t compareDates(double a, double b) {
  // Two dates near 45000 get a tolerance of about 4.5E-8. The lower bound takes over when the
  // smaller magnitude is below 1, so a date of zero still has some tolerance.
  double tolerance = std::min(std::fabs(a), std::fabs(b)) * 1e-12;
  if (tolerance < 1e-12) tolerance = 1e-12;
  if (std::fabs(a - b) <= tolerance) return 0;
  return a < b ? -1 : 1;
}

std::string fromArray(const char16_t* chars, size_t length) {
  if (chars == nullptr) return {};
  // Stops at the first zero or at length, whichever comes first. A buffer filled to its last unit
  // without a terminator is therefore read in full and never past its end.
  size_t n = 0;
  while (n < length && chars[n] != u'\0') ++n;
  return platform::toUtf8(std::u16string_view(chars, n));
}

// ---- Binary form -----------------------------------------------------------------------------

void putU32(std::string& out, uint32_t v) {
  // The lowest byte goes first whatever the machine's own order: 0x01020304 is written as 04 03 02
  // 01. Reader::u32 puts it together the same way.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putDouble(std::string& out, double v) {
  uint64_t bits = 0;
  // The bit pattern is copied, not converted, so a date comes back from Reader::f64 exactly as it
  // was.
  std::memcpy(&bits, &v, sizeof bits);
  putU64(out, bits);
}
void putText(std::string& out, const std::string& text) {
  const std::u16string units = platform::toUtf16(text);
  // The length counts UTF-16 units, not bytes or UTF-8 characters. The text "ab" is written as 02
  // 00 00 00 61 00 62 00, and an empty text is just four zero bytes.
  putU32(out, static_cast<uint32_t>(units.size()));
  for (char16_t c : units) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
}

//! Reads little-endian fields; every read checks the bytes left.
class Reader {
 public:
  // Keeps a view and no copy, so the caller's bytes must outlive the reader.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    // The length is tested before anything is touched: a failed read leaves both v and the
    // position as they were.
    if (left() < 4) return false;
    v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byteAt(pos_ + i)) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    // Each byte is widened to 64 bits before the shift, because the last one moves by 56 bits,
    // more than a 32-bit value can take.
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byteAt(pos_ + i)) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool f64(double& v) {
    uint64_t bits = 0;
    if (!u64(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  //! A text of at most maxUnits UTF-16 units.
  bool text(std::string& v, uint32_t maxUnits) {
    uint32_t n = 0;
    // Compares n with half of the bytes left instead of doubling n, which could overflow 32 bits.
    // The test stands before the allocation, so a false length cannot ask for memory. On failure
    // the position may already be past the length, so the caller must give up the whole input.
    if (!u32(n) || n > maxUnits || left() / 2 < n) return false;
    std::u16string units(n, u'\0');
    for (uint32_t i = 0; i < n; ++i) {
      units[i] = static_cast<char16_t>(byteAt(pos_) | (byteAt(pos_ + 1) << 8));
      pos_ += 2;
    }
    v = platform::toUtf8(units);
    return true;
  }
  // Each read checks this before it moves pos_, so pos_ never passes the end and the subtraction
  // cannot wrap.
  size_t left() const { return bytes_.size() - pos_; }

 private:
  // Does no range check of its own; call it only after left() has been tested. The cast to uint8_t
  // stops bytes of 0x80 and above from being sign-extended into the higher bits.
  unsigned byteAt(size_t i) const { return static_cast<uint8_t>(bytes_[i]); }
  std::string_view bytes_;
  size_t pos_ = 0;
};

// The longest text the stored form holds: the longest path Windows has (32,767 UTF-16 units),
// for each of the three texts. The writer leaves out an item it could not read back; every item
// Windows can name round-trips, whatever the table view's field sizes (260, 2048, 14).
constexpr uint32_t kMaxText = 32767;
constexpr uint32_t kMaxName = kMaxText;
constexpr uint32_t kMaxPath = kMaxText;
constexpr uint32_t kMaxAltName = kMaxText;
//! The smallest stored item: fixed fields and three empty texts.
constexpr size_t kMinItemBytes = 4 + 3 + 4 + 4 + 8 + 24 + 12 + 12;

// Holds one decoded item outside the list. LoadFromBytes fills all of these first, so input that
// proves bad halfway never reaches the list.
struct StoredItem {
  int32_t groupId = 0;
  bool focused = false, checked = false, selected = false;
  // -1 stands for an icon not looked up yet, as in GetImageIndex.
  int32_t imageIndex = -1;
  uint32_t attributes = 0;
  int64_t size = 0;
  double creation = 0, lastWrite = 0, lastAccess = 0;
  int32_t crc = 0;
  uint32_t reserved0 = 0, reserved1 = 0;
  std::string name, path, altName;
};

bool readFlag(Reader& r, bool& v) {
  uint8_t b = 0;
  // Only 0 and 1 are accepted. Any other byte means the input is not in this form, and the load is
  // refused.
  if (!r.u8(b) || b > 1) return false;
  v = b != 0;
  return true;
}

// Reads the fields in exactly the order in which SaveToBytes writes them; a change to one needs
// the same change in the other. On false the item may be half filled and must be thrown away.
bool readItem(Reader& r, StoredItem& it) {
  uint32_t u = 0;
  uint64_t q = 0;
  if (!r.u32(u)) return false;
  it.groupId = static_cast<int32_t>(u);
  if (!readFlag(r, it.focused) || !readFlag(r, it.checked) || !readFlag(r, it.selected)) {
    return false;
  }
  if (!r.u32(u)) return false;
  it.imageIndex = static_cast<int32_t>(u);
  if (!r.u32(it.attributes) || !r.u64(q)) return false;
  it.size = static_cast<int64_t>(q);
  // Sizes travel as unsigned 64-bit values, so one with the top bit set turns negative here and is
  // refused.
  if (it.size < 0) return false;
  if (!r.f64(it.creation) || !r.f64(it.lastWrite) || !r.f64(it.lastAccess)) return false;
  if (!r.u32(u)) return false;
  it.crc = static_cast<int32_t>(u);
  if (!r.u32(it.reserved0) || !r.u32(it.reserved1)) return false;
  return r.text(it.name, kMaxName) && r.text(it.path, kMaxPath) && r.text(it.altName, kMaxAltName);
}

}  // namespace

// ---- TtalvoFileDetails -------------------------------------------------------------------------

TtalvoFilesFound* TtalvoFileDetails::Files() const {
  // Gives null when the item has no collection or sits in one of another type. The callers test
  // for that, so an item can be used outside a found-file list.
  return dynamic_cast<TtalvoFilesFound*>(Collection());
}

void TtalvoFileDetails::Assign(const TtalvoItemFound& source) {
  if (const auto* f = dynamic_cast<const TtalvoFileDetails*>(&source)) {
    Attributes = f->Attributes;
    // Goes through SetSize, not straight to FSize, so the totals of the list that owns this item
    // follow the new size.
    SetSize(f->FSize);
    CreationTime = f->CreationTime;
    LastWriteTime = f->LastWriteTime;
    LastAccessTime = f->LastAccessTime;
    FileName = f->FileName;
    FilePath = f->FilePath;
    AlternateFileName = f->AlternateFileName;
    CRC = f->CRC;
    Reserved0 = f->Reserved0;
    Reserved1 = f->Reserved1;
  }
  // Runs for any source, so an item of another type still hands over what the base class copies.
  TtalvoItemFound::Assign(source);
}

void TtalvoFileDetails::SetSize(int64_t value) {
  if (value == FSize) return;
  // The difference is taken before FSize changes. Going from 100 to 250 adds 150 to the list
  // total, to the item's group and, if the item is selected or checked, to those totals too.
  const int64_t delta = value - FSize;
  // An item being destroyed leaves the totals alone here; DoRemoveItemVisual takes its size out of
  // them.
  if (auto* files = Files(); files != nullptr && !Destroying()) {
    if (TGroupIDsRec* rec = files->GroupRecordOf(GroupID())) rec->Size += delta;
    files->TotalSizeBytes += delta;
    if (FSelected) files->TotalBytesSelected += delta;
    if (FChecked) files->TotalBytesChecked += delta;
  }
  FSize = value;
}

std::string TtalvoFileDetails::Hash() const {
  // The key is computed anew on each call from the three texts joined without a separator, after
  // conversion to the ANSI code page. It changes when any of them does. The table view shows it as
  // ItemID.
  return MD5Print(MD5String(platform::toAnsi(FilePath + FileName + AlternateFileName)));
}

void TtalvoFileDetails::SetFileNameFromArray(const char16_t* chars, size_t length) {
  // A null pointer empties the name; otherwise the text ends at the first zero or at length. The
  // path and the alternate name are set the same way.
  FileName = fromArray(chars, length);
}
void TtalvoFileDetails::SetFilePathFromArray(const char16_t* chars, size_t length) {
  FilePath = fromArray(chars, length);
}
void TtalvoFileDetails::SetAltFileNameFromArray(const char16_t* chars, size_t length) {
  AlternateFileName = fromArray(chars, length);
}

void TtalvoFileDetails::SetChecked(bool value) {
  // The total moves only when the flag really changes, and before the base class stores it, while
  // FChecked still holds the old state. Checking an item twice counts its size once.
  if (value != FChecked) {
    if (auto* files = Files(); files != nullptr && !Destroying()) {
      if (value) {
        files->TotalBytesChecked += FSize;
      } else if (files->TotalBytesChecked > 0) {
        files->TotalBytesChecked -= FSize;
      }
    }
  }
  TtalvoItemFound::SetChecked(value);
}

void TtalvoFileDetails::SetSelected(bool value) {
  // Works as SetChecked does, on the selected total. The base setter is called even when the value
  // is the same.
  if (value != FSelected) {
    if (auto* files = Files(); files != nullptr && !Destroying()) {
      if (value) {
        files->TotalBytesSelected += FSize;
      } else if (files->TotalBytesSelected > 0) {
        files->TotalBytesSelected -= FSize;
      }
    }
  }
  TtalvoItemFound::SetSelected(value);
}

void TtalvoFileDetails::SetGroupID(int32_t value) {
  const int32_t old = GroupID();
  TtalvoItemFound::SetGroupID(value);
  // The group is read back after the base setter, so sizes move only if the item really changed
  // group.
  if (GroupID() == old) return;
  if (auto* files = Files()) {
    // Only the split between groups changes, never the list total. An item of 300 bytes takes 300
    // from its old group and adds them to the new one; a group without a record is passed over.
    if (TGroupIDsRec* rec = files->GroupRecordOf(old)) rec->Size -= FSize;
    if (TGroupIDsRec* rec = files->GroupRecordOf(GroupID())) rec->Size += FSize;
  }
}

int32_t TtalvoFileDetails::GetImageIndex(int32_t column, int32_t /*imageListNo*/) {
  if (column != 0) return -1;
  // The icon is looked up on first use and then kept. A negative result does not count as known,
  // so the next call asks again.
  if (FImageIndex >= 0) return FImageIndex;
  FImageIndex = GetFileSysIconIndex(FullName());
  return FImageIndex;
}

std::string TtalvoFileDetails::GetItemIcon(const std::string& fileName, int32_t /*index*/) {
  // At most the first 511 bytes of the name go into the lookup. No image for the index found gives
  // an empty result.
  const int icon = GetFileSysIconIndex(std::string_view(fileName).substr(0, 511));
  auto image = SystemImageListIcon(kLargeSystemImageList, icon);
  return image ? IconFileBytes(*image) : std::string();
}

int32_t TtalvoFileDetails::DoCompare(TtalvoItemFound& with, int32_t column) {
  auto* other = dynamic_cast<TtalvoFileDetails*>(&with);
  // An item of another type counts as equal, because there are no file fields to compare.
  if (other == nullptr) return 0;
  switch (column) {
    case 0:
      return sign(platform::icompare(FilePath, other->FilePath));
    case 1:
      return sign(platform::icompare(FileName, other->FileName));
    case 2:
      return sign(platform::icompare(extensionOf(FileName), extensionOf(other->FileName)));
    case 3:
      return compareValues(FSize, other->FSize);
    case 4:
      // Dates in the column view go through compareDates and its tolerance, while Compare below
      // tests them exactly.
      return compareDates(LastWriteTime, other->LastWriteTime);
    case 5:
      return compareDates(LastAccessTime, other->LastAccessTime);
    case 6:
      return compareDates(CreationTime, other->CreationTime);
    default:
      return 0;
  }
}

// ---- TtalvoFilesFound --------------------------------------------------------------------------

TtalvoFilesFound::TtalvoFilesFound(TItemFactory itemClass, bool loadIcons)
    : TtalvoItemsFound(std::move(itemClass)) {
  // Without icons no image list is created, and Images and StateImages are not set here.
  if (!loadIcons) return;
  FSmallIcons = std::make_unique<TtalvoSystemImageList>(false);
  FLargeIcons = std::make_unique<TtalvoSystemImageList>(true);
  // Images and StateImages only borrow the lists; the two unique_ptr members own them.
  Images = FSmallIcons.get();
  StateImages = FLargeIcons.get();
}

TtalvoFilesFound::~TtalvoFilesFound() {
  // The owned lists are freed after this body and before the base destructor runs. Clearing the
  // borrowed pointers first keeps the base class from seeing freed lists.
  Images = nullptr;
  StateImages = nullptr;
}

void TtalvoFilesFound::Clear() {
  TtalvoItemsFound::Clear();
  // Set to zero after the base class has removed the items, so whatever their removal subtracts on
  // the way cannot leave a remainder.
  TotalSizeBytes = TotalBytesSelected = TotalBytesChecked = 0;
}

TGroupIDsRec* TtalvoFilesFound::GroupRecordOf(int32_t groupId) {
  // An unknown group gives a negative index and so a null record, which each caller has to test.
  const int32_t index = TranslateGroupIDToIndex(groupId);
  return index < 0 ? nullptr : GroupRecord(index);
}

int64_t TtalvoFilesFound::GetSizePerGroup(int32_t groupId) {
  const TGroupIDsRec* rec = GroupRecordOf(groupId);
  return rec == nullptr ? 0 : rec->Size;
}

void TtalvoFilesFound::DoRemoveItemVisual(TtalvoItemFound* item) {
  // The views first: when one of them refuses the deletion, the totals stay as they are.
  TtalvoItemsFound::DoRemoveItemVisual(item);
  // Also raised when an item changes group; only a deleted item leaves the totals.
  auto* f = dynamic_cast<TtalvoFileDetails*>(item);
  if (f != nullptr && f->Destroying()) {
    // UpdateGIDAllowed governs only the group's record; the list totals below are reduced either
    // way.
    if (UpdateGIDAllowed()) {
      if (TGroupIDsRec* rec = GroupRecordOf(f->GroupID())) rec->Size -= f->FSize;
    }
    TotalSizeBytes -= f->FSize;
    if (f->FSelected && TotalBytesSelected > 0) TotalBytesSelected -= f->FSize;
    if (f->FChecked && TotalBytesChecked > 0) TotalBytesChecked -= f->FSize;
  }
}

// Answers -1, 0 or 1 for the built-in sort orders. Texts are compared without regard to case;
// numbers and dates are compared exactly.
int32_t TtalvoFilesFound::Compare(TtalvoFileCollectionSortBy sortBy, TtalvoFileDetails& a,
                                  TtalvoFileDetails& b) {
  using S = TtalvoFileCollectionSortBy;
  switch (sortBy) {
    case S::srt_FilePath:
      return sign(platform::icompare(a.FilePath, b.FilePath));
    case S::srt_FileName:
      return sign(platform::icompare(a.FileName, b.FileName));
    case S::srt_AltFileName:
      return sign(platform::icompare(a.AlternateFileName, b.AlternateFileName));
    case S::srt_FileExt:
      return sign(platform::icompare(extensionOf(a.FileName), extensionOf(b.FileName)));
    case S::srt_FileSize:
      return compareValues(a.Size(), b.Size());
    case S::srt_LastWrite:
      return compareValues(a.LastWriteTime, b.LastWriteTime);
    case S::srt_LastAccess:
      return compareValues(a.LastAccessTime, b.LastAccessTime);
    case S::srt_Creation:
      return compareValues(a.CreationTime, b.CreationTime);
    case S::srt_Attribs:
      return compareValues(a.Attributes, b.Attributes);
    case S::srt_GroupID:
      return compareValues(a.GroupID(), b.GroupID());
    case S::srt_Version:
      // No version is compared, so all items count as equal in this order.
      return 0;
  }
  return 0;
}

void TtalvoFilesFound::SortWith(TtalvoFileCollectionSortBy sortBy) {
  // Runs the built-in Compare through the same path as a caller's own comparison.
  Sort(sortBy, [this](TtalvoFileCollectionSortBy s, TtalvoFileDetails& a, TtalvoFileDetails& b) {
    return Compare(s, a, b);
  });
}

void TtalvoFilesFound::Sort(TtalvoFileCollectionSortBy sortBy, const TCompare& compare) {
  // A list of fewer than two items, or an empty compare, returns early and leaves FSortedBy as it
  // was.
  if (Count() < 2 || !compare) return;
  {
    // A compare that raises leaves the list half sorted, never updating.
    UpdateScope update(*this);
    QuickSort(0, Count() - 1, sortBy, compare);
  }
  // Reached only when the sort has run to its end; a compare that raises leaves the earlier sort
  // order on record.
  FSortedBy = sortBy;
}

void TtalvoFilesFound::QuickSort(int32_t l, int32_t r, TtalvoFileCollectionSortBy sortBy,
                                 const TCompare& compare) {
  // Each round splits the range around a pivot, sorts the left part by recursion and goes on with
  // the right part in this loop. The compare must answer 0 for an item against itself, since that
  // is what stops the first scans at the pivot. Equal items may change places.
  while (l < r) {
    int32_t i = l;
    int32_t j = r;
    // The pivot is kept as an index, not as a copy of the item, so it has to be followed when
    // items are exchanged.
    int32_t p = (l + r) / 2;
    while (i <= j) {
      while (compare(sortBy, *Items(i), *Items(p)) < 0) ++i;
      while (compare(sortBy, *Items(j), *Items(p)) > 0) --j;
      if (i <= j) {
        if (i != j) {
          ExchangeItems(i, j);
          // The pivot moves with the exchanged items.
          if (p == i) {
            // With the sizes 2, 1 the pivot is index 0. The exchange moves it to index 1, and
            // later comparisons must look for it there.
            p = j;
          } else if (p == j) {
            p = i;
          }
        }
        ++i;
        --j;
      }
    }
    // Now l to j holds nothing above the pivot and i to r nothing below it, so the two parts can
    // be sorted apart.
    if (l < j) QuickSort(l, j, sortBy, compare);
    l = i;
  }
}

std::string TtalvoFilesFound::SaveToBytes() {
  std::string out;
  const int32_t count = Count();
  // Measures in UTF-16 units, as Reader::text does, because a limit in UTF-8 bytes would turn away
  // other texts than the reader does.
  auto storable = [](const TtalvoFileDetails& it) {
    for (const std::string* text : {&it.FileName, &it.FilePath, &it.AlternateFileName}) {
      if (platform::toUtf16(*text).size() > kMaxText) return false;
    }
    return true;
  };
  uint32_t stored = 0;
  // Counts first, so the number at the front matches the items that follow even when some are left
  // out. Otherwise LoadFromBytes would refuse the whole result.
  for (int32_t i = 0; i < count; ++i) stored += storable(*Items(i)) ? 1u : 0u;
  putU32(out, stored);
  for (int32_t i = 0; i < count; ++i) {
    TtalvoFileDetails& it = *Items(i);
    if (!storable(it)) continue;
    putU32(out, static_cast<uint32_t>(it.GroupID()));
    out.push_back(it.Focused() ? 1 : 0);
    out.push_back(it.GetChecked() ? 1 : 0);
    out.push_back(it.GetSelected() ? 1 : 0);
    // Writes the kept index and does not call GetImageIndex, so saving looks up no icons. An index
    // of -1 is written as FF FF FF FF and comes back as -1.
    putU32(out, static_cast<uint32_t>(it.FImageIndex));
    putU32(out, it.Attributes);
    putU64(out, static_cast<uint64_t>(it.Size()));
    putDouble(out, it.CreationTime);
    putDouble(out, it.LastWriteTime);
    putDouble(out, it.LastAccessTime);
    putU32(out, static_cast<uint32_t>(it.CRC));
    putU32(out, it.Reserved0);
    putU32(out, it.Reserved1);
    putText(out, it.FileName);
    putText(out, it.FilePath);
    putText(out, it.AlternateFileName);
  }
  return out;
}

void TtalvoFilesFound::SaveToFile(const std::string& fileName) {
  std::error_code ec;
  auto parsed = platform::toLinuxPath(fileName, ec);
  // A path that cannot be converted ends the save without a message, and the result of the write
  // is not reported either.
  if (!parsed) return;
  (void)platform::writeFileAtomically(*parsed, SaveToBytes());
}

// Works in two steps: all bytes are decoded and checked first, and only then is the list replaced.
// Input that is refused leaves the present items in place.
bool TtalvoFilesFound::LoadFromBytes(std::string_view bytes) {
  Reader r(bytes);
  uint32_t stored = 0;
  if (!r.u32(stored)) return false;
  // The smallest item takes 71 bytes, so 142 bytes left can hold at most 2 items and a count of 3
  // is refused. A stored count of 2^31 or more turns negative and is refused too.
  const auto count = static_cast<int32_t>(stored);
  // A count that the bytes left cannot hold is refused before anything is allocated.
  if (count < 0 || static_cast<size_t>(count) > r.left() / kMinItemBytes) return false;
  std::vector<StoredItem> items(static_cast<size_t>(count));
  // Sizes are never negative and their sum must fit the totals the list keeps.
  int64_t totalSize = 0;
  for (auto& it : items) {
    if (!readItem(r, it)) return false;
    if (it.size < 0 || __builtin_add_overflow(totalSize, it.size, &totalSize)) return false;
  }
  // Bytes after the last item mean that count and content do not agree, so the input is refused.
  if (r.left() != 0) return false;

  // Keeps the clearing and all additions within one update of the list.
  UpdateScope update(*this);
  Clear();
  for (const auto& s : items) {
    TtalvoFileDetails* it = Add();
    it->SetGroupID(s.groupId);
    it->SetFocused(s.focused);
    it->SetChecked(s.checked);
    it->SetSelected(s.selected);
    // Set directly, so an index of -1 stays open and GetImageIndex looks the icon up when it is
    // first asked for.
    it->FImageIndex = s.imageIndex;
    it->Attributes = s.attributes;
    // Comes after the group and the two flags, so the size is added to the item's final group and
    // to the checked and selected totals where they apply.
    it->SetSize(s.size);
    it->CreationTime = s.creation;
    it->LastWriteTime = s.lastWrite;
    it->LastAccessTime = s.lastAccess;
    it->CRC = s.crc;
    it->Reserved0 = s.reserved0;
    it->Reserved1 = s.reserved1;
    it->FileName = s.name;
    it->FilePath = s.path;
    it->AlternateFileName = s.altName;
  }
  return true;
}

void TtalvoFilesFound::LoadFromFile(const std::string& fileName) {
  std::error_code ec;
  auto bytes = platform::readWholeFile(fileName, ec);
  // A file that cannot be read leaves the list unchanged, as do bytes that LoadFromBytes refuses.
  if (!bytes) return;
  (void)LoadFromBytes(*bytes);
}

// ---- Table view --------------------------------------------------------------------------------

namespace {
struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};
// The position in this table is the field index used by the switches in GetFieldValue and
// SetFieldValue, so all three must change together. Last access comes before last write here, the
// other way round from the binary form. The sizes are only reported; no text is cut to them here.
constexpr FieldDef kFields[13] = {{"FilePath", TFieldType::ftWideString, 2048},
                                  {"FileName", TFieldType::ftWideString, 260},
                                  {"AlternateFileName", TFieldType::ftWideString, 14},
                                  {"Size", TFieldType::ftLargeint, 8},
                                  {"Attributes", TFieldType::ftInteger, 4},
                                  {"CreationTime", TFieldType::ftDateTime, 8},
                                  {"LastAccessTime", TFieldType::ftDateTime, 8},
                                  {"LastWriteTime", TFieldType::ftDateTime, 8},
                                  {"CRC", TFieldType::ftInteger, 4},
                                  {"Reserved0", TFieldType::ftInteger, 4},
                                  {"Reserved1", TFieldType::ftInteger, 4},
                                  {"GroupID", TFieldType::ftInteger, 4},
                                  {"ItemID", TFieldType::ftWideString, 64}};

const FieldDef& field(int32_t index) {
  // The one range check for the table view: 0 to 12 are valid.
  if (index < 0 || index > 12) RaiseFieldIndexOutOfBounds(index);
  return kFields[index];
}
}  // namespace

std::string TtalvoFilesFound::GetFieldName(int32_t index) { return field(index).name; }
TFieldType TtalvoFilesFound::GetFieldType(int32_t index) { return field(index).type; }
int32_t TtalvoFilesFound::GetFieldSize(int32_t index) { return field(index).size; }

TtalvoFileDetails& TtalvoFilesFound::Current() {
  // The record number is -1 before the first record and in an empty list, so it is tested here
  // before an item is fetched.
  if (FCurrentRecordNo < 0 || FCurrentRecordNo >= Count()) {
    RaiseCurrentItemOutOfBounds(FCurrentRecordNo);
  }
  return *Items(FCurrentRecordNo);
}

TtalvoVariant TtalvoFilesFound::GetFieldValue(int32_t index) {
  // Called only for its range check; the result is not needed. A wrong index is therefore reported
  // before a wrong record.
  field(index);
  TtalvoFileDetails& it = Current();
  switch (index) {
    case 0:
      return it.FilePath;
    case 1:
      return it.FileName;
    case 2:
      return it.AlternateFileName;
    case 3:
      return static_cast<int64_t>(it.Size());
    case 4:
      // Passing through int32_t gives the signed value that the ftInteger type announces:
      // 0x80000000 reads as -2147483648, not 2147483648.
      return static_cast<int64_t>(static_cast<int32_t>(it.Attributes));
    case 5:
      return it.CreationTime;
    case 6:
      return it.LastAccessTime;
    case 7:
      return it.LastWriteTime;
    case 8:
      return static_cast<int64_t>(it.CRC);
    case 9:
      return static_cast<int64_t>(static_cast<int32_t>(it.Reserved0));
    case 10:
      return static_cast<int64_t>(static_cast<int32_t>(it.Reserved1));
    case 11:
      return static_cast<int64_t>(it.GroupID());
    default:
      return it.Hash();
  }
}

void TtalvoFilesFound::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  field(index);
  TtalvoFileDetails& it = Current();
  auto asDouble = [&value]() -> double {
    // A floating value is taken as it is, with its fraction; any other kind is converted through
    // VarToInt.
    if (const double* d = std::get_if<double>(&value)) return *d;
    return static_cast<double>(VarToInt(value));
  };
  switch (index) {
    case 0:
      it.FilePath = VarToStr(value);
      break;
    case 1:
      it.FileName = VarToStr(value);
      break;
    case 2:
      it.AlternateFileName = VarToStr(value);
      break;
    case 3:
      // The setter carries the change into the totals, which writing the field directly would
      // miss. The group below uses its setter for the same reason.
      it.SetSize(VarToInt(value));
      break;
    case 4:
      // Reverses the signed form that GetFieldValue gives: -1 becomes 0xFFFFFFFF again.
      it.Attributes = static_cast<uint32_t>(VarToInt(value));
      break;
    case 5:
      it.CreationTime = asDouble();
      break;
    case 6:
      it.LastAccessTime = asDouble();
      break;
    case 7:
      it.LastWriteTime = asDouble();
      break;
    case 8:
      it.CRC = static_cast<int32_t>(VarToInt(value));
      break;
    case 9:
      it.Reserved0 = static_cast<uint32_t>(VarToInt(value));
      break;
    case 10:
      it.Reserved1 = static_cast<uint32_t>(VarToInt(value));
      break;
    case 11:
      it.SetGroupID(static_cast<int32_t>(VarToInt(value)));
      break;
    default:
      break;  // the key is computed
  }
}

void TtalvoFilesFound::SetCurrentRecordNo(int32_t value) {
  const int32_t count = Count();
  // With 3 records, asking for record 3 sets the end mark and stays on record 2. Asking for -5
  // gives -1 without the end mark. In an empty list the record is always -1.
  FEof = value >= count;
  FCurrentRecordNo = std::clamp(value, -1, count - 1);
}

void TtalvoFilesFound::AppendRecord() {
  Add();
  // Makes the new record the current one, so the SetFieldValue calls that follow fill it. The end
  // mark is cleared as well.
  SetCurrentRecordNo(Count() - 1);
}

}  // namespace nimbrel
