/*
 * Wraps named events as flags and keeps them in one table for the process. The free functions go
 * through CancelEvents() to that table, whose Lookup makes an event object the first time a name
 * is asked for; reads, writes and waits then work on that object. The lock covers making and
 * dropping the table, not the use of an event. TPolledCancelFlag sits on top and spares repeated
 * reads.
 */
#include "tools/common/CancelEventHandler.h"

#include <mutex>

#include "platform/winpath.h"

namespace nimbrel {

TtalvoEvent::TtalvoEvent(bool /*manualReset: named events are manual-reset*/, bool initialState,
                         std::string_view name) {
  // An existing event keeps its state, since initialState counts only for openOrCreate. If another
  // process creates the event between the two calls, the handle still works and lastError_ is
  // ERROR_ALREADY_EXISTS.
  handle_ = platform::NamedEvent::openExisting(name);
  lastError_ = handle_ ? 0 : platform::win32::ERROR_FILE_NOT_FOUND;
  if (!handle_) {
    bool created = false;
    handle_ = platform::NamedEvent::openOrCreate(name, initialState, &created);
    lastError_ = handle_ ? (created ? 0 : platform::win32::ERROR_ALREADY_EXISTS)
                         : platform::win32::ERROR_ACCESS_DENIED;
  }
}

TWaitResult TtalvoEvent::WaitFor(std::optional<uint32_t> timeoutMs) {
  if (!handle_) {
    lastError_ = 6;  // ERROR_INVALID_HANDLE
    return TWaitResult::wrError;
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (timeoutMs) timeout = std::chrono::milliseconds(*timeoutMs);
  switch (handle_->wait(timeout)) {
    case platform::WaitResult::Signalled:
      return TWaitResult::wrSignaled;
    case platform::WaitResult::TimedOut:
      return TWaitResult::wrTimeout;
    case platform::WaitResult::Failed:
      break;
  }
  lastError_ = platform::win32::ERROR_GEN_FAILURE;
  return TWaitResult::wrError;
}

void TtalvoEvent::SetEvent() {
  if (handle_) handle_->set();
}

void TtalvoEvent::ResetEvent() {
  if (handle_) handle_->reset();
}

bool TtalvoEvent::IsSet() const { return handle_ && handle_->isSignalled(); }

TtalvoEvent& TtalvoCancelEventClass::Lookup(std::string_view name, bool initialState) {
  auto it = events_.find(std::string(name));
  if (it == events_.end()) {
    it = events_.emplace(std::string(name), nullptr).first;
  }
  // The entry goes in empty first, so if the constructor throws, the next call finds the null
  // entry and tries again.
  if (!it->second) it->second = std::make_unique<TtalvoEvent>(true, initialState, name);
  return *it->second;
}

bool TtalvoCancelEventClass::GetCancelled(std::string_view name, bool initialState) {
  return Lookup(name, initialState).IsSet();
}

void TtalvoCancelEventClass::SetCancelled(std::string_view name, bool value, bool initialState) {
  auto& event = Lookup(name, initialState);
  if (value) {
    event.SetEvent();
  } else {
    event.ResetEvent();
  }
}

// The initial state is true, so waiting for a name nobody has created returns at once instead of
// hanging.
void TtalvoCancelEventClass::WaitForEventEnd(std::string_view name) {
  Lookup(name, true).WaitFor(std::nullopt);
}

void TtalvoCancelEventClass::WaitForEventEnd(std::string_view name, uint32_t timeoutMs) {
  Lookup(name, true).WaitFor(timeoutMs);
}

namespace {
std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<TtalvoCancelEventClass>& tableSlot() {
  static std::unique_ptr<TtalvoCancelEventClass> table;
  return table;
}
}  // namespace

TtalvoCancelEventClass& CancelEvents() {
  std::lock_guard lock(tableMutex());
  auto& slot = tableSlot();
  if (!slot) slot = std::make_unique<TtalvoCancelEventClass>();
  return *slot;
}

bool GetCancelled(std::string_view name, bool initialState) {
  return CancelEvents().GetCancelled(name, initialState);
}

void SetCancelled(std::string_view name, bool value) { CancelEvents().SetCancelled(name, value); }

void ResetCancelEvents() {
  std::lock_guard lock(tableMutex());
  tableSlot().reset();
}

bool TPolledCancelFlag::Get() {
  const auto now = std::chrono::steady_clock::now();
  // With an interval of 10 ms, a reading at 0 ms answers a call at 9 ms from set_; a call at 10 ms
  // reads the event again.
  if (!readAt_ || now - *readAt_ >= interval_) {
    set_ = GetCancelled(name_);
    readAt_ = now;
  }
  return set_;
}

void TPolledCancelFlag::Set(bool value) {
  SetCancelled(name_, value);
  set_ = value;
  readAt_ = std::chrono::steady_clock::now();
}

}  // namespace nimbrel
