/*
 * Keeps the settings of a boot-time defragmenter in an INI document and registers its program in
 * the Session Manager's BootExecute list. SetPath() must succeed first: it loads the file, or
 * creates one with defaults, into fIniFileObj, on which the getters and setters then work. A
 * setter changes the document in memory and then saves the whole of it, unless BeginUpdate() has
 * put the saving off until EndUpdate(). Drives and files are stored as numbered keys beside a
 * count key. Problems with the path or the settings go to LastError, while file errors are thrown.
 * SetActive() touches only the registry and needs no path.
 */
#include "tools/defrag/talvoDefragConfigObj.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>
#include <system_error>

#include "helpers/talvoFileTools.h"
#include "platform/files.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr std::string_view kGeneral = "General";

//! Section, count key and entry prefix of one list.
struct ListKeys {
  std::string_view section;
  std::string_view countKey;
  std::string_view prefix;
};

// Types other than dotPermanent fall to the single-instance section.
ListKeys DriveList(TDefragObjectType type) {
  if (type == TDefragObjectType::dotPermanent) return {"Permanent Drives", "DriveNum", "Drive"};
  return {"Single Instance Drives", "DriveOnceNum", "DriveOnce"};
}

ListKeys FileList(TDefragObjectType type) {
  if (type == TDefragObjectType::dotPermanent) return {"Permanent Files", "FileNum", "File"};
  return {"Single Instance Files", "FileOnceNum", "FileOnce"};
}

// Entries are numbered from 1, so EntryKey("File", 3) gives "File3", the form EntryIndex() parses
// back.
std::string EntryKey(std::string_view prefix, int32_t index) {
  return std::string(prefix) + std::to_string(index);
}

//! The number after prefix in key ("Drive12" -> 12): digits only, no leading zero, above 0.
std::optional<int32_t> EntryIndex(std::string_view key, std::string_view prefix) {
  // The size test leaves at least one character after the prefix, which digits.front() below
  // relies on.
  if (key.size() <= prefix.size() || !platform::istartsWith(key, prefix)) return std::nullopt;
  const std::string_view digits = key.substr(prefix.size());
  if (digits.front() == '0') return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the rest of the key. With the prefix "Drive", the count key "DriveNum"
  // and a key such as "Drive12x" are no entries, and 2147483648 is refused because it overflows
  // int32_t.
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 is needed to search for the NUL as well: built from the literal alone,
  // the view would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// ---- TDefragIniDocument ------------------------------------------------------------------------

void TDefragIniDocument::SetText(std::string_view text) {
  // The sections and their index are cleared together, since the index holds positions in
  // fSections.
  fSections.clear();
  fSectionIndex.clear();
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end;
    // A CR, an LF or a CR LF pair each ends one line. The pair is consumed in one go, and at least
    // one character is taken here unless the text has ended, so the loop moves on even at an empty
    // line.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    const std::string_view line = platform::trimText(raw);
    if (line.empty()) continue;
    // A lone "[" does not pass, because its last character is not ']'. The length is therefore at
    // least 2 and size() - 2 below cannot wrap around.
    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = platform::trimText(line.substr(1, line.size() - 2));
      // A header that repeats a known section returns that section, so its lines are added to the
      // earlier ones.
      current = &AddSection(name);
      continue;
    }
    // Lines before the first header belong to no section and are dropped, so Text() will not write
    // them back.
    if (!current) continue;
    const size_t eq = line.find('=');
    const std::string_view key =
        eq == std::string_view::npos ? std::string_view() : platform::trimText(line.substr(0, eq));
    // A line without '=' or with nothing before it is kept whole under an empty key. Lookups pass
    // over it, and Text() writes it back in its place.
    if (key.empty()) {
      current->lines.push_back({std::string(), std::string(line)});
    } else {
      current->lines.push_back(
          {std::string(key), std::string(platform::trimText(line.substr(eq + 1)))});
    }
  }
}

// Sections and lines come out in stored order with CR LF endings. Blank lines and the spaces
// around '=' were dropped by SetText() and do not return.
std::string TDefragIniDocument::Text() const {
  std::string out;
  for (const Section& section : fSections) {
    out += '[';
    out += section.name;
    out += "]\r\n";
    for (const Line& line : section.lines) {
      if (!line.key.empty()) {
        out += line.key;
        out += '=';
      }
      out += line.value;
      out += "\r\n";
    }
  }
  return out;
}

