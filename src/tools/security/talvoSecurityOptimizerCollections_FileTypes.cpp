/*
 * Finds file types whose open command would run a file's code instead of showing it in Notepad,
 * and repairs them through the registry. Constructing the test parses the built-in XML list and
 * keeps the types that HKEY_CLASSES_ROOT knows as rows. A scan walks the included rows, reads each
 * class's current open command and adds a finding when it does not run Notepad. A repair works
 * from the finding alone, not from the rows, so a finding restored from XML can be repaired too.
 * The extension filter therefore runs twice, once on loading the list and once before writing.
 */
#include "tools/security/talvoSecurityOptimizerCollections_FileTypes.h"

#include <array>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell/shell_notify.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "resources/tools_security.h"
#include "tools/security/talvoSecurityOptimizerSchema_ExeFType.h"

namespace nimbrel {

namespace {

constexpr uint32_t kRegSz = 1;

//! The default value of an HKCR key, trimmed; nullopt when the key does not open.
std::optional<std::string> ClassesDefault(TtalvoRegistry& reg, const std::string& key) {
  // Nullopt and an empty string stay distinct because LoadFileTypes accepts a class whose
  // description is empty but drops one whose key does not open.
  if (!reg.OpenKeyReadOnly(key)) return std::nullopt;
  return ReadStringValue(reg, "").value_or(std::string());
}

// Scan, list loading and repair all build the path here, so they address the same key: "batfile"
// gives "\batfile\shell\open\command".
std::string OpenCommandKey(std::string_view fileClass) {
  return "\\" + std::string(fileClass) + "\\shell\\open\\command";
}

//! A class name a repair may write below: not empty and no path of its own.
bool IsPlainClassName(std::string_view fileClass) {
  return !fileClass.empty() && fileClass.find('\\') == std::string_view::npos &&
         fileClass.find('/') == std::string_view::npos;
}

}  // namespace

bool IsListableFileType(std::string_view ext) {
  // Refuses the empty string and a lone ".". The loop below then rejects a second dot or a
  // backslash, so an accepted extension is a single registry key name.
  if (ext.size() < 2 || ext.front() != '.') return false;
  for (const char c : ext.substr(1)) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) return false;
  }
  static constexpr std::array<std::string_view, 7> kRefused = {".exe", ".com", ".lnk", ".msi",
                                                               ".cpl", ".msc", ".dll"};
  for (std::string_view refused : kRefused)
    if (platform::iequals(ext, refused)) return false;
  return true;
}

bool OpenCommandRunsNotepad(std::string_view command) {
  // Variables are expanded before splitting, so a program written as
  // %SystemRoot%\system32\notepad.exe is judged by its real folder.
  const std::vector<std::string> argv = platform::commandLineToArgv(ExpandEnvironmentVars(command));
  // A command without arguments counts as not running Notepad, so PerformTest reports it.
  if (argv.empty()) return false;
  const std::string& program = argv.front();
  const std::string name = platform::winFileName(program);
  if (!platform::iequals(name, "notepad.exe") && !platform::iequals(name, "notepad")) return false;
  // Equal lengths mean that the program has no folder part. The repair's own NOTEPAD.EXE "%1" is
  // accepted here, 11 characters on both sides, so a repaired type is not reported again.
  if (name.size() == program.size()) return true;
  // A file merely named notepad.exe in another folder, such as C:\Temp, must not pass. The parent
  // gets a trailing backslash so that both sides of the comparison have the same form.
  const std::string folder = IncludeTrailingBackslashW(platform::winParentPath(program));
  return platform::iequals(folder, GetWindowsFolder()) ||
         platform::iequals(folder, GetSystemFolder()) ||
         platform::iequals(folder, GetWow64SystemFolder());
}

// ==== The list
// ====================================================================================

std::string TtalvoFileTypeItem::GetTextData(int32_t column) {
  return column == 0 ? FileExt : FileType;
}

int32_t TtalvoFileTypeItem::GetImageIndex(int32_t /*column*/, int32_t /*imageListNo*/) {
  // -1 marks an icon not yet asked for; later calls return the stored index without another
  // lookup.
  if (ImageIndex == -1)
    ImageIndex = GetFileIconIndexByAttributes(FileExt, platform::fileattr::Normal);
  return ImageIndex;
}

