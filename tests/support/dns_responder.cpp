#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace nimbrel::test {

namespace {

constexpr size_t kHeader = 12;

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putBe16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

//! The question's name and the end of the question (after its type and class); 0 when the
//! query is malformed.
size_t readQuestion(const unsigned char* q, size_t size, std::string& name) {
  size_t at = kHeader;
  name.clear();
  while (at < size) {
    const size_t length = q[at];
    if (length == 0) {
      at += 1;
      break;
    }
    if (length > 63 || at + 1 + length > size) return 0;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + at + 1), length);
    at += 1 + length;
  }
  if (at + 4 > size) return 0;
  return at + 4;
}

}  // namespace

DnsResponder::DnsResponder(std::string address, std::chrono::microseconds delay, Answer answer,
                           uint16_t port)
    : address_(std::move(address)), delay_(delay), answer_(answer) {
  auto fail = [this](const std::string& what) {
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(what);
  };
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::pipe(wake_) != 0) fail("no socket for the DNS responder");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, address_.c_str(), &at.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    fail("the DNS responder cannot bind " + address_ + ":" + std::to_string(port));
  }
  socklen_t length = sizeof at;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  stop_.store(true);
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string DnsResponder::lastName() const {
  std::lock_guard lock(mutex_);
  return lastName_;
}

std::string DnsResponder::answerAddress() const {
  return "192.0.2." + address_.substr(address_.rfind('.') + 1);
}

void DnsResponder::serve() {
  unsigned char query[512];
  while (!stop_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < static_cast<ssize_t>(kHeader)) continue;
    std::string name;
    const size_t end = readQuestion(query, static_cast<size_t>(n), name);
    if (end == 0) continue;
    ++queries_;
    {
      std::lock_guard lock(mutex_);
      lastName_ = name;
    }
    if (answer_ == Answer::Silent) continue;
    // The delay, cut short when the responder is asked to stop.
    pollfd wake{wake_[0], POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay_);
    if (ms.count() > 0) {
      if (::poll(&wake, 1, static_cast<int>(ms.count())) > 0) break;
    }
    const auto rest = delay_ - ms;
    if (rest.count() > 0) ::usleep(static_cast<useconds_t>(rest.count()));

    const bool address = answer_ == Answer::Address;
    std::string reply(reinterpret_cast<const char*>(query), 2);  // the query's id
    const uint16_t rd = query[2] & 0x01;
    const uint16_t rcode = answer_ == Answer::NotFound ? 3 : answer_ == Answer::Refused ? 5 : 0;
    putBe16(reply, static_cast<uint16_t>(0x8000 | (rd << 8) | 0x0080 | rcode));
    putBe16(reply, 1);                // one question
    putBe16(reply, address ? 1 : 0);  // answers
    putBe16(reply, 0);
    putBe16(reply, 0);
    reply.append(reinterpret_cast<const char*>(query + kHeader), end - kHeader);
    if (address && be16(query + end - 4) == 1) {
      putBe16(reply, 0xC00C);  // the question's name
      putBe16(reply, 1);       // A
      putBe16(reply, 1);       // IN
      putBe16(reply, 0);
      putBe16(reply, 60);  // TTL
      putBe16(reply, 4);
      in_addr a{};
      ::inet_pton(AF_INET, answerAddress().c_str(), &a);
      reply.append(reinterpret_cast<const char*>(&a), 4);
    } else if (address) {
      reply[7] = 0;  // no record of another type
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             fromLength);
  }
}

std::vector<std::unique_ptr<DnsResponder>> startDnsResponders(
    const std::vector<std::chrono::microseconds>& delays, int first) {
  std::vector<std::unique_ptr<DnsResponder>> responders;
  for (size_t i = 0; i < delays.size(); ++i) {
    responders.push_back(std::make_unique<DnsResponder>(
        "127.0.0." + std::to_string(first + static_cast<int>(i)), delays[i]));
  }
  return responders;
}

std::string dnsCandidateList(const std::vector<std::string>& servers) {
  std::string text = "[[";
  for (size_t i = 0; i < servers.size(); ++i) text += (i ? ", \"" : "\"") + servers[i] + "\"";
  return text + "]]";
}

}  // namespace nimbrel::test