const TDefragIniDocument::Section* TDefragIniDocument::FindSection(std::string_view name) const {
  const auto it = fSectionIndex.find(std::string(name));
  return it == fSectionIndex.end() ? nullptr : &fSections[it->second];
}

// The index stores positions, not pointers, so appending a section leaves the earlier ones valid.
// The position is taken before push_back, when size() is still the new section's place.
TDefragIniDocument::Section& TDefragIniDocument::AddSection(std::string_view name) {
  if (Section* section = FindSection(name)) return *section;
  fSectionIndex.emplace(std::string(name), fSections.size());
  fSections.push_back({std::string(name), {}});
  return fSections.back();
}

TDefragIniDocument::Section* TDefragIniDocument::FindSection(std::string_view name) {
  // The const overload does the search. The cast only takes off the const that as_const added, as
  // this object is not const here.
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

bool TDefragIniDocument::SectionExists(std::string_view section) const {
  return FindSection(section) != nullptr;
}

std::optional<std::string> TDefragIniDocument::Value(std::string_view section,
                                                     std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  for (const Line& line : s->lines) {
    // The first match wins, whatever its case. The empty-key test stops a lookup with an empty key
    // from returning a line that was kept whole.
    if (!line.key.empty() && platform::iequals(line.key, key)) return line.value;
  }
  return std::nullopt;
}

std::string TDefragIniDocument::ReadString(std::string_view section, std::string_view key,
                                           std::string_view defaultValue) const {
  auto value = Value(section, key);
  return value ? *value : std::string(defaultValue);
}

// The default stands in for a missing key and also for text that is not entirely an int32_t: " 12
// " gives 12, while "12x", an empty value and an overflowing number give the default.
int32_t TDefragIniDocument::ReadInteger(std::string_view section, std::string_view key,
                                        int32_t defaultValue) const {
  auto value = Value(section, key);
  if (!value) return defaultValue;
  const std::string_view text = platform::trimText(*value);
  int32_t result = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return defaultValue;
  return result;
}

bool TDefragIniDocument::WriteString(std::string_view section, std::string_view key,
                                     std::string_view value) {
  // Refused here is what would not read back as written. A key "a=b" with the value "c" would
  // return as key "a" with the value "b=c", and a line break would start a new line. The test
  // comes before AddSection(), so a refused write leaves no empty section behind.
  if (platform::trimText(section).empty() || platform::trimText(key).empty() ||
      key.find('=') != std::string_view::npos || HasLineBreakOrNul(section) ||
      HasLineBreakOrNul(key) || HasLineBreakOrNul(value) ||
      section.find(']') != std::string_view::npos) {
    return false;
  }
  Section* s = &AddSection(section);
  for (Line& line : s->lines) {
    if (!line.key.empty() && platform::iequals(line.key, key)) {
      // An existing key is changed in place, which keeps its position and spelling in the file.
      line.value = value;
      return true;
    }
  }
  s->lines.push_back({std::string(key), std::string(value)});
  return true;
}

// Removes the first matching line and returns false when there is none. A section left without
// lines stays in the document.
bool TDefragIniDocument::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = FindSection(section);
  if (!s) return false;
  auto it = std::find_if(s->lines.begin(), s->lines.end(), [&key](const Line& line) {
    return !line.key.empty() && platform::iequals(line.key, key);
  });
  if (it == s->lines.end()) return false;
  s->lines.erase(it);
  return true;
}

// The map sorts by number, so "Drive2" comes before "Drive10" whatever their order in the file,
// and emplace keeps the first of two lines with the same number. The result is a copy, so a caller
// may delete keys while walking it.
std::vector<std::pair<int32_t, std::string>> TDefragIniDocument::Entries(
    std::string_view section, std::string_view prefix) const {
  std::map<int32_t, std::string> found;
  if (const Section* s = FindSection(section)) {
    for (const Line& line : s->lines) {
      if (auto index = EntryIndex(line.key, prefix)) found.emplace(*index, line.value);
    }
  }
  return {found.begin(), found.end()};
}

std::string DecodeDefragConfigBytes(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
  // A UTF-16LE byte order mark is skipped so that it does not become part of the first line, where
  // it would hide the '[' of the header. Bytes without a mark are decoded as UTF-16LE too.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    data += 2;
    size -= 2;
  }
  return platform::utf16leToUtf8(data, size);
}

// ---- TtalvoDefragConfigObj ---------------------------------------------------------------------

