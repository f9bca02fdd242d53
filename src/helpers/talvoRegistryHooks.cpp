/*
 * Answers the file layer from the registry: where a special folder is, what a file type is called,
 * and how to put off a rename until the next start. InstallRegistryHooks registers the three
 * functions as callbacks, after which the platform layer can reach them. Folder and type lookups
 * go through readText, which treats a missing value and an empty one alike. A rename is queued by
 * reading the whole pending list, adding one pair and writing the list back, so that pairs queued
 * earlier survive.
 */
#include "helpers/talvoRegistryHooks.h"

#include <utility>
#include <vector>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/registry/registry.h"
#include "platform/shell_folders.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

using namespace platform;

constexpr const char* kExplorerKey = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\)";
constexpr const char* kSessionManager = R"(SYSTEM\CurrentControlSet\Control\Session Manager)";

struct FolderValue {
  int csidl;
  const char* name;
  bool common;  // HKLM's folders of all users
};

// The value names Windows keeps under Shell Folders for each folder.
constexpr FolderValue kFolderValues[] = {
    {csidl::DesktopDirectory, "Desktop", false},
    {csidl::Programs, "Programs", false},
    {csidl::Personal, "Personal", false},
    {csidl::Favorites, "Favorites", false},
    {csidl::Startup, "Startup", false},
    {csidl::Recent, "Recent", false},
    {csidl::SendTo, "SendTo", false},
    {csidl::StartMenu, "Start Menu", false},
    {csidl::MyMusic, "My Music", false},
    {csidl::MyVideo, "My Video", false},
    {csidl::NetHood, "NetHood", false},
    {csidl::Fonts, "Fonts", false},
    {csidl::Templates, "Templates", false},
    {csidl::AppData, "AppData", false},
    {csidl::PrintHood, "PrintHood", false},
    {csidl::LocalAppData, "Local AppData", false},
    {csidl::InternetCache, "Cache", false},
    {csidl::Cookies, "Cookies", false},
    {csidl::History, "History", false},
    {csidl::MyPictures, "My Pictures", false},
    {csidl::CommonStartMenu, "Common Start Menu", true},
    {csidl::CommonPrograms, "Common Programs", true},
    {csidl::CommonStartup, "Common Startup", true},
    {csidl::CommonDesktopDirectory, "Common Desktop", true},
    {csidl::CommonFavorites, "Common Favorites", true},
    {csidl::CommonAppData, "Common AppData", true},
    {csidl::CommonTemplates, "Common Templates", true},
    {csidl::CommonDocuments, "Common Documents", true},
};

// Reads in the 64-bit view. ReadRegistryString leaves the default "" in place for a value that is
// not text and trims blanks, so such a value and one of blanks only also end as nullopt.
std::optional<std::string> readText(HKEY root, const std::string& key, const char* name) {
  if (!RegistryValueExists(root, key, name, true)) return std::nullopt;
  std::string value;
  ReadRegistryString(key, name, root, value, true, "");
  if (value.empty()) return std::nullopt;
  return value;
}

// A REG_MULTI_SZ value as its strings, empty strings inside the list included.
std::vector<std::string> multiStrings(const RegValue& value) {
  std::vector<std::string> out;
  std::u16string units;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    // The low byte comes first: 41 00 gives 'A'. Going through unsigned char keeps a byte of 0x80
    // or more from spreading its sign into the high half.
    auto unit = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                      static_cast<unsigned char>(value.data[i + 1]) << 8);
    if (unit == 0) {
      out.push_back(toUtf8(units));
      units.clear();
    } else {
      units.push_back(unit);
    }
  }
  // Data that stops without a final null still yields its last string.
  if (!units.empty()) out.push_back(toUtf8(units));
  // The list ends with an empty string (the second null).
  while (!out.empty() && out.back().empty() && out.size() % 2 == 1) out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> RegistryShellFolder(int id) {
  for (const auto& f : kFolderValues) {
    if (f.csidl != id) continue;
    HKEY root = f.common ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    // This key is asked first because it holds the user's setting, often with variables such as
    // %USERPROFILE%, hence the expansion. The Shell Folders text below is returned without
    // expansion.
    if (auto v = readText(root, std::string(kExplorerKey) + "User Shell Folders", f.name)) {
      return expandEnvironmentStrings(*v);
    }
    return readText(root, std::string(kExplorerKey) + "Shell Folders", f.name);
  }
  return std::nullopt;
}

bool QueueRenameAtReboot(const std::string& from, const std::string& to) {
  RegKeyHandle key;
  if (regCreateKey(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                   keyaccess::Read | keyaccess::SetValue | keyaccess::Wow64_64Key,
                   key.put()) != 0) {
    return false;
  }
  std::vector<std::string> entries;
  RegValue old;
  // When there is no list of this type under the name, entries stays empty and the new pair
  // becomes the first.
  if (regQueryValue(key.get(), "PendingFileRenameOperations", old) == 0 &&
      old.type == regtype::MultiSz) {
    entries = multiStrings(old);
  }
  entries.push_back(R"(\??\)" + from);
  // The empty target gets no prefix, because only a truly empty string means delete. It must still
  // be added, or all later pairs would shift by one.
  entries.push_back(to.empty() ? std::string() : R"(\??\)" + to);
  std::string data;
  for (const auto& e : entries) data += utf8ToUtf16le(e) + std::string(2, '\0');
  data += std::string(2, '\0');
  return regSetValue(key.get(), "PendingFileRenameOperations", regtype::MultiSz, data.data(),
                     static_cast<uint32_t>(data.size())) == 0;
}

std::string RegistryFileTypeName(const std::string& extension) {
  // An empty extension would name the classes root itself and read that key's default value.
  if (extension.empty()) return {};
  auto fileClass = readText(HKEY_CLASSES_ROOT, extension, "");
  if (!fileClass) return {};
  return readText(HKEY_CLASSES_ROOT, *fileClass, "").value_or(std::string());
}

void InstallRegistryHooks() {
  setShellFolderSource(RegistryShellFolder);
  // The handler has to answer with an error code, so any failure of the queueing is reported as
  // io_error.
  setRebootRenameHandler([](const std::string& from, const std::string& to) -> std::error_code {
    if (QueueRenameAtReboot(from, to)) return {};
    return std::make_error_code(std::errc::io_error);
  });
  SetFileTypeNameSource(RegistryFileTypeName);
}

}  // namespace nimbrel