void TtalvoFileTypeItem::CustomizeFont(IItemCanvas& canvas, int32_t /*column*/) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  font.Style = 0;
}

int32_t TtalvoFileTypeItem::DoCompare(TtalvoItemFound& with, int32_t column) {
  const auto* other = dynamic_cast<const TtalvoFileTypeItem*>(&with);
  // Rows tie in the description column, and also against an item of another class.
  if (other == nullptr || column != 0) return 0;
  return platform::icompare(FileExt, other->FileExt);
}

// ==== The finding
// =================================================================================

TtalvoSecurityProblemItem_ExeFileType::TtalvoSecurityProblemItem_ExeFileType(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  HelpContextID = 243;
  ProblemName = "Dangerous File Type Association";
  ThreatDesc = "Files with executable code are often used to spread viruses";
  SetThreatLevel(2);
  RepairDesc = "Associate File Type with Notepad";
}

// The base part is copied from whatever source is given; the three file type fields follow only
// when the source is the same kind of finding and not this object.
void TtalvoSecurityProblemItem_ExeFileType::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_ExeFileType*>(&source);
  if (other == nullptr || other == this) return;
  FileExtension = other->FileExtension;
  FileType = other->FileType;
  FileClass = other->FileClass;
}

std::string TtalvoSecurityProblemItem_ExeFileType::GetProblemName() {
  return "Dangerous File Type Association: " + FileExtension + "  (" + FileType + ")";
}

std::string TtalvoSecurityProblemItem_ExeFileType::GetRepairDesc() {
  return "Set " + FileExtension + " files to always open with Notepad";
}

int32_t TtalvoSecurityProblemItem_ExeFileType::DoCompare(TtalvoItemFound& with, int32_t column) {
  const int32_t base = TtalvoSecurityProblemItem::DoCompare(with, column);
  if (base != 0) return base;
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_ExeFileType*>(&with);
  return other != nullptr ? platform::icompare(FileExtension, other->FileExtension) : 0;
}

// The class and description go into the digest along with the extension, so an extension later
// mapped to another class is hashed from different text.
std::string TtalvoSecurityProblemItem_ExeFileType::GetHash() {
  return DigestText(TtalvoSecurityProblemItem::GetHash() + FileExtension + FileType + FileClass);
}

void TtalvoSecurityProblemItem_ExeFileType::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  AddChildText(node, "FileExt", FileExtension);
  AddChildText(node, "FileType", FileType);
  AddChildText(node, "FileClass", FileClass);
}

// The element names must match those written by SaveTestSpecificData. Values are taken as stored;
// RepairProblem checks the extension and class before it writes.
void TtalvoSecurityProblemItem_ExeFileType::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  ReadChildText(node, "FileExt", FileExtension);
  ReadChildText(node, "FileType", FileType);
  ReadChildText(node, "FileClass", FileClass);
}

// ==== The test
// ====================================================================================

TtalvoSecurityHoleTest_ExeFileTypes::TtalvoSecurityHoleTest_ExeFileTypes(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Dangerous File Types";
  TestDesc = "Test for dangerous file type associations";
  HelpContextID = 243;
  DefInclude = false;
  QuickTest = false;
  Customizable = true;
  // The extension-to-class mapping is read now, at construction. PerformTest later rereads only
  // the open commands, so a changed mapping shows up only after another LoadFileTypes.
  LoadFileTypes(BuiltInFileTypeList());
}

std::string TtalvoSecurityHoleTest_ExeFileTypes::BuiltInFileTypeList() {
  const auto resource = resources::tools_security().find("RCDATA", "SECOPT_EXEFTYPE");
  return resource ? std::string(*resource) : std::string();
}