TtalvoDefragConfigObj::TtalvoDefragConfigObj() {
  // Only query rights are asked for. When the key or the value cannot be read, the constructor
  // returns quietly and FActive keeps its initial value.
  platform::RegKeyHandle key;
  if (platform::regOpenKey(platform::HKEY_LOCAL_MACHINE, kSessionManagerKey, 0,
                           platform::keyaccess::QueryValue, key.put()) != platform::regerr::Success)
    return;
  platform::RegValue value;
  if (platform::regQueryValue(key.get(), kBootExecuteValue, value) != platform::regerr::Success ||
      value.type != platform::regtype::MultiSz)
    return;
  const auto lines = platform::regValueStrings(value);
  // Only the start of a line is compared, because the system folder follows the program name.
  FActive = std::any_of(lines.begin(), lines.end(),
                        [](const std::string& line) { return line.starts_with(kProgramName); });
}

TtalvoDefragConfigObj::~TtalvoDefragConfigObj() = default;

// Builds the program name, a space and the system folder without trailing backslashes. SetActive()
// writes this line, and it is recognised later by its beginning.
std::string TtalvoDefragConfigObj::BootExecuteLine() {
  std::string folder = GetSystemFolder();
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return std::string(kProgramName) + " " + folder;
}

std::string TtalvoDefragConfigObj::FilePath() const {
  return FPath + "\\" + std::string(kFileName);
}

void TtalvoDefragConfigObj::SetPath(std::string_view folder) {
  LastError = kSuccess;
  // The old document goes first. If the new folder is refused or its file cannot be opened, no
  // document is set and later operations report kPathNotSet.
  fIniFileObj.reset();
  FPath.clear();
  std::string path(folder);
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // The backslash is put back for the test because "C:\" has been cut to "C:", which by itself
  // means the current folder of that drive and not its root.
  if (path.empty() || !platform::directoryExists(path + "\\")) {
    LastError = kPathNotValid;
    return;
  }
  // The document stays local until it is loaded, so an exception on the way leaves fIniFileObj
  // empty.
  auto document = std::make_unique<TDefragIniDocument>();
  const std::string file = path + "\\" + std::string(kFileName);
  if (platform::fileExists(file)) {
    // The boot-time program may hold the file: it is read only when nobody else has it open.
    if (auto ec = platform::openExistingFile(
            file, platform::fileaccess::GenericRead | platform::fileaccess::GenericWrite, 0)) {
      throw std::runtime_error("Cannot open file \"" + file + "\". " + ec.message());
    }
    std::error_code ec;
    auto bytes = platform::readWholeFile(file, ec);
    if (!bytes) throw std::runtime_error("Cannot open file \"" + file + "\". " + ec.message());
    document->SetText(DecodeDefragConfigBytes(*bytes));
    FPath = path;
    fIniFileObj = std::move(document);
    return;
  }
  // A folder without the file gets a complete set of defaults: enabled, no logging, no debug, and
  // all four list counts at 0.
  document->WriteString(kGeneral, "Enabled", "1");
  document->WriteString(kGeneral, "PerformLogging", "0");
  document->WriteString(kGeneral, "Debug", "0");
  document->WriteString("Single Instance Drives", "DriveOnceNum", "0");
  document->WriteString("Permanent Drives", "DriveNum", "0");
  document->WriteString("Single Instance Files", "FileOnceNum", "0");
  document->WriteString("Permanent Files", "FileNum", "0");
  // Save() takes its file name from FPath and does nothing without a document, so both must be set
  // before the call.
  FPath = path;
  fIniFileObj = std::move(document);
  Save();
}

// Writes the whole document as UTF-16LE, the encoding DecodeDefragConfigBytes() reads. An existing
// file is first opened with no sharing, so one that another program holds raises an error before
// anything is written.
void TtalvoDefragConfigObj::Save() {
  if (!fIniFileObj) return;
  const std::string file = FilePath();
  if (platform::fileExists(file)) {
    if (auto ec = platform::openExistingFile(file, platform::fileaccess::GenericWrite, 0)) {
      throw std::runtime_error("Cannot create file \"" + file + "\". " + ec.message());
    }
  }
  if (auto ec = platform::writeWholeFile(file, platform::utf8ToUtf16le(fIniFileObj->Text()))) {
    throw std::runtime_error("Cannot create file \"" + file + "\". " + ec.message());
  }
}

void TtalvoDefragConfigObj::SaveUnlessUpdating() {
  if (!FUpdating) Save();
}

