/*
 * Posts queued requests on a worker thread, so a slow service does not hold up the main thread.
 * Execute turns an exception from the post into a text, then reports through Synchronize:
 * ProcessAnswer after success, ServerCommDone after failure.
 */
#include "products/nimbrel/talvoNBLServerCommThread.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace nimbrel {

TNBLServerCommThread::TNBLServerCommThread(INBLServerCommQueueIntf* intf, bool createSuspended,
                                           std::string url, TNBLPostRequestFn post)
    : fIntf(intf), fURL(std::move(url)), fPost(std::move(post)) {
  if (!createSuspended) Start();
}

// The thread must end before fURL and fPost, which Execute uses, are destroyed.
TNBLServerCommThread::~TNBLServerCommThread() { TerminateAndWait(); }

void TNBLServerCommThread::Execute() {
  if (fIntf == nullptr) return;
  while (!Terminated()) {
    std::optional<TNBLMessage> msg = fIntf->TakeRequest();
    if (!msg || IsNBLEndMessage(*msg)) break;
    TNBLMessage resp;
    std::string error;
    bool posted = false;
    try {
      if (!fPost) throw std::runtime_error("No result service client");
      // The core's end cancels a post that waits for a silent service.
      resp = fPost(*msg, fURL, [this] { return Terminated(); });
      posted = true;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    // The flag decides, not the error text, because an exception may carry an empty text.
    if (posted) {
      Synchronize([&] { fIntf->ProcessAnswer(resp); });
    } else {
      Synchronize([&] { fIntf->ServerCommDone(error); });
    }
  }
}

}  // namespace nimbrel
