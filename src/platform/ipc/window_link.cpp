/*
 * Binds one datagram socket per published window and runs a thread that turns the packets it
 * accepts into main-loop posts, while a small text file carries the window's flags to readers. The
 * socket and the stop eventfd exist before the constructor starts the thread. The destructor
 * signals that eventfd and joins the thread before it closes either descriptor. Senders and
 * readers need only the handle, because the socket address and the state file's path both derive
 * from it and the current machine.
 */
#include "platform/ipc/window_link.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/machine.h"

namespace nimbrel::platform {

namespace {

// Travels as raw bytes, so sender and receiver must share this layout. The explicit reserved field
// puts wParam at offset 8 without hidden padding.
struct Datagram {
  uint32_t message;
  uint32_t reserved;
  uint64_t wParam;
  int64_t lParam;
};

std::filesystem::path stateFile(uint64_t handle) {
  return Machine::current()->runFolder() / "windows" / std::to_string(handle);
}

// The abstract socket address of a handle: unique per machine folder and handle.
sockaddr_un addressOf(uint64_t handle, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Publisher and sender must arrive at the same hash, so both need the same root string and the
  // same std::hash implementation.
  size_t machineHash = std::hash<std::string>{}(Machine::current()->root().string());
  std::string name = "nimbrel-" + std::to_string(machineHash) + "-w" + std::to_string(handle);
  // The leading zero byte selects the abstract namespace: no file appears on disk, and the name is
  // freed when the socket closes. The length must stop at the name's end, since trailing zeros
  // would count as part of the name.
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

}  // namespace

WindowLink::WindowLink(TargetId target, uint64_t handle, int socketFd, int stopFd)
    : target_(target), handle_(handle), socketFd_(socketFd), stopFd_(stopFd) {
  thread_ = std::thread([this] { listen(); });
}

std::unique_ptr<WindowLink> WindowLink::publish(TargetId target) {
  static std::atomic<uint32_t> counter{0};
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Set before bind, so no datagram can be queued without its sender's credentials.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // Handles are made of the process id and a counter, so they are unique on the machine and a
  // semaphore count can carry them.
  for (int attempt = 0; attempt < 256; ++attempt) {
    // n runs from 1 to 255: process 1000 starts with 1000 * 256 + 1 = 256001. A taken address
    // moves on to the next number; another bind error ends the loop, as a new number would not
    // cure it.
    uint64_t n = (counter.fetch_add(1) % 255) + 1;
    uint64_t handle = static_cast<uint64_t>(::getpid()) * 256 + n;
    socklen_t length = 0;
    sockaddr_un addr = addressOf(handle, length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
      int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (stopFd < 0) break;
      auto link = std::unique_ptr<WindowLink>(new WindowLink(target, handle, fd, stopFd));
      link->setState({});
      return link;
    }
    if (errno != EADDRINUSE) break;
  }
  ::close(fd);
  return nullptr;
}

WindowLink::~WindowLink() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  // The thread must be gone before the descriptors close, or it could poll a number that has been
  // reused.
  if (thread_.joinable()) thread_.join();
  ::close(stopFd_);
  ::close(socketFd_);
  std::error_code ec;
  std::filesystem::remove(stateFile(handle_), ec);
}

// The process id comes first so that remoteWindowState can test whether the publisher still lives.
// A visible, unminimised window of process 1234 gives "1234 1 0".
void WindowLink::setState(RemoteWindowState state) {
  std::string text = std::to_string(::getpid()) + " " + (state.visible ? "1" : "0") + " " +
                     (state.minimized ? "1" : "0") + "\n";
  writeFileAtomically(stateFile(handle_), text);
}

void WindowLink::listen() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{socketFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is tested before the socket, so datagrams still queued at shutdown are dropped.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;

    Datagram d{};
    iovec io{&d, sizeof d};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    // MSG_DONTWAIT keeps the thread out of a blocking receive, where it would not notice the stop
    // event. A failed or short receive is skipped.
    ssize_t n = ::recvmsg(socketFd_, &header, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof d)) continue;
    // Only processes of this user may post to the window.
    bool trusted = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        trusted = cred.uid == ::getuid();
      }
    }
    if (!trusted) continue;
    MainLoop::instance().post(target_, d.message, static_cast<uintptr_t>(d.wParam),
                              static_cast<intptr_t>(d.lParam));
  }
}

std::optional<RemoteWindowState> remoteWindowState(uint64_t handle) {
  FILE* f = std::fopen(stateFile(handle).c_str(), "r");
  if (f == nullptr) return std::nullopt;
  long pid = 0;
  int visible = 0;
  int minimized = 0;
  int fields = std::fscanf(f, "%ld %d %d", &pid, &visible, &minimized);
  std::fclose(f);
  // Signal 0 only probes for the process. ESRCH means it is gone, so a file left by a crash counts
  // as no window; EPERM still means a live process.
  if (fields != 3 || pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    return std::nullopt;
  }
  return RemoteWindowState{visible != 0, minimized != 0};
}

// True means the datagram was handed to the receiver's socket, not that the window has handled the
// message.
bool postToRemoteWindow(uint64_t handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t length = 0;
  sockaddr_un addr = addressOf(handle, length);
  Datagram d{message, 0, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
  // The kernel attaches our credentials because the receiver asked for them (SO_PASSCRED).
  ssize_t n = ::sendto(fd, &d, sizeof d, 0, reinterpret_cast<sockaddr*>(&addr), length);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof d);
}

}  // namespace nimbrel::platform