// Begins each operation on the settings: it clears the error of the previous call, so LastError
// speaks only for the latest one. On false the caller must return, as there is no document to use.
bool TtalvoDefragConfigObj::StartOperation() {
  LastError = kSuccess;
  if (fIniFileObj) return true;
  LastError = kPathNotSet;
  return false;
}

bool TtalvoDefragConfigObj::ReadBool(std::string_view key) {
  if (!StartOperation()) return false;
  // Any integer other than 0 counts as true. A missing key or text that is no number counts as
  // false.
  return fIniFileObj->ReadInteger(kGeneral, key, 0) != 0;
}

void TtalvoDefragConfigObj::WriteBool(std::string_view key, bool value) {
  if (!StartOperation()) return;
  if (!fIniFileObj->WriteString(kGeneral, key, value ? "1" : "0")) LastError = kWriteFailed;
  SaveUnlessUpdating();
}

bool TtalvoDefragConfigObj::GetEnabled() { return ReadBool("Enabled"); }
void TtalvoDefragConfigObj::SetEnabled(bool value) {
  FEnabled = value;
  WriteBool("Enabled", value);
}
bool TtalvoDefragConfigObj::GetPerformLogging() { return ReadBool("PerformLogging"); }
void TtalvoDefragConfigObj::SetPerformLogging(bool value) {
  FPerformLogging = value;
  WriteBool("PerformLogging", value);
}
bool TtalvoDefragConfigObj::GetDebug() { return ReadBool("Debug"); }
void TtalvoDefragConfigObj::SetDebug(bool value) {
  FDebug = value;
  WriteBool("Debug", value);
}

std::vector<std::string> TtalvoDefragConfigObj::ReadList(std::string_view section,
                                                         std::string_view countKey,
                                                         std::string_view prefix) {
  std::vector<std::string> result;
  // Callers must have passed StartOperation(), since the document is used unchecked. Without a
  // usable count the -1 ends the walk at the first entry, giving an empty list and no error.
  const int32_t count = fIniFileObj->ReadInteger(section, countKey, -1);
  // Only the entries the section holds are visited: a count from the file never makes the walk
  // longer than the file. An entry within the count that is missing or blank is skipped.
  int32_t present = 0;
  for (auto& [index, value] : fIniFileObj->Entries(section, prefix)) {
    // Entries come in ascending order, so the first one above the count ends the walk.
    if (index > count) break;
    ++present;
    if (platform::trimText(value).empty()) continue;
    result.push_back(std::move(value));
  }
  // With a count of 3 and only Drive1 and Drive3 in the file, present is 2, so kKeyNotFound is set
  // though both drives are returned. A blank Drive2 would make present 3 but the result 2, with
  // the same error.
  if (count > 0 && (present < count || result.size() < static_cast<size_t>(present)))
    LastError = kKeyNotFound;
  return result;
}

void TtalvoDefragConfigObj::ClearList(std::string_view section, std::string_view countKey,
                                      std::string_view prefix) {
  // The old count is read before it is set to 0, because it bounds the deletion below. Entries
  // numbered above it are left alone.
  const int32_t count = fIniFileObj->ReadInteger(section, countKey, 0);
  if (!fIniFileObj->WriteString(section, countKey, "0")) LastError = kWriteFailed;
  for (const auto& entry : fIniFileObj->Entries(section, prefix)) {
    if (entry.first > count) break;
    if (!fIniFileObj->DeleteKey(section, EntryKey(prefix, entry.first))) LastError = kDeleteFailed;
  }
}

// Returns the drives joined with commas, as in "C:,D:". When entries are missing, the rest is
// still returned and LastError tells of the gap.
std::string TtalvoDefragConfigObj::GetSelectedDrives(TDefragObjectType defragType) {
  if (!StartOperation()) return {};
  const ListKeys keys = DriveList(defragType);
  std::string joined;
  for (const std::string& drive : ReadList(keys.section, keys.countKey, keys.prefix)) {
    if (!joined.empty()) joined += ',';
    joined += drive;
  }
  return joined;
}

