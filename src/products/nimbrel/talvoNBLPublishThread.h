// The publish thread: takes the events for the pages one by one and has each delivered on the
// main thread; a message of type 0 ends it. The server thread owns it and serves it its own
// INBLPubQueueIntf.
#pragma once

#include "products/nimbrel/talvoNBLCoreThread.h"

namespace nimbrel {

class TNBLPublishThread final : public TNBLCoreThread {
 public:
  //! Serves intf (nullptr: the thread ends at once). Started at once unless createSuspended.
  TNBLPublishThread(INBLPubQueueIntf* intf, bool createSuspended);
  ~TNBLPublishThread() override;

 protected:
  void Execute() override;

 private:
  INBLPubQueueIntf* fIntf;
};

}  // namespace nimbrel
