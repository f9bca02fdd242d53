/*
 * Applies to the machine folder what a restart of Windows would change. restartMachine() first
 * works through the queued renames and deletes, then drops volatile keys hive by hive, flushes the
 * registry and at last empties the process list. The helpers above it decode the queue, carry out
 * one entry and walk a hive.
 */
#include "platform/restart.h"

#include <functional>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingValue = "PendingFileRenameOperations";

// The entries of the value: NUL-terminated UTF-16 texts where an empty target is an empty
// entry (so the list is read in pairs, not up to the first empty text).
std::vector<std::string> pendingEntries(const RegValue& value) {
  std::vector<std::string> entries;
  const std::string& data = value.data;
  size_t start = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] != '\0' || data[i + 1] != '\0') continue;
    entries.push_back(
        utf16leToUtf8(reinterpret_cast<const uint8_t*>(data.data()) + start, i - start));
    start = i + 2;
  }
  // The list ends with one more NUL: an empty entry that stands for no pair.
  if (entries.size() % 2 == 1 && entries.back().empty()) entries.pop_back();
  return entries;
}

std::string stripDevicePrefix(std::string path) {
  if (path.rfind("\\??\\", 0) == 0) path.erase(0, 4);
  return path;
}

bool carryOut(const std::string& source, std::string target) {
  if (target.empty()) {
    const uint32_t attributes = fileAttributes(source);
    if (attributes == fileattr::Invalid) return false;
    if ((attributes & fileattr::Directory) != 0 && (attributes & fileattr::ReparsePoint) == 0)
      return !removeDirectory(source);
    return !deleteFile(source);
  }
  uint32_t flags = 0;
  if (!target.empty() && target.front() == '!') {
    target.erase(0, 1);
    flags = movefile::ReplaceExisting;
  }
  return !moveFile(source, stripDevicePrefix(target), flags);
}

// Drops the volatile keys below path of a store, depth first; returns how many went.
size_t dropVolatile(RegistryStore& store, const std::string& path) {
  if (!path.empty() && store.isVolatile(path)) {
    // Children are listed in full before a key goes, and deleted before their parent.
    std::function<void(const std::string&)> removeTree = [&](const std::string& key) {
      std::vector<std::string> children;
      store.subKeyNames(key, children);
      for (const auto& child : children) removeTree(key + "\\" + child);
      store.deleteKey(key);
    };
    removeTree(path);
    // A volatile key counts as one, whatever lay below it.
    return 1;
  }
  size_t dropped = 0;
  std::vector<std::string> children;
  store.subKeyNames(path, children);
  for (const auto& child : children)
    dropped += dropVolatile(store, path.empty() ? child : path + "\\" + child);
  return dropped;
}

}  // namespace

RestartReport restartMachine() {
  RestartReport report;
  {
    RegKeyHandle key;
    if (regOpenKey(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                   keyaccess::Read | keyaccess::SetValue | keyaccess::Wow64_64Key,
                   key.put()) == 0) {
      RegValue value;
      if (regQueryValue(key.get(), kPendingValue, value) == 0) {
        const std::vector<std::string> entries = pendingEntries(value);
        for (size_t i = 0; i + 1 < entries.size(); i += 2) {
          const std::string source = stripDevicePrefix(entries[i]);
          (carryOut(source, entries[i + 1]) ? report.carriedOut : report.failed).push_back(source);
        }
        // Removed even when entries failed, so a later restart does not repeat them.
        regDeleteValue(key.get(), kPendingValue);
      }
    }
  }
  auto registry = MachineRegistry::current();
  for (HiveId hive :
       {HiveId::Software, HiveId::System, HiveId::User, HiveId::UserClasses, HiveId::DefaultUser}) {
    if (auto store = registry->store(hive)) report.volatileKeysDropped += dropVolatile(*store, "");
  }
  // Flushed after the queue and the volatile keys, so that both changes are in what is written.
  registry->flush();
  Machine::current()->update([](MachineState& state) { state.processes.clear(); });
  return report;
}

}  // namespace nimbrel::platform
