/*
 * Carries out the tools' registry, file, shortcut and text changes directly and reports each as a
 * plain success flag. Registry calls end in the free helper functions, and deletions of files and
 * folders go through a TreeGuard that confines them to a root. The unguarded entry points build a
 * guard from the path itself and hand over to the guarded ones. Guard and file-writing calls
 * answer an error that is empty on success, hence the negations in the returns. Callers reach the
 * one wrapper through ProgramSettings().
 */
#include "tools/common/CVNProgramSettings.h"

#include <algorithm>

#include "helpers/Shortcts.h"
#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/text_file.h"
#include "platform/winpath.h"

namespace nimbrel {

// Never returns, so a caller needs no return value after it; the same holds for the function
// below.
void RaiseFieldIndexOutOfBounds(int32_t index) {
  throw EDBEnumeratorError("Collection field index out of bounds (" + std::to_string(index) + ")");
}

void RaiseCurrentItemOutOfBounds(int32_t index) {
  throw EDBEnumeratorError("Collection current item index out of bounds (" + std::to_string(index) +
                           ")");
}

// ---- Registry -----------------------------------------------------------------------------------

bool TtalvoChangeToolWrapper::AddRegistryValue(HKEY root, std::string_view keyPath,
                                               std::string_view valueName, uint32_t valueType,
                                               std::string_view data, bool use64BitView) {
  // Nothing checks that the value is new: adding over an existing name is the same write as a
  // change.
  return ChangeRegistryValueData(root, keyPath, valueName, valueType, data, use64BitView);
}

bool TtalvoChangeToolWrapper::ChangeRegistryValueData(HKEY root, std::string_view keyPath,
                                                      std::string_view valueName,
                                                      uint32_t valueType, std::string_view data,
                                                      bool use64BitView) {
  // The size is the byte count of data, so a terminating zero is counted only if the caller put
  // one in data.
  return WriteRegistryValueData(keyPath, valueName, data.data(), use64BitView, root, valueType,
                                static_cast<uint32_t>(data.size()));
}

bool TtalvoChangeToolWrapper::DeleteRegistryKey(HKEY root, std::string_view keyPath,
                                                std::string_view keyName, bool use64BitView) {
  std::string full(keyPath);
  if (!keyName.empty()) {
    while (!full.empty() && full.back() == '\\') full.pop_back();
    // Trailing backslashes are gone by now, so the parts meet at exactly one: "Software\Foo\" and
    // "Bar" give "Software\Foo\Bar".
    full += "\\";
    full += keyName;
  }
  // A view into full, which must stay unchanged while the view is in use. Trimming also removes
  // the leading backslash that an empty keyPath leaves: "\Bar" becomes "Bar", and a path of
  // backslashes alone becomes empty and is refused below.
  std::string_view trimmed = full;
  while (!trimmed.empty() && trimmed.front() == '\\') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
  if (trimmed.empty()) return false;  // a root key itself is never deleted
  // The qualification is needed: unqualified, the name would find this member instead of the free
  // function.
  return ::nimbrel::DeleteRegistryKey(root, trimmed, use64BitView);
}

bool TtalvoChangeToolWrapper::DeleteRegistryValue(HKEY root, std::string_view keyPath,
                                                  std::string_view valueName, bool use64BitView) {
  return ::nimbrel::DeleteRegistryValue(root, keyPath, valueName, use64BitView);
}

bool TtalvoChangeToolWrapper::RenameRegistryKey(HKEY root, std::string_view keyPath,
                                                std::string_view oldName,
                                                std::string_view newName) {
  // This rename offers no choice of registry view and always passes false where the value rename
  // passes use64BitView.
  return ::nimbrel::RenameRegistryKey(root, keyPath, oldName, false, newName);
}

bool TtalvoChangeToolWrapper::RenameRegistryValue(HKEY root, std::string_view keyPath,
                                                  std::string_view oldName,
                                                  std::string_view newName, bool use64BitView) {
  return ::nimbrel::RenameRegistryValue(root, keyPath, oldName, use64BitView, newName);
}

// ---- Files and folders ----------------------------------------------------------------------

bool TtalvoChangeToolWrapper::DeleteDir(std::string_view folder) {
  // The folder given is the root; a folder that is a link is removed from the folder it is in.
  const uint32_t attributes = platform::fileAttributes(folder);
  // Invalid is ruled out first so that the marker of a failed lookup is not read as attribute
  // bits.
  const bool link = attributes != platform::fileattr::Invalid &&
                    (attributes & platform::fileattr::ReparsePoint) != 0;
  return DeleteDirBelow(platform::TreeGuard(link ? platform::winParentPath(folder) : folder),
                        folder);
}

bool TtalvoChangeToolWrapper::DeleteDirBelow(const platform::TreeGuard& guard,
                                             std::string_view folder, const platform::FileId& seen,
                                             uint64_t* freedBytes) {
  std::error_code ec;
  auto parsed = platform::parseWinPath(folder, ec);
  // A drive root parses to a path without components and is refused here, before anything is
  // touched.
  if (!parsed || parsed->components.empty()) return false;
  auto info = platform::fileInfo(folder, ec);
  if (!info) return false;
  if ((info->attributes & platform::fileattr::ReparsePoint) != 0) {
    // A folder that is a link: only the link goes, never what it points at.
    if (!guard.removeDirectory(folder, seen)) return true;
    // Reached when the link could not be removed as a directory; it is then tried as a file, and
    // that second result decides.
    return !guard.deleteFile(folder, seen);
  }
  if ((info->attributes & platform::fileattr::Directory) == 0) return false;
  return !guard.removeTree(folder, freedBytes, seen);
}

bool TtalvoChangeToolWrapper::DeleteFile(std::string_view fileName, bool /*isShortcut*/) {
  // The guard's root is the file's own folder, so this form confines the deletion to that folder.
  return DeleteFileBelow(platform::TreeGuard(platform::winParentPath(fileName)), fileName);
}

bool TtalvoChangeToolWrapper::DeleteFileBelow(const platform::TreeGuard& guard,
                                              std::string_view fileName,
                                              const platform::FileId& seen, uint64_t* freedBytes) {
  std::error_code ec;
  auto info = platform::fileInfo(fileName, ec);
  if (!info) return false;
  // Only the read-only attribute keeps a file from being deleted; a link keeps none of its own.
  // Its change is guarded as the deletion is (which checks again).
  if ((info->attributes & platform::fileattr::ReparsePoint) == 0 &&
      (info->attributes & platform::fileattr::ReadOnly) != 0) {
    // An error here returns before the attributes change, so a file outside the root or not the
    // one seen keeps its read-only mark.
    if (guard.check(fileName, seen)) return false;
    platform::setFileAttributes(fileName, platform::fileattr::Normal);
  }
  if (guard.deleteFile(fileName, seen)) return false;
  // The size is added, not assigned, and only after a successful deletion: a counter at 100 and a
  // 50-byte file give 150. The caller must therefore initialise it, and can use one counter for
  // many files.
  if (freedBytes != nullptr) *freedBytes += info->size;
  return true;
}

bool TtalvoChangeToolWrapper::ChangeShortcutData(std::string_view fileName,
                                                 const TShortcutData& /*oldData*/,
                                                 const TShortcutData& newData) {
  if (!platform::fileExists(fileName)) return false;
  TShortCut link;
  link.LoadFromFile(fileName);
  // Every field is overwritten, so an empty string in newData clears the stored value rather than
  // keeping it.
  link.SetDescription(newData.Description);
  link.SetIconPath(newData.IconPath);
  link.SetPath(newData.TargetPath);
  link.SetWorkingDirectory(newData.WorkingDirectory);
  link.SetArguments(newData.Arguments);
  link.SetIconIndex(newData.IconIndex);
  // The window commands are reduced to three states: 2, 6 and 7 are the minimizing ones, 3
  // maximizes, and other numbers, such as 0 or 5, become normal.
  switch (newData.ShowCommand) {
    case 2:
    case 6:
    case 7:
      link.SetShowCmd(TShowCmd::cmdShowMinimized);
      break;
    case 3:
      link.SetShowCmd(TShowCmd::cmdShowMaximized);
      break;
    default:
      link.SetShowCmd(TShowCmd::cmdShowNormal);
      break;
  }
  link.SaveToFile(fileName);
  return true;
}

bool TtalvoChangeToolWrapper::ChangeTextFileContent(std::string_view fileName,
                                                    std::string_view oldText,
                                                    std::string_view newText,
                                                    int32_t oldTextPosition,
                                                    int32_t /*newTextPosition*/) {
  if (!platform::fileExists(fileName)) return false;
  std::error_code ec;
  auto bytes = platform::readWholeFile(fileName, ec);
  if (!bytes) return false;
  // The same code page serves decoding and encoding, so ANSI text outside the replaced part is
  // read and written by one mapping.
  const uint32_t codePage = platform::Machine::current()->state().ansiCodePage;
  const platform::TextFileContent content = platform::decodeTextFile(*bytes, codePage);

  // Positions count the text's characters as Windows does (UTF-16 code units).
  std::u16string text = platform::toUtf16(content.text);
  // A character outside the basic plane counts as two positions here, so UTF-8 byte offsets must
  // not be passed in.
  std::u16string oldU = platform::toUtf16(oldText);
  std::u16string newU = platform::toUtf16(newText);
  // Tested before the subtraction, since 0 would otherwise wrap to a huge size_t.
  if (oldTextPosition < 1) return false;
  auto start = static_cast<size_t>(oldTextPosition - 1);
  // A start equal to the length is allowed and appends: in "abc", position 4 with an empty oldText
  // inserts at the end, while position 5 is refused. The test also keeps the subtraction below
  // from wrapping.
  if (start > text.size()) return false;
  if (text.size() - start < oldU.size() || text.compare(start, oldU.size(), oldU) != 0) {
    return false;
  }
  // For "port=80", oldText "80" at position 6 starts at index 5, and newText "443" gives
  // "port=443".
  text.replace(start, oldU.size(), newU);

  const std::string out =
      platform::encodeTextFile(platform::toUtf8(text), content.encoding, codePage);
  return !platform::writeWholeFile(fileName, out);
}

// ---- Server-bound ---------------------------------------------------------------------------

int32_t TtalvoChangeToolWrapper::BeginLog(IProvideToolInfo* toolInfo, bool /*setAsPowerId*/) {
  // No session is opened; the id is only read back from the tool, and a null toolInfo is accepted.
  return toolInfo != nullptr ? toolInfo->GetToolID() : 0;
}

TtalvoProgramSettings::TtalvoProgramSettings()
    : changeTool_(std::make_unique<TtalvoChangeToolWrapper>()) {}

TtalvoProgramSettings::~TtalvoProgramSettings() {
  changeTool_.reset();
  Assert(false, "!TtalvoProgramSettings.Destroy");
}

TtalvoProgramSettings& ProgramSettings() {
  // Built on the first call, and C++ makes that initialisation thread-safe; later calls return the
  // same object.
  static TtalvoProgramSettings settings;
  return settings;
}

}  // namespace nimbrel
