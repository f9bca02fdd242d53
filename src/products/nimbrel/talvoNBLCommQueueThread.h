// The queue thread of the core's main queue: 500 ms after its start it takes the core messages one
// by one and has the core process each on the main thread; a message of type 0 ends it.
#pragma once

#include "products/nimbrel/talvoNBLCoreThread.h"

namespace nimbrel {

class TNBLCommQueueThread final : public TNBLCoreThread {
 public:
  //! Serves intf (nullptr: the thread ends at once). Started at once unless createSuspended.
  TNBLCommQueueThread(INBLCommQueueIntf* intf, bool createSuspended);
  ~TNBLCommQueueThread() override;

  //! The pause before the first take (500 ms; tests shorten it).
  static void SetStartDelay(std::chrono::milliseconds delay);

 protected:
  void Execute() override;

 private:
  INBLCommQueueIntf* fIntf;
};

}  // namespace nimbrel
