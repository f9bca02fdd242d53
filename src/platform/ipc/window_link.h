// Window handles that other processes of the machine can reach. A process publishes a main-loop
// target (its application window) under a machine-wide handle; another process can then read
// that window's state (visible, minimised) and post it messages, as Windows lets a second
// instance restore the first one or post it a private message.
//
// Messages travel as datagrams over an abstract Unix socket named after the machine folder and
// the handle; only processes of the same user are heard. The state lives in
// <machine>/run/windows/<handle>.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "platform/main_loop.h"

namespace nimbrel::platform {

namespace msg {
constexpr uint32_t SysCommand = 0x0112;  //!< WM_SYSCOMMAND
constexpr uintptr_t ScRestore = 0xF120;  //!< SC_RESTORE
//! Asks the window to come to the foreground (what SetForegroundWindow does from outside).
constexpr uint32_t BringToFront = 0x7F01;
}  // namespace msg

struct RemoteWindowState {
  bool visible = false;
  bool minimized = false;
};

class WindowLink {
 public:
  //! Publishes target under a new machine-wide handle. nullptr when the socket cannot be made.
  static std::unique_ptr<WindowLink> publish(TargetId target);
  ~WindowLink();
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  //! The handle other processes use (never 0).
  uint64_t handle() const { return handle_; }
  //! Records the window's state for other processes.
  void setState(RemoteWindowState state);

 private:
  WindowLink(TargetId target, uint64_t handle, int socketFd, int stopFd);
  void listen();

  TargetId target_;
  uint64_t handle_;
  int socketFd_;
  int stopFd_;
  std::thread thread_;
};

//! The state of a published window of this machine; nullopt when no live process publishes it.
std::optional<RemoteWindowState> remoteWindowState(uint64_t handle);
//! Posts a message to a published window; false when it is not reachable.
bool postToRemoteWindow(uint64_t handle, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace nimbrel::platform
