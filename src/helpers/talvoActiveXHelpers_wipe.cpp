/*
 * Answers two feature questions from replaceable functions or the registry, and deletes folder
 * trees through a guard. Both tests hold the mutex during the whole lookup, so a replacement
 * function must not call them or SetPyrelockRegistry: the mutex isn't recursive. The deletion uses
 * none of this state.
 */
#include "helpers/talvoActiveXHelpers_wipe.h"

#include <mutex>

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

}  // namespace

void SetPyrelockRegistry(TPyrelockRegistry r) {
  std::lock_guard lock(registryMutex());
  registry() = std::move(r);
}

bool IsPyrelockEnabled() {
  std::lock_guard lock(registryMutex());
  // A replacement that returns nullopt means disabled; the real registry is read only when no
  // function is set. The two functions are independent, so one may be replaced alone.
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
  // A missing path and a plain file both give false, with nothing deleted.
  uint32_t attributes = platform::fileAttributes(folder);
  if (attributes == platform::fileattr::Invalid ||
      (attributes & platform::fileattr::Directory) == 0) {
    return false;
  }
  // Tested before the tree removal, so a link is never used as the root of a guard.
  if ((attributes & platform::fileattr::ReparsePoint) != 0) {
    // A link to a folder goes as a link, from the folder it is in.
    return !platform::TreeGuard(platform::winParentPath(folder)).removeDirectory(folder);
  }
  // Everything below the folder through the guard rooted at it (docs/machine.md).
  return !platform::TreeGuard(folder).removeTree(folder);
}

}  // namespace nimbrel
