// Named cancel flags: long operations are stopped from outside by setting a flag known by name,
// and a tool marks that it runs by one. Each flag is a named manual-reset event of the machine
// (platform/ipc/named_objects.h), so every process that opens the same machine and name shares
// it. Names compare without regard to case.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/named_objects.h"
#include "platform/text.h"

namespace nimbrel {

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

//! One named event: opened when it exists, else created with the given state.
class TtalvoEvent {
 public:
  TtalvoEvent(bool manualReset, bool initialState, std::string_view name);
  TtalvoEvent(const TtalvoEvent&) = delete;
  TtalvoEvent& operator=(const TtalvoEvent&) = delete;

  //! Waits at most timeout milliseconds (nullopt: without limit).
  TWaitResult WaitFor(std::optional<uint32_t> timeoutMs);
  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  //! True when the event could be opened or created.
  bool HasHandle() const { return handle_ != nullptr; }
  //! The Win32 error of the last open, create or failed wait (0 when none).
  uint32_t LastError() const { return lastError_; }

 private:
  std::unique_ptr<platform::NamedEvent> handle_;
  uint32_t lastError_ = 0;
};

//! The table of flags, one event per name (created on first use, kept until the table goes).
class TtalvoCancelEventClass {
 public:
  TtalvoCancelEventClass() = default;

  //! True when the flag's event is set. A flag met for the first time is created with
  //! initialState (set by default: code that stops a loop by a flag clears it before the loop).
  bool GetCancelled(std::string_view name, bool initialState = true);
  void SetCancelled(std::string_view name, bool value, bool initialState = true);
  //! The flag's event, for a loop that asks it often: held for the loop only (the table may be
  //! dropped when the machine changes).
  TtalvoEvent& Event(std::string_view name, bool initialState = true) {
    return Lookup(name, initialState);
  }
  //! Waits until the flag is set; the outcome is not reported.
  void WaitForEventEnd(std::string_view name);
  void WaitForEventEnd(std::string_view name, uint32_t timeoutMs);

 private:
  TtalvoEvent& Lookup(std::string_view name, bool initialState);

  std::map<std::string, std::unique_ptr<TtalvoEvent>, platform::INameLess> events_;
};

//! The process-wide table, created on first use.
TtalvoCancelEventClass& CancelEvents();
//! Process-wide flag routines. The second argument of GetCancelled is the state a flag that
//! nobody has created yet starts with; callers that stop loops pass true.
bool GetCancelled(std::string_view name, bool initialState = true);
void SetCancelled(std::string_view name, bool value);
//! A named flag for loops that ask for it at every step (a file search asks for every file):
//! setting it writes the named flag at once; reading it reads the named flag again only when
//! the interval has passed since the last reading, so another process's cancel arrives within
//! that time.
class TPolledCancelFlag {
 public:
  explicit TPolledCancelFlag(std::string name,
                             std::chrono::milliseconds interval = std::chrono::milliseconds(10))
      : name_(std::move(name)), interval_(interval) {}
  bool Get();
  void Set(bool value);
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::chrono::milliseconds interval_;
  bool set_ = false;
  std::optional<std::chrono::steady_clock::time_point> readAt_;
};

//! Drops the process-wide table (its events close); the next call starts a new one. Used when
//! the current machine changes.
void ResetCancelEvents();

}  // namespace nimbrel
