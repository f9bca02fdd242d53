// The work thread of one scan: has the scan begin on the main thread, then runs the scan's tasks
// there one by one (100 ms apart) until a task of type 0, and has the scan end.
#pragma once

#include "products/nimbrel/talvoNBLCoreThread.h"

namespace nimbrel {

class TNBLWorkThread final : public TNBLCoreThread {
 public:
  //! Serves intf (nullptr: the thread ends at once). Started at once unless createSuspended.
  TNBLWorkThread(INBLTaskQueueIntf* intf, bool createSuspended);
  ~TNBLWorkThread() override;

  //! The pause after each task (100 ms; tests shorten it).
  static void SetTaskPause(std::chrono::milliseconds pause);

 protected:
  void Execute() override;

 private:
  INBLTaskQueueIntf* fIntf;
};

}  // namespace nimbrel
