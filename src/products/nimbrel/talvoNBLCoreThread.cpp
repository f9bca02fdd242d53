#include "products/nimbrel/talvoNBLCoreThread.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include "platform/main_loop.h"

namespace nimbrel {

namespace {

// A target that receives no messages: pumping for it runs only the queue's closures and
// synchronized calls, never a window message that could re-enter a half-ended owner.
constexpr platform::TargetId kSendsOnly = std::numeric_limits<platform::TargetId>::max();

}  // namespace

std::optional<int64_t> NBLMessageType(const TNBLMessage& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("type");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return it->get<int64_t>();
}

bool IsNBLEndMessage(const TNBLMessage& message) { return NBLMessageType(message) == 0; }

TNBLCoreThread::~TNBLCoreThread() {
  // A derived destructor has already waited; a thread still running here would run Execute on
  // a half-destroyed object.
  if (thread_.joinable()) std::abort();
}

void TNBLCoreThread::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void TNBLCoreThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    fatal_ = e.what();
  } catch (...) {
    std::lock_guard lock(mutex_);
    fatal_ = "unknown exception";
  }
  finished_.store(true);
  // A main thread waiting in WaitFor learns of the end at once.
  platform::mainLoop().wake();
}

void TNBLCoreThread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_.store(true);
  }
  wake_.notify_all();
}

void TNBLCoreThread::WaitFor() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;  // never join oneself
  auto& loop = platform::mainLoop();
  if (loop.isMainThread()) {
    while (!finished_.load()) {
      loop.processPending(kSendsOnly);
      if (finished_.load()) break;
      if (loop.pendingCount() > 0) {
        // Only window messages are queued; they wait for the real message loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        loop.waitForWork(std::chrono::milliseconds(20));
      }
    }
  }
  thread_.join();
}

void TNBLCoreThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

std::string TNBLCoreThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

bool TNBLCoreThread::Synchronize(const std::function<void()>& fn) {
  if (Terminated()) return false;
  bool ran = false;
  platform::mainLoop().send([&] {
    if (Terminated()) return;
    ran = true;
    fn();
  });
  return ran;
}

void TNBLCoreThread::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return terminated_.load(); });
}

}  // namespace nimbrel
