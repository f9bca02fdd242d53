// A first-in-first-out queue whose takers can wait for the next element. One mutex guards the
// queue and one condition wakes a waiting taker.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace nimbrel {

template <typename T>
class TtalvoGenericBlockingQueue {
 public:
  TtalvoGenericBlockingQueue() = default;
  TtalvoGenericBlockingQueue(const TtalvoGenericBlockingQueue&) = delete;
  TtalvoGenericBlockingQueue& operator=(const TtalvoGenericBlockingQueue&) = delete;

  //! Appends element and wakes one waiting taker.
  void Put(T element) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(element));
    }
    wake_.notify_one();
  }

  //! Removes the first element. With blocked, waits while the queue is empty; without, returns
  //! nullopt at once when it is empty. Without useMonitor the caller holds the lock through
  //! TakeAllBegin (then blocked must be false).
  std::optional<T> Take(bool useMonitor, bool blocked) {
    if (!useMonitor) return popFront();
    std::unique_lock lock(mutex_);
    if (blocked) wake_.wait(lock, [&] { return !queue_.empty(); });
    return popFront();
  }

  //! Holds the lock so that a batch can be taken with Take(false, false) without other takers.
  void TakeAllBegin() { mutex_.lock(); }
  void TakeAllEnd() { mutex_.unlock(); }

  int Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
  }

  //! Empties the queue and wakes one waiting taker (which waits on as long as it stays empty).
  void Clear() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    wake_.notify_one();
  }

 private:
  std::optional<T> popFront() {
    if (queue_.empty()) return std::nullopt;
    T element = std::move(queue_.front());
    queue_.pop_front();
    return element;
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<T> queue_;
};

}  // namespace nimbrel
