/*
 * Decides by a named semaphore whether this process is the first instance. The first one keeps the
 * semaphore in a static list; a later one learns the owner's window handle and posts it a message
 * chosen by the window's state.
 */
#include "helpers/talvoMutexTools.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc/named_objects.h"
#include "platform/ipc/window_link.h"

namespace nimbrel {

namespace {

// The semaphores this process owns stay held until the process ends; the handle of one is its
// address.
uintptr_t keepForLife(std::unique_ptr<platform::InstanceSemaphore> held) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<platform::InstanceSemaphore>> kept;
  std::lock_guard lock(mutex);
  // Taken before the move, which empties held. A growing vector moves only the pointers, so the
  // address stays valid as a handle.
  const auto handle = reinterpret_cast<uintptr_t>(held.get());
  kept.push_back(std::move(held));
  return handle;
}

}  // namespace

bool IsAnotherInstanceRunning(uint64_t windowHandle, std::string_view name, bool bringToFront) {
  uintptr_t semaphore = 0;
  return IsAnotherInstanceRunning(windowHandle, name, bringToFront, semaphore);
}

bool IsAnotherInstanceRunning(uint64_t windowHandle, std::string_view name, bool bringToFront,
                              uintptr_t& semaphore) {
  semaphore = 0;
  auto result = platform::InstanceSemaphore::acquire(name, windowHandle);
  if (!result.alreadyRunning) {
    if (result.held) semaphore = keepForLife(std::move(result.held));
    return false;
  }
  if (result.ownerValue > 0 && bringToFront) {
    uint64_t owner = result.ownerValue;
    auto state = platform::remoteWindowState(owner);
    // Minimised is tested first because Windows also counts a minimised window as visible. An
    // unknown state ends in the last branch.
    if (state && state->minimized) {
      platform::postToRemoteWindow(owner, platform::msg::SysCommand, platform::msg::ScRestore, 0);
    } else if (state && state->visible) {
      platform::postToRemoteWindow(owner, platform::msg::BringToFront, 0, 0);
    } else {
      platform::postToRemoteWindow(owner, WM_NBL_ANOTHER_INSTANCE, 0, 0);
    }
  }
  return true;
}

}  // namespace nimbrel
