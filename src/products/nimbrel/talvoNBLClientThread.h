// The local HTTP/WebSocket server of the pages shown in the user's web browser. One port serves
// both: HTTP requests (the custom method ILP, OPTIONS with the CORS headers, and the standard
// methods) and WebSocket connections. The address and port come from the registry
// (HKLM\Software\talvo\Nimbrel in the 32-bit view: port REG_DWORD, serverurl REG_SZ or
// REG_EXPAND_SZ; 127.0.0.1:1086 without them). The server runs on a thread of its own; what the
// pages ask of the core is carried out on the main thread (see talvoNBLServerDispatcher.h for
// the rules every request is checked against).
//
// The thread also owns the publish thread, which takes the core's events and has each delivered
// here on the main thread: to the registered WebSocket view, or into the long-poll queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

class TNBLTool;

//! The address and port of the registry (defaults for absent values or values of another type).
//! A serverurl that is no loopback address (127.0.0.0/8, ::1) and a port of 0 or above 65535 are
//! logged, and the default takes their place: the server never listens on the network.
struct TNBLServerAddress {
  std::string Address = "127.0.0.1";
  uint16_t Port = 1086;
};
TNBLServerAddress NBLReadServerAddress();
//! True for a numeric IPv4 address in 127.0.0.0/8 and for ::1.
bool IsLoopbackAddress(std::string_view address);

//! What the server thread is made with.
struct TNBLClientThreadParams {
  //! The core's event route (TakeEvent, PutEvent, GetLaunchType) and its scan control.
  INBLPubQueueIntf* Core = nullptr;
  INBLTaskQueueIntf* Tasks = nullptr;
  //! The settings store (used on the main thread); nullptr: the program's store.
  INBLSettingsIntf* Settings = nullptr;
  //! The allowed page origins; empty: the "allowedOrigin" configuration value.
  std::vector<std::string> AllowedOrigins;
  //! The address to listen on; empty: NBLReadServerAddress(). One that is no loopback address
  //! is logged, and 127.0.0.1 taken.
  std::optional<TNBLServerAddress> Address;
  std::chrono::milliseconds LongPollPause{500};
  std::chrono::milliseconds LongPollLimit{1000};
  //! Events kept for a long-poll session that does not poll (the oldest go first).
  int MaxPollEvents = 1024;
  //! Limits of what a peer may send.
  size_t MaxHeaderBytes = 8 * 1024;
  size_t MaxBodyBytes = 64 * 1024;
  size_t MaxMessageBytes = 64 * 1024;
  //! The data frames one WebSocket message may have.
  size_t MaxMessageFrames = 1024;
  //! The time to read a request, for a WebSocket connection to register, and for a closed one
  //! to take its close.
  std::chrono::milliseconds ReadTimeout{15000};
  //! Connections open at once, HTTP and WebSocket alike. When all are taken, a new one takes the
  //! place of the one that has waited longest without a complete request (never the view's).
  int MaxConnections = 256;
  //! WebSocket connections that have not registered; a further one takes the oldest one's place.
  int MaxWaitingSockets = 4;
  //! What one WebSocket connection may have waiting to be sent (each message counts 64 bytes
  //! more than its text); a connection past it is closed.
  size_t MaxQueuedBytes = 1024 * 1024;
  //! The pause before accepting again when the process has no descriptor left.
  std::chrono::milliseconds AcceptPause{250};
};

class TNBLClientThread final : public INBLServerThread, public INBLPubQueueIntf {
 public:
  explicit TNBLClientThread(TNBLClientThreadParams params);
  ~TNBLClientThread() override;
  TNBLClientThread(const TNBLClientThread&) = delete;
  TNBLClientThread& operator=(const TNBLClientThread&) = delete;

  // ---- INBLServerThread (main thread)
  //! Binds and listens, starts the server thread and the publish thread. A port that cannot be
  //! bound is logged; the server then serves nothing, and the publish thread still runs.
  void Start() override;
  //! Waits for the publish thread (the core has queued its end), then stops the server.
  void Stop() override;
  int GetViewCount() override;

  // ---- INBLPubQueueIntf (for the publish thread)
  std::optional<TNBLMessage> TakeEvent() override;
  void PutEvent(const TNBLMessage& event) override;
  //! Main thread: back to the core for the embedded view, else to the pages.
  void DeliverEvent(const TNBLMessage& event) override;
  TtalvoNBLLaunchType GetLaunchType() override { return TtalvoNBLLaunchType::nblltWeb; }

  //! True while the server listens; the port it listens on (the bound one when 0 was asked).
  bool Listening() const;
  uint16_t Port() const override;
  //! Why listening failed; empty when it did not.
  std::string ListenError() const;
  //! The first non-empty querystr a page registered with (main thread).
  std::string QueryString() const;
  //! Events waiting for the next long poll.
  int PendingPollEvents() const;
  //! Connections open now (HTTP and WebSocket).
  int Connections() const;

 private:
  class TImpl;
  std::shared_ptr<TImpl> impl_;
};

//! The core's server thread: on the core, the program's settings store and configuration.
std::unique_ptr<INBLServerThread> MakeNBLClientThread(TNBLTool& core);

}  // namespace nimbrel
