/*
 * Takes messages on a worker thread that blocks while the main thread processes one, so they run
 * singly and in order.
 */
#include "products/nimbrel/talvoNBLCommQueueThread.h"

namespace nimbrel {

namespace {
std::atomic<int64_t> startDelayMs{500};
}  // namespace

void TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds delay) {
  startDelayMs.store(delay.count());
}

TNBLCommQueueThread::TNBLCommQueueThread(INBLCommQueueIntf* intf, bool createSuspended)
    : fIntf(intf) {
  if (!createSuspended) Start();
}

// Joins here because the base destructor aborts on a joinable thread.
TNBLCommQueueThread::~TNBLCommQueueThread() { TerminateAndWait(); }

void TNBLCommQueueThread::Execute() {
  if (fIntf == nullptr) return;
  Pause(std::chrono::milliseconds(startDelayMs.load()));
  while (!Terminated()) {
    std::optional<TNBLMessage> comm = fIntf->TakeMessage();
    if (!comm || IsNBLEndMessage(*comm)) break;
    // Once terminated, this runs nothing and the message already taken is dropped.
    Synchronize([&] { fIntf->ProcessMessage(*comm); });
  }
}

}  // namespace nimbrel
