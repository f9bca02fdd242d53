// The threads of the internet-speed check's measurements (the MTU probe, the DNS benchmark)
// belong to the process, not to the tool that asks for them: a check's tool lives for one
// analysis, a measurement as long as its echoes or queries take. One run of a kind goes at a
// time; whoever asks while it goes shares its result, and stopping ends the runs and waits.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbrel {

//! Run has Start, Terminate, Finished and a destructor that waits for its thread.
template <typename Run, typename Result>
class TWaveliftBackgroundRuns {
 public:
  ~TWaveliftBackgroundRuns() { StopAll(); }

  //! The result of the run that goes, else of the run that make() returns (a pair of the run and
  //! its result), started; nullptr when make returns no run.
  template <typename Make>
  std::shared_ptr<Result> Join(Make make) {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [](const std::unique_ptr<Run>& run) { return run->Finished(); });
    if (!runs_.empty()) {
      if (auto running = running_.lock()) return running;
    }
    auto [run, result] = make();
    if (!run) return nullptr;
    run->Start();
    runs_.push_back(std::move(run));
    running_ = result;
    return result;
  }

  //! Asks every run to end and waits for them.
  void StopAll() {
    std::vector<std::unique_ptr<Run>> runs;
    {
      std::lock_guard lock(mutex_);
      runs = std::move(runs_);
      runs_.clear();
      running_.reset();
    }
    for (auto& run : runs) run->Terminate();
    runs.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Run>> runs_;
  std::weak_ptr<Result> running_;
};

}  // namespace nimbrel
