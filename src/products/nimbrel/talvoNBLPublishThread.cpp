/*
 * Takes events off the queue on its own thread and hands them to DeliverEvent inside Synchronize,
 * until an empty take, an end message or termination ends the loop.
 */
#include "products/nimbrel/talvoNBLPublishThread.h"

namespace nimbrel {

TNBLPublishThread::TNBLPublishThread(INBLPubQueueIntf* intf, bool createSuspended) : fIntf(intf) {
  if (!createSuspended) Start();
}

TNBLPublishThread::~TNBLPublishThread() { TerminateAndWait(); }

void TNBLPublishThread::Execute() {
  if (fIntf == nullptr) return;
  while (!Terminated()) {
    std::optional<TNBLMessage> msg = fIntf->TakeEvent();
    if (!msg || IsNBLEndMessage(*msg)) break;
    Synchronize([&] { fIntf->DeliverEvent(*msg); });
  }
}

}  // namespace nimbrel
