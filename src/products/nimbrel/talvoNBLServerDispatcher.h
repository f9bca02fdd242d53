// What the local server does with the pages' requests and messages, without sockets: the safety
// checks of every request (Host and Origin), the HTTP methods (ILP, OPTIONS and the standard
// ones), view registration, commands, the long poll and the delivery of events. The socket layer
// (TNBLClientThread) parses HTTP and WebSocket frames and calls this object; fuzz targets and
// tests call it directly.
//
// The dispatcher lives on the server's own thread: every method is called there, and so is
// every callback it is given. What touches the core or the settings goes to the main thread
// through the host's RunOnMain, and the dispatcher goes on when it is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"

namespace nimbrel {

//! The few things of the outside world the dispatcher uses.
class INBLServerHost {
 public:
  virtual ~INBLServerHost() = default;
  //! Runs work on the main thread, then then on the server thread. When the server stops first,
  //! neither may run.
  //! then is told whether work ran to its end (false when it threw).
  virtual void RunOnMain(std::function<void()> work, std::function<void(bool ok)> then) = 0;
  //! Calls fn on the server thread after delay (not at all when the server stops first).
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  //! Sends a text message to a WebSocket connection; nothing when it is gone.
  virtual void SendText(const std::string& connectionId, const std::string& text) = 0;
  //! A WebSocket connection became the registered view (registered true) or stopped being it.
  virtual void ViewChanged(const std::string& connectionId, bool registered) {
    (void)connectionId;
    (void)registered;
  }
};

//! The core's work that requests start (each called on the main thread).
struct TNBLServerHooks {
  std::function<void()> QueueToolTasks;
  std::function<void()> SetCancelled;
  //! Stores the querystr setting.
  std::function<void(const std::string&)> SetQueryStr;
  //! A new session identifier (a braced GUID); empty when none could be made.
  std::function<std::string()> NewSessionId;
  //! Writes a line to the program's log (main thread).
  std::function<void(const std::string&)> Log;
};

//! What the dispatcher checks requests against.
struct TNBLServerPolicy {
  //! The address and port the server listens on; the Host header must name the port with a
  //! loopback name or this address.
  std::string Address = "127.0.0.1";
  uint16_t Port = 1086;
  //! The origins whose pages may talk to the server, compared exactly. The first is the one the
  //! CORS header names for requests without an Origin.
  std::vector<std::string> AllowedOrigins;
  //! The long poll: pause between two looks at the queue, and the time after which it answers
  //! that nothing came.
  std::chrono::milliseconds LongPollPause{500};
  std::chrono::milliseconds LongPollLimit{1000};
  //! Events the long-poll queue keeps for a session that does not poll; beyond them the oldest
  //! goes.
  int MaxPollEvents = 1024;
};

//! One HTTP request as the socket layer read it.
struct TNBLHttpRequest {
  std::string Method;  //!< as sent: "GET", "POST", "ILP", "OPTIONS" ...
  std::string Host;    //!< the Host header; empty when missing
  std::optional<std::string> Origin;
  std::string ContentType;
  std::string Body;
  //! More than one Host or Origin header.
  bool DuplicateHeaders = false;
};

//! The answer the socket layer writes.
struct TNBLHttpAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

//! The three CORS headers of every answer the program writes, for an allowed origin.
std::vector<std::pair<std::string, std::string>> NBLCorsHeaders(const std::string& origin);

//! True when host is "127.0.0.1", "localhost", "[::1]" or address, followed by ":" and port (the
//! port may be left out only when it is 80; it is written in decimal digits without a leading
//! zero). Names compare without regard to case.
bool IsLoopbackHost(std::string_view host, uint16_t port, std::string_view address = {});
//! True when origin equals one of allowed exactly; "null" and empty texts never pass.
bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed);
//! True when url is an http or https URL (IsWebURL) of a page of one of the allowed origins: its
//! scheme, "://" and authority (up to the first "/", "?" or "#") equal an allowed origin, letter
//! case aside. Only such a URL becomes the launch URL.
bool IsAllowedPageURL(std::string_view url, const std::vector<std::string>& allowed);
//! The text of a form-encoded body: "+" becomes a blank, "%XX" its byte; a "%" without two hex
//! digits stays as it is.
std::string DecodeFormText(std::string_view body);
//! The allowed origins of a setting: origins separated by blanks, commas or semicolons.
std::vector<std::string> ParseOriginList(std::string_view setting);

