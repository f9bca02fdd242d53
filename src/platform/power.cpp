#include "platform/power.h"

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace nimbrel::platform {

namespace {
thread_local uint32_t tState = es::Continuous;
}  // namespace

uint32_t SetThreadExecutionState(uint32_t flags) {
  const uint32_t previous = tState;
  if ((flags & es::Continuous) != 0) tState = flags;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", flags);
  const size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  try {
    appendRunLog("power.log", {"SetThreadExecutionState", text, std::to_string(thread)});
  } catch (const std::exception&) {
    // A machine without a run folder records nothing; the request itself still stands.
  }
  return previous;
}

uint32_t threadExecutionState() { return tState; }

}  // namespace nimbrel::platform
