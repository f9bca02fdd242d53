// The result-posting thread: takes the requests for the maker's result service one by one, posts
// each on this thread and hands the answer (or the failure's text) to the core on the main
// thread; a request of type 0 ends it.
#pragma once

#include <functional>
#include <string>

#include "products/nimbrel/NBLCoreIntf.h"
#include "products/nimbrel/talvoNBLCoreThread.h"

namespace nimbrel {

class TNBLServerCommThread final : public TNBLCoreThread {
 public:
  //! Serves intf (nullptr: the thread ends at once), posting with post (nullptr: every request
  //! fails). Started at once unless createSuspended.
  TNBLServerCommThread(INBLServerCommQueueIntf* intf, bool createSuspended, std::string url,
                       TNBLPostRequestFn post);
  ~TNBLServerCommThread() override;

  const std::string& URL() const { return fURL; }

 protected:
  void Execute() override;

 private:
  INBLServerCommQueueIntf* fIntf;
  std::string fURL;
  TNBLPostRequestFn fPost;
};

}  // namespace nimbrel
