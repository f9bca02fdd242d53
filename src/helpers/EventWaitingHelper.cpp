/*
 * Keeps the running event waits in one process-wide table, which owns them, and gives callers a
 * number for each. Registering files a new wait under the next number; unregistering takes it out
 * and destroys it. A mutex guards the table alone.
 */
#include "helpers/EventWaitingHelper.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/ipc/named_objects.h"

namespace nimbrel {

namespace {

struct WaitTable {
  std::mutex mutex;
  // Starts at 1, as 0 is the answer for a failed registration.
  TWaitHandle next = 1;
  std::map<TWaitHandle, std::unique_ptr<platform::EventWait>> waits;
};

WaitTable& table() {
  static WaitTable t;
  return t;
}

}  // namespace

TWaitHandle RegisterWaitOnNamedEvent(std::string_view name, bool executeOnlyOnce, void* context,
                                     TNamedEventCallback callback) {
  auto wait = platform::EventWait::registerOn(
      name, executeOnlyOnce,
      [context, callback = std::move(callback)](bool timedOut) { callback(context, timedOut); });
  if (!wait) return 0;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  TWaitHandle handle = t.next++;
  t.waits.emplace(handle, std::move(wait));
  return handle;
}

bool UnregisterWaitOnNamedEvent(TWaitHandle handle) {
  std::unique_ptr<platform::EventWait> wait;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.waits.find(handle);
    if (it == t.waits.end()) return false;
    // Moved out so that the thread is joined with the mutex released: a callback that is just
    // registering another wait needs it to finish.
    wait = std::move(it->second);
    t.waits.erase(it);
  }
  wait.reset();  // stops and joins the wait's thread, then closes the event
  return true;
}

bool PulseNamedEvent(std::string_view name) { return platform::PulseNamedEvent(name); }

}  // namespace nimbrel