class TNBLServerDispatcher {
 public:
  TNBLServerDispatcher(INBLServerHost& host, TNBLServerHooks hooks, TNBLServerPolicy policy);
  TNBLServerDispatcher(const TNBLServerDispatcher&) = delete;
  TNBLServerDispatcher& operator=(const TNBLServerDispatcher&) = delete;
  ~TNBLServerDispatcher();

  //! Whether a request with these headers may be served at all (Host, then Origin when present).
  bool IsRequestAllowed(std::string_view host, const std::optional<std::string>& origin,
                        bool duplicateHeaders) const;

  //! Handles one HTTP request; reply is called exactly once, maybe later (long poll, main-thread
  //! work), on the server thread. The long polls of one request share one time limit: the first
  //! waits, later ones answer what is queued at once. When peerGone is set (the socket layer saw
  //! the peer close), the request is given up: nothing more is done for it and reply is not
  //! called.
  void HandleHttp(const TNBLHttpRequest& request, std::function<void(TNBLHttpAnswer)> reply,
                  std::shared_ptr<const bool> peerGone = nullptr);

  //! A WebSocket upgrade: true when it may be accepted (checked before the handshake answer).
  bool AcceptSocket(std::string_view host, const std::optional<std::string>& origin,
                    bool duplicateHeaders) const {
    return IsRequestAllowed(host, origin, duplicateHeaders);
  }
  //! A text message of an accepted WebSocket connection.
  void HandleSocketMessage(const std::string& connectionId, std::string_view text);
  //! The connection closed.
  void SocketClosed(const std::string& connectionId);

  //! An event for the pages: to the registered WebSocket view, else into the long-poll queue
  //! while an HTTP session exists (the oldest event going when the queue is full), else
  //! dropped.
  void DeliverEvent(const TNBLMessage& event);

  //! The number of registered WebSocket views; may be read on any thread.
  int ViewCount() const { return viewCount_.load(); }
  const std::string& LPSession() const { return fLPSession; }
  const std::string& QueryString() const { return fQueryString; }
  int PendingPollEvents() const { return fPollQueue.Count(); }

 private:
  struct TRun;

  void ProcessNext(const std::shared_ptr<TRun>& run);
  void LongPoll(const std::shared_ptr<TRun>& run);
  void RegisterSocketView(const std::string& connectionId, const TPageRequest& request);
  void UnregisterView(const std::string& connectionId);
  //! The core's work of a command (main thread).
  void HandleCommand(const std::optional<int>& command);
  //! SaveQueryString (main thread).
  void SaveQueryString(const std::string& value);
  std::string CorsOrigin(const std::optional<std::string>& origin) const;

  INBLServerHost& host_;
  TNBLServerHooks hooks_;
  TNBLServerPolicy policy_;
  std::vector<std::string> fViewList;
  std::atomic<int> viewCount_{0};
  std::string fLPSession;
  std::string fQueryString;  // written and read on the main thread only
  // Refused launch URLs (main thread): how many since the last log line, and when that was.
  int refusedURLs_ = 0;
  // The session whose full queue was last logged (server thread).
  std::string pollOverflowLogged_;
  std::optional<std::chrono::steady_clock::time_point> refusalLogged_;
  TtalvoGenericBlockingQueue<TNBLMessage> fPollQueue;
  std::shared_ptr<bool> alive_;
};

}  // namespace nimbrel
