#include "helpers/talvoActiveXHelpers_wipe.h"

#include <mutex>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
TPyrelockRegistry& registry() {
  static TPyrelockRegistry r;
  return r;
}

bool deleteTree(const std::string& folder) {
  std::vector<platform::FindData> entries;
  (void)platform::findFiles(platform::joinWinPath(folder, "*"), entries);
  for (const auto& e : entries) {
    const std::string path = platform::joinWinPath(folder, e.name);
    const bool link = (e.attributes & platform::fileattr::ReparsePoint) != 0;
    if ((e.attributes & platform::fileattr::Directory) != 0 && !link) {
      if (!deleteTree(path)) return false;
    } else if (link && (e.attributes & platform::fileattr::Directory) != 0) {
      if (platform::removeDirectory(path)) return false;  // the link itself, not its target
    } else {
      (void)platform::setFileAttributes(path, platform::fileattr::Normal);
      if (platform::deleteFile(path)) return false;
    }
  }
  (void)platform::setFileAttributes(folder, platform::fileattr::Normal);
  return !platform::removeDirectory(folder);
}

}  // namespace

void SetPyrelockRegistry(TPyrelockRegistry r) {
  std::lock_guard lock(registryMutex());
  registry() = std::move(r);
}

bool IsPyrelockEnabled() {
  std::lock_guard lock(registryMutex());
  if (registry().enabled) return registry().enabled().value_or(false);
  return ReadRegistryBool("software\\talvo\\Pyrelock", "Enabled", HKEY_CURRENT_USER, false, false);
}

bool IsPyrelockShellExtRegistered() {
  std::lock_guard lock(registryMutex());
  const std::string key = "\\CLSID\\{D90EF6CF-32CB-476D-B57C-1A71E58E8301}";
  if (registry().classesKeyExists) return registry().classesKeyExists(key);
  return RegistryKeyExists(HKEY_CLASSES_ROOT, key, IsWindows64Bit());
}

bool ShellDeleteFolder(std::string_view path) {
  const std::string folder(path);
  uint32_t attributes = platform::fileAttributes(folder);
  if (attributes == platform::fileattr::Invalid ||
      (attributes & platform::fileattr::Directory) == 0) {
    return false;
  }
  if ((attributes & platform::fileattr::ReparsePoint) != 0) {
    return !platform::removeDirectory(folder);  // a link to a folder goes as a link
  }
  return deleteTree(folder);
}

}  // namespace nimbrel
