/*
 * Keeps one process-wide copy of the settings behind a mutex, so setters and readers on different
 * threads exchange whole copies, and builds the service address from such a copy.
 */
#include "tools/startup/talvoFileInfoSettings.h"

#include <mutex>
#include <utility>

namespace nimbrel {

namespace {

struct SettingsStore {
  std::mutex mutex;
  TFileInfoServiceSettings settings;
};

SettingsStore& store() {
  static SettingsStore s;
  return s;
}

}  // namespace

void SetFileInfoServiceSettings(TFileInfoServiceSettings settings) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.settings = std::move(settings);
}

TFileInfoServiceSettings FileInfoServiceSettings() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

std::string FileInfoServiceURL(const TFileInfoServiceSettings& settings) {
  std::string host = settings.Host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  // A host made up only of slashes is empty by now and gives no address.
  if (host.empty()) return {};
  if (host.find("://") == std::string::npos) host = "http://" + host;
  return host + std::string(kFileInfoServicePath);
}

}  // namespace nimbrel
