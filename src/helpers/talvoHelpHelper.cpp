/*
 * Chooses between the web help page and an installed local help handler, using three registry
 * flags and a connectivity check. One static state holds the flags, the two hooks and the offline
 * mark, and its mutex guards every access. CallHelp loads the flags on the first request, copies
 * what it needs under the lock, then runs the check and the handler without it.
 */
#include "helpers/talvoHelpHelper.h"

#include <mutex>
#include <utility>

#include "helpers/talvoInternetTools.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "platform/registry/tregistry.h"

namespace nimbrel {

namespace {

constexpr const char* kHelpSettingsKey =
    "software\\talvo\\Installed Products\\{55FD1D5A-7AEF-4DA3-8FAF-A71B2A52FFC7}";

struct HelpState {
  std::mutex mutex;
  bool read = false;
  bool uwh = false;
  bool ulh = false;
  bool uloh = false;
  bool offline = false;
  std::function<void(int)> localHelp;
  std::function<bool()> onlineCheck;
};

HelpState& state() {
  static HelpState s;
  return s;
}

// The type test comes before ReadInteger, so a value stored as text counts as false. An exception
// counts as false too, which lets the remaining flags still be read.
bool ReadFlag(platform::TRegistry& registry, const char* name) {
  try {
    return registry.ValueExists(name) &&
           registry.GetDataType(name) == platform::TRegDataType::rdInteger &&
           registry.ReadInteger(name) == 1;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TtalvoHelpHelper::SetHelpPropVars() {
  bool uwh = false, ulh = false, uloh = false;
  platform::TRegistry registry(platform::keyaccess::Read);
  registry.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (registry.OpenKeyReadOnly(kHelpSettingsKey)) {
    uwh = ReadFlag(registry, "uwh");
    ulh = ReadFlag(registry, "ulh");
    uloh = ReadFlag(registry, "uloh");
    registry.CloseKey();
  }
  // The registry work is finished before the lock is taken. The flags and the read mark then
  // change together, so CallHelp copies a consistent set.
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.uwh = uwh;
  s.ulh = ulh;
  s.uloh = uloh;
  s.read = true;
}

void TtalvoHelpHelper::CallHelp(int helpId) {
  auto& s = state();
  bool read;
  {
    std::lock_guard lock(s.mutex);
    read = s.read;
  }
  // SetHelpPropVars takes the same non-recursive mutex, so the block above has to release it
  // first.
  if (!read) SetHelpPropVars();
  std::function<bool()> check;
  std::function<void(int)> localHelp;
  bool uwh, ulh, uloh;
  {
    std::lock_guard lock(s.mutex);
    check = s.onlineCheck;
    localHelp = s.localHelp;
    uwh = s.uwh;
    ulh = s.ulh;
    uloh = s.uloh;
  }
  bool online = check ? check() : IsInternetReachable(1500, true);
  if (!online) {
    // The mark stays set after a later successful check; only Reset clears it.
    std::lock_guard lock(s.mutex);
    s.offline = true;
  }
  // With uwh and ulh set, an offline request goes to local help. With uwh alone the web page is
  // opened even when offline.
  if (uwh && (online || (!ulh && !uloh))) {
    TtalvoVisitWebsiteHelper::VisitWebSite(kHelpPageID);
    return;
  }
  if ((ulh || uloh) && localHelp) localHelp(helpId);
}

bool TtalvoHelpHelper::UseWebHelp() {
  std::lock_guard lock(state().mutex);
  return state().uwh;
}
bool TtalvoHelpHelper::UseLocalHelp() {
  std::lock_guard lock(state().mutex);
  return state().ulh;
}
bool TtalvoHelpHelper::UseLocalHelpOnline() {
  std::lock_guard lock(state().mutex);
  return state().uloh;
}
bool TtalvoHelpHelper::OfflineHelp() {
  std::lock_guard lock(state().mutex);
  return state().offline;
}

void TtalvoHelpHelper::SetLocalHelpHandler(std::function<void(int)> handler) {
  std::lock_guard lock(state().mutex);
  state().localHelp = std::move(handler);
}

void TtalvoHelpHelper::SetOnlineCheck(std::function<bool()> check) {
  std::lock_guard lock(state().mutex);
  state().onlineCheck = std::move(check);
}

void TtalvoHelpHelper::Reset() {
  // Both hooks survive a reset; only the flags, the read mark and the offline mark go back to
  // false.
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.read = false;
  s.uwh = s.ulh = s.uloh = false;
  s.offline = false;
}

}  // namespace nimbrel
