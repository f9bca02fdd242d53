// The base of the core's worker threads. Such a thread never does the core's work itself: it
// takes messages from a blocking queue and has each carried out on the main thread
// (Synchronize, over the main loop's send) while it waits.
//
// The object owns its thread. WaitFor on the main thread keeps running the main loop's
// synchronized calls and posted closures (no window messages) while it waits, so a thread that is
// inside a Synchronize can reach its end. Once Terminate was called, no further synchronized call
// reaches the main thread: the request to terminate is tested on the main thread right before
// each call runs, so an owner that terminates a thread and then waits for it is never called
// back by it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "helpers/NBLDefinitions.h"

namespace nimbrel {

//! The integer "type" of a queue message; nullopt when the message is no object or its type is
//! no integer number.
std::optional<int64_t> NBLMessageType(const TNBLMessage& message);
//! True for a message whose type is 0: it ends the thread that takes it.
bool IsNBLEndMessage(const TNBLMessage& message);

class TNBLCoreThread {
 public:
  TNBLCoreThread(const TNBLCoreThread&) = delete;
  TNBLCoreThread& operator=(const TNBLCoreThread&) = delete;
  //! A derived class calls TerminateAndWait in its own destructor; this one only checks.
  virtual ~TNBLCoreThread();

  //! Starts the thread (once; later calls do nothing).
  void Start();
  //! Asks the thread to end after its current message; also wakes its pauses.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  //! True once Execute has returned.
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_; }
  //! Waits until the thread has ended and joins it. On the main thread the main loop's
  //! synchronized calls and closures keep running meanwhile. Does nothing for a thread never
  //! started.
  void WaitFor();
  //! Terminate, then WaitFor.
  void TerminateAndWait();
  //! The text of the exception that ended Execute; empty when none did.
  std::string FatalException() const;

 protected:
  TNBLCoreThread() = default;
  //! The thread's work.
  virtual void Execute() = 0;
  //! Runs fn on the main thread and waits for it. Skipped (false) when the thread is asked to
  //! terminate before fn runs. An exception of fn is raised again here.
  bool Synchronize(const std::function<void()>& fn);
  //! Pauses; ends early when the thread is asked to terminate.
  void Pause(std::chrono::milliseconds duration);

 private:
  void Run();

  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string fatal_;
};

}  // namespace nimbrel
