// Named objects shared by every process that opens the same machine: events, the
// single-instance semaphore and mutexes. They live as files in <machine>/run/objects and are held
// through flock(2), so a process that ends — or crashes — releases everything it held.
//
//   <name>.h      held with a shared lock by every open handle: the object exists while any
//                 process holds it
//   <name>.lock   serialises creation, opening and the existence probe
//   <name>.state  an event's state (signalled flag and a wake-up generation)
//   <name>.own    a mutex's or semaphore's ownership lock
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nimbrel::platform {

//! The folder of the current machine's named objects.
std::filesystem::path namedObjectsFolder();

//! True when some process holds an object of that name open. Asking creates no object, file or
//! folder for a name nobody holds.
bool namedObjectExists(std::string_view name);

enum class WaitResult { Signalled, TimedOut, Failed };

//! A named manual-reset event. Every process that opens the same name shares its state.
class NamedEvent {
 public:
  //! Opens the event, creating it with initialState when no process holds it. nullptr when the
  //! objects folder cannot be used. created tells whether this call made the event.
  static std::unique_ptr<NamedEvent> openOrCreate(std::string_view name, bool initialState,
                                                  bool* created = nullptr);
  //! Opens the event only when it exists.
  static std::unique_ptr<NamedEvent> openExisting(std::string_view name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  const std::string& name() const { return name_; }
  bool set();
  bool reset();
  //! Wakes every current waiter and leaves the event reset.
  bool pulse();
  bool isSignalled() const;
  //! Waits until the event is signalled or pulsed; timeout nullopt waits without limit.
  WaitResult wait(std::optional<std::chrono::milliseconds> timeout) const;

  //! Waits for a change from the state generation seen, or for stop (see EventWait).
  WaitResult waitForChange(uint64_t sinceGeneration, int stopFd,
                           std::optional<std::chrono::milliseconds> timeout) const;
  //! The wake-up generation: it grows on every set and pulse.
  uint64_t generation() const;

 private:
  NamedEvent(std::string name, std::filesystem::path base, int holdFd, int stateFd);
  bool writeState(bool signalled, bool bumpGeneration);

  std::string name_;
  std::filesystem::path base_;
  int holdFd_ = -1;
  int stateFd_ = -1;
};

//! A wait registered on a named event: calls back on a thread of its own each time the event is
//! set or pulsed (once only when executeOnlyOnce), until it is destroyed.
class EventWait {
 public:
  using Callback = std::function<void(bool timedOut)>;

  static std::unique_ptr<EventWait> registerOn(std::string_view name, bool executeOnlyOnce,
                                               Callback callback);
  ~EventWait();
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  NamedEvent& event() { return *event_; }

 private:
  EventWait(std::unique_ptr<NamedEvent> event, bool once, Callback callback, int stopFd);
  void run(uint64_t seen, bool fire);

  std::unique_ptr<NamedEvent> event_;
  bool once_;
  Callback callback_;
  int stopFd_ = -1;
  std::thread thread_;
};

//! Opens an existing event, pulses it and closes it; false when no process holds the event.
bool PulseNamedEvent(std::string_view name);

//! The single-instance semaphore: the first holder stores a value (its window handle) that
//! later processes read.
class InstanceSemaphore {
 public:
  struct Result {
    bool alreadyRunning = false;
    uint64_t ownerValue = 0;                  // the first instance's value when alreadyRunning
    std::unique_ptr<InstanceSemaphore> held;  // set when this process now owns the semaphore
  };
  //! Takes the semaphore with value, or reports the process that holds it. A value of 0 cannot
  //! be stored: the result is then "not running" without a semaphore being held.
  static Result acquire(std::string_view name, uint64_t value);

  ~InstanceSemaphore();
  InstanceSemaphore(const InstanceSemaphore&) = delete;
  InstanceSemaphore& operator=(const InstanceSemaphore&) = delete;

 private:
  explicit InstanceSemaphore(int fd) : fd_(fd) {}
  int fd_ = -1;
};

//! A named mutex shared between processes (and between threads that open it separately).
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> openOrCreate(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  //! Takes ownership, waiting at most timeout (nullopt: without limit).
  bool lock(std::optional<std::chrono::milliseconds> timeout);
  void unlock();
  bool owned() const { return owned_; }

 private:
  NamedMutex(int holdFd, int ownFd) : holdFd_(holdFd), ownFd_(ownFd) {}
  int holdFd_ = -1;
  int ownFd_ = -1;
  bool owned_ = false;
};

}  // namespace nimbrel::platform
