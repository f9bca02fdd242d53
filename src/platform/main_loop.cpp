#include "platform/main_loop.h"

#include <cstdio>
#include <future>
#include <stdexcept>
#include <vector>

namespace nimbrel::platform {

struct MainLoop::SendState {
  std::function<void()> fn;
  std::promise<void> done;
};

namespace {
// Builds the loop while the program loads, so that the loading (main) thread owns it.
[[maybe_unused]] const bool gLoopBuiltAtLoad = (MainLoop::instance(), true);
}  // namespace

MainLoop& MainLoop::instance() {
  static MainLoop loop;
  return loop;
}

MainLoop::MainLoop() : owner_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { reset(); }

bool MainLoop::isMainThread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void MainLoop::bindToCurrentThread() {
  std::lock_guard lock(mutex_);
  owner_ = std::this_thread::get_id();
}

TargetId MainLoop::registerTarget(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  TargetId id = nextTarget_++;
  targets_.emplace(id, std::make_shared<MessageHandler>(std::move(handler)));
  return id;
}

void MainLoop::unregisterTarget(TargetId target) {
  std::lock_guard lock(mutex_);
  targets_.erase(target);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->first.first == target) {
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!it->fn && !it->send && it->message.target == target) {
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

bool MainLoop::isTarget(TargetId target) const {
  std::lock_guard lock(mutex_);
  return targets_.count(target) != 0;
}

bool MainLoop::post(TargetId target, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  {
    std::lock_guard lock(mutex_);
    if (targets_.count(target) == 0) return false;
    Item item;
    item.message = Message{target, message, wParam, lParam};
    queue_.push_back(std::move(item));
  }
  notify();
  return true;
}

void MainLoop::post(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mutex_);
    Item item;
    item.fn = std::move(fn);
    queue_.push_back(std::move(item));
  }
  notify();
}

void MainLoop::send(const std::function<void()>& fn) {
  if (!fn) return;
  if (isMainThread()) {
    fn();
    return;
  }
  auto state = std::make_shared<SendState>();
  state->fn = fn;
  std::future<void> done = state->done.get_future();
  {
    std::lock_guard lock(mutex_);
    Item item;
    item.send = state;
    queue_.push_back(std::move(item));
  }
  notify();
  done.get();
}

void MainLoop::runItem(Item& item) {
  if (item.send) {
    try {
      item.send->fn();
      item.send->done.set_value();
    } catch (...) {
      item.send->done.set_exception(std::current_exception());
    }
    return;
  }
  try {
    if (item.fn) {
      item.fn();
      return;
    }
    std::shared_ptr<MessageHandler> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = targets_.find(item.message.target);
      if (it == targets_.end()) return;  // unregistered since it was posted
      handler = it->second;
    }
    if (*handler) (*handler)(item.message);
  } catch (...) {
    report(std::current_exception());
  }
}

bool MainLoop::processPending(TargetId onlyTarget) {
  if (!isMainThread()) return !quitRequested();
  bool quit = false;
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      auto it = queue_.begin();
      if (onlyTarget != 0) {
        while (it != queue_.end() && !it->fn && !it->send && it->message.target != onlyTarget) {
          ++it;
        }
      }
      if (it == queue_.end()) {
        // Like WM_QUIT, a quit request is taken only once the queue is empty.
        quit = quit_;
        break;
      }
      item = std::move(*it);
      queue_.erase(it);
    }
    runItem(item);
  }
  if (quit) return false;
  fireDueTimers(onlyTarget);
  return !quitRequested();
}

