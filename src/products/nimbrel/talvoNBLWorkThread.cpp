#include "products/nimbrel/talvoNBLWorkThread.h"

namespace nimbrel {

namespace {
std::atomic<int64_t> taskPauseMs{100};
}  // namespace

void TNBLWorkThread::SetTaskPause(std::chrono::milliseconds pause) {
  taskPauseMs.store(pause.count());
}

TNBLWorkThread::TNBLWorkThread(INBLTaskQueueIntf* intf, bool createSuspended) : fIntf(intf) {
  if (!createSuspended) Start();
}

TNBLWorkThread::~TNBLWorkThread() { TerminateAndWait(); }

void TNBLWorkThread::Execute() {
  if (fIntf == nullptr) return;
  Synchronize([&] { fIntf->ScanBegin(); });
  while (!Terminated()) {
    std::optional<TNBLMessage> task = fIntf->TakeTask();
    if (!task || IsNBLEndMessage(*task)) break;
    Synchronize([&] { fIntf->RunTask(*task); });
    Pause(std::chrono::milliseconds(taskPauseMs.load()));
  }
  // Skipped when the owner ends the thread: it must not be called back while it goes.
  Synchronize([&] { fIntf->ScanEnd(); });
}

}  // namespace nimbrel
