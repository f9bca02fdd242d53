#include "tools/common/CVNProgramSettings.h"

#include <algorithm>

#include "helpers/Shortcts.h"
#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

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
  return ChangeRegistryValueData(root, keyPath, valueName, valueType, data, use64BitView);
}

bool TtalvoChangeToolWrapper::ChangeRegistryValueData(HKEY root, std::string_view keyPath,
                                                      std::string_view valueName,
                                                      uint32_t valueType, std::string_view data,
                                                      bool use64BitView) {
  return WriteRegistryValueData(keyPath, valueName, data.data(), use64BitView, root, valueType,
                                static_cast<uint32_t>(data.size()));
}

bool TtalvoChangeToolWrapper::DeleteRegistryKey(HKEY root, std::string_view keyPath,
                                                std::string_view keyName, bool use64BitView) {
  std::string full(keyPath);
  if (!keyName.empty()) {
    while (!full.empty() && full.back() == '\\') full.pop_back();
    full += "\\";
    full += keyName;
  }
  std::string_view trimmed = full;
  while (!trimmed.empty() && trimmed.front() == '\\') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
  if (trimmed.empty()) return false;  // a root key itself is never deleted
  return ::nimbrel::DeleteRegistryKey(root, trimmed, use64BitView);
}

bool TtalvoChangeToolWrapper::DeleteRegistryValue(HKEY root, std::string_view keyPath,
                                                  std::string_view valueName, bool use64BitView) {
  return ::nimbrel::DeleteRegistryValue(root, keyPath, valueName, use64BitView);
}

bool TtalvoChangeToolWrapper::RenameRegistryKey(HKEY root, std::string_view keyPath,
                                                std::string_view oldName,
                                                std::string_view newName) {
  return ::nimbrel::RenameRegistryKey(root, keyPath, oldName, false, newName);
}

bool TtalvoChangeToolWrapper::RenameRegistryValue(HKEY root, std::string_view keyPath,
                                                  std::string_view oldName,
                                                  std::string_view newName, bool use64BitView) {
  return ::nimbrel::RenameRegistryValue(root, keyPath, oldName, use64BitView, newName);
}

// ---- Files and folders ----------------------------------------------------------------------

bool TtalvoChangeToolWrapper::DeleteDir(std::string_view folder) {
  std::error_code ec;
  auto parsed = platform::parseWinPath(folder, ec);
  if (!parsed || parsed->components.empty()) return false;
  auto info = platform::fileInfo(folder, ec);
  if (!info) return false;
  if ((info->attributes & platform::fileattr::ReparsePoint) != 0) {
    // A folder that is a link: only the link goes, never what it points at.
    if (!platform::removeDirectory(folder)) return true;
    return !platform::deleteFile(folder);
  }
  if ((info->attributes & platform::fileattr::Directory) == 0) return false;
  return ShellDeleteFolder(folder);
}

bool TtalvoChangeToolWrapper::DeleteFile(std::string_view fileName, bool /*isShortcut*/) {
  std::error_code ec;
  auto info = platform::fileInfo(fileName, ec);
  if (!info) return false;
  // Only the read-only attribute keeps a file from being deleted; a link keeps none of its own.
  if ((info->attributes & platform::fileattr::ReparsePoint) == 0 &&
      (info->attributes & platform::fileattr::ReadOnly) != 0) {
    platform::setFileAttributes(fileName, platform::fileattr::Normal);
  }
  return !platform::deleteFile(fileName);
}

bool TtalvoChangeToolWrapper::ChangeShortcutData(std::string_view fileName,
                                                 const TShortcutData& /*oldData*/,
                                                 const TShortcutData& newData) {
  if (!platform::fileExists(fileName)) return false;
  TShortCut link;
  link.LoadFromFile(fileName);
  link.SetDescription(newData.Description);
  link.SetIconPath(newData.IconPath);
  link.SetPath(newData.TargetPath);
  link.SetWorkingDirectory(newData.WorkingDirectory);
  link.SetArguments(newData.Arguments);
  link.SetIconIndex(newData.IconIndex);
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

namespace {

enum class TextEncoding { Ansi, Utf8, Utf8Bom, Utf16Le };

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
    } else {
      return false;
    }
    if (n > s.size() - i - 1) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

bool TtalvoChangeToolWrapper::ChangeTextFileContent(std::string_view fileName,
                                                    std::string_view oldText,
                                                    std::string_view newText,
                                                    int32_t oldTextPosition,
                                                    int32_t /*newTextPosition*/) {
  if (!platform::fileExists(fileName)) return false;
  std::error_code ec;
  auto bytes = platform::readWholeFile(fileName, ec);
  if (!bytes) return false;
  uint32_t codePage = platform::Machine::current()->state().ansiCodePage;

  TextEncoding encoding = TextEncoding::Ansi;
  std::string utf8;
  std::string_view raw = *bytes;
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = TextEncoding::Utf8Bom;
    utf8 = std::string(raw.substr(3));
  } else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") {
    encoding = TextEncoding::Utf16Le;
    utf8 =
        platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(raw.data()) + 2, raw.size() - 2);
  } else {
    bool ascii = std::all_of(raw.begin(), raw.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && isValidUtf8(raw)) {
      encoding = TextEncoding::Utf8;
      utf8 = std::string(raw);
    } else {
      utf8 = platform::fromAnsi(raw, codePage);
    }
  }

  // Positions count the text's characters as Windows does (UTF-16 code units).
  std::u16string text = platform::toUtf16(utf8);
  std::u16string oldU = platform::toUtf16(oldText);
  std::u16string newU = platform::toUtf16(newText);
  if (oldTextPosition < 1) return false;
  auto start = static_cast<size_t>(oldTextPosition - 1);
  if (start > text.size()) return false;
  if (text.size() - start < oldU.size() || text.compare(start, oldU.size(), oldU) != 0) {
    return false;
  }
  text.replace(start, oldU.size(), newU);

  std::string changed = platform::toUtf8(text);
  std::string out;
  switch (encoding) {
    case TextEncoding::Utf8Bom:
      out = "\xEF\xBB\xBF" + changed;
      break;
    case TextEncoding::Utf8:
      out = changed;
      break;
    case TextEncoding::Utf16Le:
      out = "\xFF\xFE" + platform::utf8ToUtf16le(changed);
      break;
    case TextEncoding::Ansi:
      out = platform::toAnsi(changed, codePage);
      break;
  }
  return !platform::writeWholeFile(fileName, out);
}

// ---- Server-bound ---------------------------------------------------------------------------

int32_t TtalvoChangeToolWrapper::BeginLog(IProvideToolInfo* toolInfo, bool /*setAsPowerId*/) {
  return toolInfo != nullptr ? toolInfo->GetToolID() : 0;
}

TtalvoProgramSettings::TtalvoProgramSettings()
    : changeTool_(std::make_unique<TtalvoChangeToolWrapper>()) {}

TtalvoProgramSettings::~TtalvoProgramSettings() {
  changeTool_.reset();
  Assert(false, "!TtalvoProgramSettings.Destroy");
}

TtalvoProgramSettings& ProgramSettings() {
  static TtalvoProgramSettings settings;
  return settings;
}

}  // namespace nimbrel
