// The main loop: the one message queue of the process, owned by the main thread.
//
// Other threads hand work to the main thread through it: post() queues a message for a target
// (a window-like receiver registered with registerTarget) or a closure and returns at once;
// send() runs a closure on the main thread and waits for it (called on the main thread it runs at
// once). The main thread drains the queue with processPending() (as a message pump does) or
// runUntilQuit(). Timers deliver WM_TIMER-like messages to a target, or call a closure, while
// the main thread pumps; they fire only after the queue is empty, at most once per pump.
//
// A quit request (postQuit) ends runUntilQuit() with its exit code. processPending() stops at a
// quit request and leaves it in force, so an outer loop sees it too.
//
// A GUI event loop can drive this loop instead of runUntilQuit(): setWakeHandler installs a
// callback that is called (from any thread) whenever new work arrives, and nextTimerDue() tells
// when the next timer wants to fire; the GUI then calls processPending() on the main thread.
//
// Every function may be called from any thread. Message handlers, posted closures and timers
// run on the main thread only, inside processPending(); no lock is held while they run, so they
// may post, send (runs at once), set timers and pump recursively.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace nimbrel::platform {

//! A receiver of messages (the role of a window handle). 0 is no target.
using TargetId = uint64_t;

//! Message numbers the loop itself sends.
namespace msg {
constexpr uint32_t Null = 0x0000;   //!< WM_NULL
constexpr uint32_t Timer = 0x0113;  //!< WM_TIMER: wParam is the timer id
constexpr uint32_t User = 0x0400;   //!< WM_USER: the first number free for the program
}  // namespace msg

//! One posted message.
struct Message {
  TargetId target = 0;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

using MessageHandler = std::function<void(const Message&)>;

class MainLoop {
 public:
  //! The loop of this process.
  static MainLoop& instance();

  //! True on the thread that owns the loop: the thread that loaded the program, unless
  //! bindToCurrentThread moved it.
  bool isMainThread() const;
  //! Makes the calling thread the loop's owner (for a program whose GUI runs elsewhere).
  void bindToCurrentThread();

  //! Registers a receiver; its handler runs on the main thread for each message posted to it.
  TargetId registerTarget(MessageHandler handler);
  //! Removes a receiver and its timers; messages still queued for it are dropped. A handler
  //! running at that moment finishes.
  void unregisterTarget(TargetId target);
  bool isTarget(TargetId target) const;

  //! PostMessage: queues a message for a registered target; false for an unknown target.
  bool post(TargetId target, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
  //! Queues a closure to run on the main thread.
  void post(std::function<void()> fn);

  //! Synchronize: runs fn on the main thread and waits until it has run. On the main thread it
  //! runs at once. An exception thrown by fn is rethrown to the caller. The caller blocks until
  //! the main thread pumps: a main thread that waits for the calling thread without pumping
  //! deadlocks, as with any Synchronize.
  void send(const std::function<void()>& fn);

  //! Application.ProcessMessages: on the main thread, runs queued messages and closures (also
  //! those queued while it runs) until the queue is empty; then, unless a quit request is in
  //! force (it is taken, like WM_QUIT, only behind the queued work), the timers that are due. With
  //! a target, only that target's messages are taken (closures and sends still run). Returns false
  //! when a quit request is in force. Does nothing (and returns true unless a quit is pending) when
  //! called on another thread.
  bool processPending(TargetId onlyTarget = 0);

  //! Blocks the main thread until work arrives (a message, a closure, a due timer, wake()) or
  //! the timeout passes; true when there is work. Called by pumping waits.
  bool waitForWork(std::chrono::milliseconds timeout);
  //! Wakes a waitForWork or runUntilQuit (and calls the wake handler).
  void wake();

  //! Posts a quit request (PostQuitMessage).
  void postQuit(int exitCode = 0);
  //! True while a quit request is in force.
  bool quitRequested() const;
  //! Runs the loop on the main thread until a quit request; clears the request and returns its
  //! exit code. Exceptions of handlers go to the exception handler and the loop goes on.
  int runUntilQuit();

  //! SetTimer for a target: every interval the target gets msg::Timer with wParam = id. Setting
  //! an id again replaces the timer. False for an unknown target.
  bool setTimer(TargetId target, uintptr_t id, std::chrono::milliseconds interval);
  //! SetTimer without a target: calls fn every interval; returns the new timer's id (never 0).
  uintptr_t setTimer(std::chrono::milliseconds interval, std::function<void()> fn);
  //! KillTimer (target 0 for closure timers); false when no such timer runs.
  bool killTimer(TargetId target, uintptr_t id);

  //! Time until the next timer is due (zero when one is due), nullopt without timers.
  std::optional<std::chrono::milliseconds> nextTimerDue() const;
  //! Number of queued messages and closures.
  size_t pendingCount() const;

  //! Called from any thread when work arrives (for a GUI loop that drives this one).
  void setWakeHandler(std::function<void()> handler);
  //! Receives exceptions thrown by posted messages, closures and timers (on the main thread).
  //! Without one the text goes to stderr.
  void setExceptionHandler(std::function<void(std::exception_ptr)> handler);

  //! Drops every queued message, timer and target and any quit request (for tests); pending
  //! sends fail with an exception in their threads.
  void reset();

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop();

 private:
  MainLoop();

  using Clock = std::chrono::steady_clock;
  struct SendState;
  struct Item {
    Message message;                  // used when fn and send are empty
    std::function<void()> fn;         // a posted closure
    std::shared_ptr<SendState> send;  // a send-and-wait
  };
  struct Timer {
    std::chrono::milliseconds interval{0};
    Clock::time_point due;
    std::function<void()> fn;  // closure timers only
    uint64_t generation = 0;   // changes when the timer is replaced
  };

  void notify();
  void runItem(Item& item);
  void fireDueTimers(TargetId onlyTarget);
  void report(std::exception_ptr error);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id owner_;
  std::deque<Item> queue_;
  std::map<TargetId, std::shared_ptr<MessageHandler>> targets_;
  std::map<std::pair<TargetId, uintptr_t>, Timer> timers_;
  TargetId nextTarget_ = 1;
  uintptr_t nextTimerId_ = 1;
  uint64_t timerGeneration_ = 0;
  bool quit_ = false;
  int exitCode_ = 0;
  bool woken_ = false;
  std::shared_ptr<std::function<void()>> wakeHandler_;
  std::shared_ptr<std::function<void(std::exception_ptr)>> exceptionHandler_;
};

//! MainLoop::instance().
inline MainLoop& mainLoop() { return MainLoop::instance(); }

}  // namespace nimbrel::platform