void TtalvoSecurityHoleTest_ExeFileTypes::LoadFileTypes(std::string_view xmlText) {
  // Clearing comes before parsing, so text that fails to parse leaves an empty list, not the
  // previous one.
  FileTypeItems.Clear();
  pugi::xml_document document;
  if (!document.load_buffer(xmlText.data(), xmlText.size())) return;
  TtalvoRegistry classes(KEY_READ, true);
  classes.SetRootKey(HKEY_CLASSES_ROOT);
  TtalvoRegistry user(KEY_READ, false);
  user.SetRootKey(HKEY_CURRENT_USER);
  try {
    const TXMLSECOPT_EXEFTYPESType list = GetSECOPT_EXEFTYPES(document);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TXMLSECOPT_EXEFTYPEType entry = list.Get_SECOPT_EXEFTYPE(i);
      const std::string ext = entry.Get_ext();
      // Both values are read before the filter, so an exception from either ends the loading even
      // for an extension that would have been refused.
      const bool checked = entry.Get_checked();
      if (!IsListableFileType(ext)) continue;
      const std::string fileClass = ClassesDefault(classes, "\\" + ext).value_or(std::string());
      if (fileClass.empty()) continue;
      const std::optional<std::string> description = ClassesDefault(classes, "\\" + fileClass);
      if (!description || !classes.KeyExists(OpenCommandKey(fileClass))) continue;
      bool include = checked;
      // A value stored for the user overrides the list's default. With checked true and a stored
      // false, the row gets Include false but keeps DefInclude true.
      if (user.OpenKeyReadOnly(kExeFileTypesIncludeKey) && user.ValueExists(ext))
        include = user.ReadBool(ext);
      TtalvoFileTypeItem* row = FileTypeItems.Add();
      row->FileExt = ext;
      // The leading space belongs to the row's text only; PerformTest trims it off before filling
      // a finding.
      row->FileType = " " + *description;
      row->FileClass = fileClass;
      row->Include = include;
      row->DefInclude = checked;
    }
  } catch (const std::exception&) {
    // An unreadable entry or value ends the loading; the rows read so far stay.
  }
}

void TtalvoSecurityHoleTest_ExeFileTypes::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  TtalvoRegistry reg(KEY_READ, true);
  reg.SetRootKey(HKEY_CLASSES_ROOT);
  for (int32_t i = 0; i < FileTypeItems.Count(); ++i) {
    const TtalvoFileTypeItem& row = *FileTypeItems.GetItem(i);
    // A class whose command key has gone since loading is skipped, not reported, as there is no
    // command left to judge.
    if (!row.Include || !reg.OpenKeyReadOnly(OpenCommandKey(row.FileClass))) continue;
    if (OpenCommandRunsNotepad(ReadStringValue(reg, "").value_or(std::string()))) continue;
    // The extension passed as id is the same value KindId returns once FileExtension is set below.
    auto* item = AddProblem<TtalvoSecurityProblemItem_ExeFileType>(
        TtalvoSecurityProblemItem_ExeFileType::kKindKey, row.FileExt);
    item->FileExtension = row.FileExt;
    item->FileType = std::string(platform::trimText(row.FileType));
    item->FileClass = row.FileClass;
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

// A problem of another kind, or null, is ignored. The open command belongs to the class, so the
// repair changes every extension mapped to that class, not just the one in the finding.
void TtalvoSecurityHoleTest_ExeFileTypes::RepairProblem(TtalvoSecurityProblemItem* problem) {
  auto* item = dynamic_cast<TtalvoSecurityProblemItem_ExeFileType*>(problem);
  if (item == nullptr) return;
  RunRepair(item, [&] {
    // A stored finding names its class and extension itself: only a listable type's plain
    // class name is written to.
    if (!IsListableFileType(item->FileExtension) || !IsPlainClassName(item->FileClass)) return;
    PointChangeTool();
    // A failed write returns early, so the shell is not notified and the finding is not marked
    // repaired.
    if (!ProgramSettings().ChangeTool().ChangeRegistryValueData(
            HKEY_CLASSES_ROOT, OpenCommandKey(item->FileClass), "", kRegSz,
            SecurityStringData(kNotepadOpenCommand), IsWindows64Bit()))
      return;
    platform::shell::changeNotify(platform::shell::shcne::AssocChanged,
                                  platform::shell::shcnf::IdList);
    item->RepairStatus = TSecurityRepairStatus::rsRepaired;
  });
}

}  // namespace nimbrel