void TtalvoDefragConfigObj::SetSelectedDrives(TDefragObjectType defragType,
                                              std::string_view selectedDrives) {
  if (!StartOperation()) return;
  const ListKeys keys = DriveList(defragType);
  // The old entries go before the new ones are written, so a shorter list leaves none of the old
  // numbers within the old count.
  ClearList(keys.section, keys.countKey, keys.prefix);
  std::vector<std::string_view> pieces;
  // An empty text must give no pieces at all. The loop would otherwise add one empty piece and the
  // count would become 1.
  if (!selectedDrives.empty()) {
    size_t start = 0;
    while (true) {
      const size_t comma = selectedDrives.find(',', start);
      if (comma == std::string_view::npos) {
        pieces.push_back(platform::trimText(selectedDrives.substr(start)));
        break;
      }
      pieces.push_back(selectedDrives.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (!fIniFileObj->WriteString(keys.section, keys.countKey, std::to_string(pieces.size())))
    LastError = kWriteFailed;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // An empty piece keeps its number but gets no key: "C:,,E:" writes a count of 3 with entries 1
    // and 3.
    if (pieces[i].empty()) continue;
    if (!fIniFileObj->WriteString(keys.section, EntryKey(keys.prefix, static_cast<int32_t>(i + 1)),
                                  pieces[i]))
      LastError = kWriteFailed;
  }
  SaveUnlessUpdating();
}

// Appends to fileList without clearing it. With no document set, the list stays untouched.
void TtalvoDefragConfigObj::GetSelectedFiles(TDefragObjectType defragType,
                                             std::vector<std::string>& fileList) {
  if (!StartOperation()) return;
  const ListKeys keys = FileList(defragType);
  for (std::string& file : ReadList(keys.section, keys.countKey, keys.prefix))
    fileList.push_back(std::move(file));
}

void TtalvoDefragConfigObj::SetSelectedFiles(TDefragObjectType defragType,
                                             const std::vector<std::string>& fileList) {
  if (!StartOperation()) return;
  const ListKeys keys = FileList(defragType);
  ClearList(keys.section, keys.countKey, keys.prefix);
  if (!fIniFileObj->WriteString(keys.section, keys.countKey, std::to_string(fileList.size())))
    LastError = kWriteFailed;
  // A name that WriteString() refuses, such as one with a line break, sets kWriteFailed, and the
  // loop goes on with the names after it.
  for (size_t i = 0; i < fileList.size(); ++i) {
    if (!fIniFileObj->WriteString(keys.section, EntryKey(keys.prefix, static_cast<int32_t>(i + 1)),
                                  fileList[i]))
      LastError = kWriteFailed;
  }
  SaveUnlessUpdating();
}

bool TtalvoDefragConfigObj::SetActive(bool value) {
  FActive = value;
  // Writing the Session Manager's value needs no privilege: none is enabled.
  platform::RegKeyHandle key;
  if (platform::regOpenKey(platform::HKEY_LOCAL_MACHINE, kSessionManagerKey, 0,
                           platform::keyaccess::QueryValue | platform::keyaccess::SetValue,
                           key.put()) != platform::regerr::Success)
    return false;
  platform::RegValue current;
  const long rc = platform::regQueryValue(key.get(), kBootExecuteValue, current);
  std::vector<std::string> lines;
  if (rc == platform::regerr::FileNotFound) {
    // With no value present there is nothing to remove, so switching off has succeeded. Switching
    // on goes ahead with an empty list.
    if (!value) return true;
  } else if (rc != platform::regerr::Success || current.type != platform::regtype::MultiSz) {
    // A value of another type is not the list Windows reads: it is left as it is.
    return false;
  } else {
    lines = platform::regValueStrings(current);
  }
  // Other programs may have lines in this list too. Only the first line that starts with the
  // program name is changed or removed, and the others are written back in their order.
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with(kProgramName); });
  if (!value) {
    if (it == lines.end()) return true;
    lines.erase(it);
  } else if (it != lines.end()) {
    *it = BootExecuteLine();
  } else {
    lines.push_back(BootExecuteLine());
  }
  const platform::RegValue written = platform::regStringsValue(lines);
  // True needs both the write and the flush, which forces the change to disk without waiting for
  // the registry's own delayed write.
  return platform::regSetValue(key.get(), kBootExecuteValue, written.type, written.data.data(),
                               static_cast<uint32_t>(written.data.size())) ==
             platform::regerr::Success &&
         platform::regFlushKey(key.get()) == platform::regerr::Success;
}

// A flag and not a counter: after nested calls, the first EndUpdate() already turns saving back
// on.
void TtalvoDefragConfigObj::BeginUpdate() { FUpdating = true; }

void TtalvoDefragConfigObj::EndUpdate() {
  // Cleared before Save(), so that setters save again even if this write raises. The save takes
  // place whether or not anything changed.
  FUpdating = false;
  Save();
}

}  // namespace nimbrel