void MainLoop::fireDueTimers(TargetId onlyTarget) {
  struct Due {
    TargetId target;
    uintptr_t id;
    uint64_t generation;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [key, timer] : timers_) {
      if (timer.due > now) continue;
      if (onlyTarget != 0 && key.first != onlyTarget) continue;
      due.push_back(Due{key.first, key.second, timer.generation});
    }
  }
  for (const Due& d : due) {
    std::function<void()> fn;
    std::shared_ptr<MessageHandler> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find({d.target, d.id});
      // Killed or replaced by an earlier timer of this round.
      if (it == timers_.end() || it->second.generation != d.generation) continue;
      it->second.due = Clock::now() + it->second.interval;
      if (d.target == 0) {
        fn = it->second.fn;
      } else {
        auto target = targets_.find(d.target);
        if (target == targets_.end()) continue;
        handler = target->second;
      }
    }
    try {
      if (fn) {
        fn();
      } else if (handler && *handler) {
        (*handler)(Message{d.target, msg::Timer, d.id, 0});
      }
    } catch (...) {
      report(std::current_exception());
    }
  }
}

bool MainLoop::waitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!queue_.empty() || quit_ || woken_) {
      woken_ = false;
      return true;
    }
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (const auto& entry : timers_) {
      if (entry.second.due < next) next = entry.second.due;
    }
    if (next <= now) return true;
    if (now >= deadline) return false;
    cv_.wait_until(lock, next < deadline ? next : deadline);
  }
}

void MainLoop::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  notify();
}

void MainLoop::postQuit(int exitCode) {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    exitCode_ = exitCode;
  }
  notify();
}

bool MainLoop::quitRequested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

int MainLoop::runUntilQuit() {
  if (!isMainThread()) throw std::logic_error("MainLoop::runUntilQuit called off the main thread");
  for (;;) {
    processPending();
    {
      std::lock_guard lock(mutex_);
      if (quit_ && queue_.empty()) {
        quit_ = false;
        return exitCode_;
      }
    }
    waitForWork(std::chrono::hours(1));
  }
}

bool MainLoop::setTimer(TargetId target, uintptr_t id, std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mutex_);
    if (target == 0 || targets_.count(target) == 0) return false;
    Timer& timer = timers_[{target, id}];
    timer.interval = interval;
    timer.due = Clock::now() + interval;
    timer.fn = nullptr;
    timer.generation = ++timerGeneration_;
  }
  notify();
  return true;
}

uintptr_t MainLoop::setTimer(std::chrono::milliseconds interval, std::function<void()> fn) {
  uintptr_t id = 0;
  {
    std::lock_guard lock(mutex_);
    do {
      id = nextTimerId_++;
    } while (id == 0 || timers_.count({0, id}) != 0);
    Timer& timer = timers_[{0, id}];
    timer.interval = interval;
    timer.due = Clock::now() + interval;
    timer.fn = std::move(fn);
    timer.generation = ++timerGeneration_;
  }
  notify();
  return id;
}

bool MainLoop::killTimer(TargetId target, uintptr_t id) {
  std::lock_guard lock(mutex_);
  return timers_.erase({target, id}) != 0;
}

std::optional<std::chrono::milliseconds> MainLoop::nextTimerDue() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  auto first = Clock::time_point::max();
  for (const auto& entry : timers_) {
    if (entry.second.due < first) first = entry.second.due;
  }
  const auto now = Clock::now();
  if (first <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(first - now);
}

size_t MainLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MainLoop::setWakeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  wakeHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

void MainLoop::setExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(mutex_);
  exceptionHandler_ =
      handler ? std::make_shared<std::function<void(std::exception_ptr)>>(std::move(handler))
              : nullptr;
}

void MainLoop::reset() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    timers_.clear();
    targets_.clear();
    quit_ = false;
    exitCode_ = 0;
    woken_ = false;
  }
  for (Item& item : dropped) {
    if (item.send) {
      item.send->done.set_exception(
          std::make_exception_ptr(std::runtime_error("main loop reset before the call ran")));
    }
  }
}

void MainLoop::notify() {
  std::shared_ptr<std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    handler = wakeHandler_;
  }
  cv_.notify_all();
  if (handler && *handler) (*handler)();
}

void MainLoop::report(std::exception_ptr error) {
  std::shared_ptr<std::function<void(std::exception_ptr)>> handler;
  {
    std::lock_guard lock(mutex_);
    handler = exceptionHandler_;
  }
  if (handler && *handler) {
    (*handler)(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main loop: unhandled exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main loop: unhandled exception\n");
  }
}

}  // namespace nimbrel::platform
