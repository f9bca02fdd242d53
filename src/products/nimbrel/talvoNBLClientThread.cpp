#include "products/nimbrel/talvoNBLClientThread.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLWebSocketFrames.h"
#include "products/nimbrel/talvoNBLPublishThread.h"
#include "products/nimbrel/talvoNBLServerDispatcher.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"

namespace nimbrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

TNBLServerAddress NBLReadServerAddress() {
  using namespace platform;
  TNBLServerAddress result;
  RegKeyHandle key;
  if (regOpenKey(HKEY_LOCAL_MACHINE, "Software\\talvo\\Nimbrel", 0,
                 keyaccess::Read | keyaccess::Wow64_32Key, key.put()) != regerr::Success) {
    return result;
  }
  RegValue port;
  if (regQueryValue(key.get(), "port", port) == regerr::Success && port.type == regtype::Dword &&
      port.data.size() == 4) {
    auto b = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(port.data[i]));
    };
    uint32_t value = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
    if (value >= 1 && value <= 65535) {
      result.Port = static_cast<uint16_t>(value);
    } else {
      // 0 would give a port no page can find.
      LogLine("The local server's port " + std::to_string(value) +
              " cannot be used; it listens on port " + std::to_string(result.Port));
    }
  }
  RegValue url;
  if (regQueryValue(key.get(), "serverurl", url) == regerr::Success &&
      (url.type == regtype::Sz || url.type == regtype::ExpandSz)) {
    std::string text = utf16leToUtf8(reinterpret_cast<const uint8_t*>(url.data.data()),
                                     url.data.size() & ~size_t{1});
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (!text.empty()) {
      if (IsLoopbackAddress(text)) {
        result.Address = text;
      } else {
        LogLine("The local server listens on the loopback address only: serverurl \"" +
                text.substr(0, 64) + "\" is not one; it listens on " + result.Address);
      }
    }
  }
  return result;
}

bool IsLoopbackAddress(std::string_view address) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  return !ec && ip.is_loopback();
}

using Clock = std::chrono::steady_clock;

class TNBLClientThread::TImpl final : public std::enable_shared_from_this<TImpl>,
                                      public INBLServerHost {
 public:
  class TPeer;
  class THttpSession;
  class TSocketSession;

  explicit TImpl(TNBLClientThreadParams params) : params_(std::move(params)) {}
  ~TImpl() override {
    // The acceptor goes before its io context; the context then destroys the handlers still
    // queued (sessions among them) while everything they refer to is there.
    acceptor_.reset();
  }
  TImpl(const TImpl&) = delete;
  TImpl& operator=(const TImpl&) = delete;

  // ---- INBLServerHost (server thread)
  void RunOnMain(std::function<void()> work, std::function<void(bool)> then) override {
    std::weak_ptr<TImpl> weak = weak_from_this();
    platform::mainLoop().post([weak, work = std::move(work), then = std::move(then)]() mutable {
      auto self = weak.lock();
      if (!self || self->stopping_.load()) return;
      bool ok = true;
      try {
        work();
      } catch (...) {
        ok = false;
      }
      asio::post(self->ioc_, [then = std::move(then), ok] { then(ok); });
    });
  }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ioc_, delay);
    timer->async_wait([this, timer, fn = std::move(fn)](const beast::error_code& ec) {
      if (!ec && !stopping_.load()) fn();
    });
  }
  void SendText(const std::string& connectionId, const std::string& text) override;
  void ViewChanged(const std::string& connectionId, bool registered) override;

  bool Listen();
  void Accept();
  void Stop();

  // ---- the connections and their slots (server thread)
  void AddPeer(TPeer* peer);
  void RemovePeer(TPeer* peer);
  //! Closes the connection that has waited longest for a complete request or for its
  //! registration (never the view, never except); socketsOnly: among WebSocket connections only.
  //! False when none waits.
  bool DropLongestWaiting(const TPeer* except = nullptr, bool socketsOnly = false);
  //! Keeps at most MaxWaitingSockets WebSocket connections waiting for their registration.
  void LimitWaitingSockets(const TPeer& newest);
  //! Serves an accepted connection, making room for it when every slot is taken; false when
  //! every connection is being served (the socket is held until one ends or waits again).
  bool Admit(tcp::socket socket);
  void AdmitHeld();
  //! Has AdmitHeld run once what is under way has handed over, when a connection is held.
  void AdmitHeldSoon();
  //! accept failed for want of descriptors or memory: drop a waiting connection, log, pause.
  void BackOff(const beast::error_code& ec);
  //! The head of an answer as the HTTP layer writes it: the status line and the fields, up to
  //! the body's length (the last field). Made once for each kind of answer.
  const std::string& AnswerHead(const TNBLHttpAnswer& answer, unsigned version, bool keepAlive);

  TNBLClientThreadParams params_;
  std::optional<tcp::acceptor> acceptor_;
  std::unique_ptr<TNBLServerDispatcher> dispatcher_;
  std::map<std::string, std::weak_ptr<TSocketSession>> sockets_;
  std::vector<TPeer*> peers_;
  std::optional<tcp::socket> held_;
  std::optional<Clock::time_point> lastBackOffLog_;
  std::thread thread_;
  std::unique_ptr<TNBLPublishThread> publish_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex errorMutex_;
  std::string listenError_;
  std::string queryString_;
  struct TAnswerHead {
    int status;
    unsigned version;
    bool keepAlive;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
  };
  std::vector<TAnswerHead> answerHeads_;
  std::string unkeptHead_;
  asio::io_context ioc_{1};  // last: destroyed first
};

namespace {

// What every answer names as its server (the WebSocket layer would name itself and its version).
constexpr const char* kServerName = "Nimbrel";
// What a queued WebSocket message costs beyond its text (its string and the allocator's share).
constexpr size_t kQueuedMessageOverhead = 64;
// How often, at most, running out of descriptors is logged while it lasts.
constexpr auto kBackOffLogInterval = std::chrono::minutes(1);

std::string newConnectionId() {
  std::string id;
  if (CreateGUIDString(id) != kS_OK || id.empty()) {
    static std::atomic<uint64_t> counter{0};
    id = "{connection-" + std::to_string(++counter) + "}";
  }
  return id;
}

template <typename Fields>
void readHeaders(const Fields& fields, TNBLHttpRequest& out) {
  size_t hosts = 0;
  size_t origins = 0;
  for (const auto& field : fields) {
    if (field.name() == bhttp::field::host) {
      ++hosts;
      out.Host = std::string(field.value());
    } else if (field.name() == bhttp::field::origin) {
      ++origins;
      out.Origin = std::string(field.value());
    }
  }
  out.DuplicateHeaders = hosts > 1 || origins > 1;
}

bool isOutOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The socket under a WebSocket stream: passes everything through and follows the frame headers
// of what it reads, so that a message of endless frames is noticed.
class TFrameCountingStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  //! early: what was read after the upgrade request; the first reads hand it out.
  TFrameCountingStream(tcp::socket socket, size_t maxFrames, std::string early)
      : next_(std::move(socket)), counter_(maxFrames), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  //! Called (once) when a message has more frames than allowed.
  void OnTooManyFrames(std::function<void()> fn) { tooManyFrames_ = std::move(fn); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    TCounted<Buffers, std::decay_t<Handler>> counted{this, buffers, std::forward<Handler>(handler)};
    if (!early_.empty()) {
      // Completes as a read of the socket does: later, never inside this call.
      const size_t n = asio::buffer_copy(buffers, asio::buffer(early_));
      early_.erase(0, n);
      asio::post(next_.get_executor(),
                 beast::bind_front_handler(std::move(counted), beast::error_code{}, n));
      return;
    }
    next_.async_read_some(buffers, std::move(counted));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // The read's handler, with the executor and allocator of the handler it wraps.
  template <typename Buffers, typename Handler>
  struct TCounted {
    TFrameCountingStream* stream;
    Buffers buffers;
    Handler handler;

    using executor_type = asio::associated_executor_t<Handler, next_layer_type::executor_type>;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(handler, stream->next_.get_executor());
    }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return asio::get_associated_allocator(handler);
    }
    void operator()(const beast::error_code& ec, size_t bytes) {
      stream->Count(buffers, bytes);
      std::move(handler)(ec, bytes);
    }
  };

  template <typename Buffers>
  void Count(const Buffers& buffers, size_t bytes) {
    if (counter_.Exceeded()) return;
    for (auto it = asio::buffer_sequence_begin(buffers);
         bytes > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer piece(*it);
      size_t n = std::min(bytes, piece.size());
      if (!counter_.Feed(static_cast<const uint8_t*>(piece.data()), n)) {
        if (tooManyFrames_) tooManyFrames_();
        return;
      }
      bytes -= n;
    }
  }

  next_layer_type next_;
  TNBLFrameCounter counter_;
  std::string early_;
  std::function<void()> tooManyFrames_;
};

template <typename Handler>
void async_teardown(beast::role_type role, TFrameCountingStream& stream, Handler&& handler) {
  using beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

// Every open connection, HTTP or WebSocket, holds one of the server's slots until it closes.
class TNBLClientThread::TImpl::TPeer {
 public:
  TPeer(TImpl& owner, bool socket) : owner_(owner), socket_(socket) { owner_.AddPeer(this); }
  virtual ~TPeer() { Release(); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  //! Closes the connection at once; its slot is free.
  virtual void Drop() = 0;
  bool IsSocket() const { return socket_; }
  //! Since when the connection has waited for a complete request (HTTP) or its registration
  //! (WebSocket); nullopt while a request is served, and for the view.
  const std::optional<Clock::time_point>& WaitingSince() const { return waitingSince_; }

 protected:
  void SetWaitingSince(std::optional<Clock::time_point> since) {
    waitingSince_ = since;
    // A connection held for want of a slot may now take this one's place.
    if (since) owner_.AdmitHeldSoon();
  }
  //! Gives the slot back: the connection is closed.
  void Release() {
    if (!counted_) return;
    counted_ = false;
    owner_.RemovePeer(this);
  }

  TImpl& owner_;

 private:
  const bool socket_;
  bool counted_ = true;
  std::optional<Clock::time_point> waitingSince_;
};

// One WebSocket connection: accepted after its upgrade request passed the checks.
class TNBLClientThread::TImpl::TSocketSession final
    : public TPeer,
      public std::enable_shared_from_this<TSocketSession> {
 public:
  //! early: the bytes that came after the upgrade request, the first of the WebSocket's.
  TSocketSession(tcp::socket socket, TImpl& owner, std::string early)
      : TPeer(owner, true),
        ws_(std::move(socket), owner.params_.MaxMessageFrames, std::move(early)),
        id_(newConnectionId()),
        deadline_(owner.ioc_) {
    SetWaitingSince(Clock::now());
  }

  void Run(bhttp::request<bhttp::string_body> request) {
    // A quiet page is pinged; one that does not answer within the idle time is dropped.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = owner_.params_.ReadTimeout;
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(bhttp::field::server, kServerName);
    }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws_.set_option(deflate);
    ws_.read_message_max(owner_.params_.MaxMessageBytes);
    std::weak_ptr<TSocketSession> weak = weak_from_this();
    ws_.next_layer().OnTooManyFrames([weak, &ioc = owner_.ioc_] {
      // Not from inside the read under way: the close starts once it has handed over.
      asio::post(ioc, [weak] {
        if (auto self = weak.lock()) self->CloseWith(websocket::close_code::too_big);
      });
    });
    owner_.LimitWaitingSockets(*this);
    StartDeadline();
    ws_.async_accept(
        request, [self = shared_from_this()](const beast::error_code& ec) { self->OnAccept(ec); });
  }

  void Send(const std::string& text) {
    if (closing_) return;
    queuedBytes_ += text.size() + kQueuedMessageOverhead;
    outbox_.push_back(text);
    if (queuedBytes_ > owner_.params_.MaxQueuedBytes) {
      LogLine("The local server closes a WebSocket connection that does not read its messages (" +
              std::to_string(outbox_.size()) + " messages, " + std::to_string(queuedBytes_) +
              " bytes waiting)");
      CloseWith(websocket::close_code::policy_error);
      return;
    }
    if (!writing_) WriteNext();
  }

  //! The connection is the registered view, or is no longer.
  void SetRegistered(bool registered) {
    if (closing_ || closed_) return;
    if (registered) {
      SetWaitingSince(std::nullopt);
      deadline_.cancel();
      return;
    }
    SetWaitingSince(Clock::now());
    StartDeadline();
    owner_.LimitWaitingSockets(*this);
  }

  void Drop() override { Close(); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    deadline_.cancel();
    Release();
    Ended();
  }

 private:
  void OnAccept(const beast::error_code& ec) {
    if (ec || closed_) {
      Close();
      return;
    }
    owner_.sockets_[id_] = weak_from_this();
    Read();
  }
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
      self->OnRead(ec);
    });
  }
  void OnRead(const beast::error_code& ec) {
    if (ec) {
      Close();
      return;
    }
    if (ws_.got_text() && !closing_) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      owner_.dispatcher_->HandleSocketMessage(id_, text);
    } else {
      buffer_.consume(buffer_.size());
    }
    Read();
  }
  void WriteNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        asio::buffer(outbox_.front()),
        [self = shared_from_this()](const beast::error_code& ec, size_t) { self->OnWritten(ec); });
  }
  void OnWritten(const beast::error_code& ec) {
    writing_ = false;
    if (!outbox_.empty()) {
      queuedBytes_ -= std::min(queuedBytes_, outbox_.front().size() + kQueuedMessageOverhead);
      outbox_.pop_front();
    }
    if (ec) {
      Close();
      return;
    }
    if (!outbox_.empty() && !closing_) WriteNext();
  }

  //! Closes the connection with a WebSocket close: what waits to be sent is dropped at once, the
  //! view (when it was) unregistered, and the socket closed when the peer has not taken the
  //! close within the read time-out.
  void CloseWith(websocket::close_code code) {
    if (closing_) return;
    closing_ = true;
    // The message being written stays until its write ends; the rest goes now.
    std::deque<std::string> keep;
    if (writing_ && !outbox_.empty()) keep.push_back(std::move(outbox_.front()));
    outbox_.swap(keep);
    queuedBytes_ = outbox_.empty() ? 0 : outbox_.front().size() + kQueuedMessageOverhead;
    // A closing connection is the first to go when room is needed.
    SetWaitingSince(Clock::time_point::min());
    Ended();
    ws_.async_close(code, [self = shared_from_this()](const beast::error_code&) { self->Close(); });
    StartDeadline();
  }

  // Unregistered: dropped when it has not registered within the read time-out. Closing: closed
  // when the close has not gone through by then.
  void StartDeadline() {
    deadline_.expires_after(owner_.params_.ReadTimeout);
    std::weak_ptr<TSocketSession> weak = weak_from_this();
    deadline_.async_wait([weak](const beast::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && (self->closing_ || self->WaitingSince())) self->Close();
    });
  }

  //! The dispatcher forgets the connection (once).
  void Ended() {
    if (ended_) return;
    ended_ = true;
    owner_.sockets_.erase(id_);
    if (!owner_.stopping_.load()) owner_.dispatcher_->SocketClosed(id_);
  }

  websocket::stream<TFrameCountingStream> ws_;
  const std::string id_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  size_t queuedBytes_ = 0;
  asio::steady_timer deadline_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool ended_ = false;
};

// One HTTP connection: requests one after the other; an upgrade request hands the socket on.
class TNBLClientThread::TImpl::THttpSession final
    : public TPeer,
      public std::enable_shared_from_this<THttpSession> {
 public:
  THttpSession(tcp::socket socket, TImpl& owner)
      : TPeer(owner, false), stream_(std::move(socket)), timer_(owner.ioc_) {}

  void Start() {
    // Writes tried at once never wait (see Write).
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    Read();
  }
  void Drop() override { Close(); }

 private:
  // The time to read a request and to write an answer. Moving the deadline costs no timer
  // operation: the timer, armed for an earlier deadline, arms itself again when it finds the
  // deadline moved on.
  void SetDeadline(std::optional<Clock::time_point> when) {
    deadline_ = when;
    if (when && !timerArmed_) ArmTimer(*when);
  }
  void ArmTimer(Clock::time_point when) {
    timerArmed_ = true;
    timer_.expires_at(when);
    timer_.async_wait(
        [self = shared_from_this()](const beast::error_code& ec) { self->OnTimer(ec); });
  }
  void OnTimer(const beast::error_code& ec) {
    timerArmed_ = false;
    if (ec || closed_ || !deadline_) return;
    if (Clock::now() >= *deadline_) {
      Close();  // the request did not come, or the answer did not go, in time
      return;
    }
    ArmTimer(*deadline_);
  }

  void Read() {
    const auto now = Clock::now();
    SetWaitingSince(now);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(owner_.params_.MaxHeaderBytes));
    parser_->body_limit(owner_.params_.MaxBodyBytes);
    SetDeadline(now + owner_.params_.ReadTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const beast::error_code& ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    if (closed_) return;
    SetWaitingSince(std::nullopt);
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      WriteStatus(ec == bhttp::error::body_limit ? bhttp::status::payload_too_large
                                                 : bhttp::status::request_header_fields_too_large);
      return;
    }
    if (ec) {
      // A request that cannot be parsed is answered; a peer that closed or went quiet is not.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteStatus(bhttp::status::bad_request);
        return;
      }
      Finish();
      return;
    }
    auto& request = parser_->get();
    TNBLHttpRequest info;
    readHeaders(request, info);
    if (websocket::is_upgrade(request)) {
      if (!owner_.dispatcher_->AcceptSocket(info.Host, info.Origin, info.DuplicateHeaders)) {
        WriteStatus(bhttp::status::forbidden);
        return;
      }
      SetDeadline(std::nullopt);
      timer_.cancel();
      // The WebSocket session takes the slot over, and what the peer sent after the request.
      std::string early = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      auto socket =
          std::make_shared<TSocketSession>(stream_.release_socket(), owner_, std::move(early));
      closed_ = true;
      Release();
      socket->Run(parser_->release());
      return;
    }
    info.Method = std::string(request.method_string());
    info.ContentType = std::string(request[bhttp::field::content_type]);
    info.Body = std::move(request.body());
    keepAlive_ = request.keep_alive();
    version_ = request.version();
    SetDeadline(std::nullopt);
    answered_ = false;
    owner_.dispatcher_->HandleHttp(
        info,
        [self = shared_from_this()](TNBLHttpAnswer answer) { self->Write(std::move(answer)); },
        gone_);
    if (!answered_ && !closed_) WatchPeer();
  }

  // While the request is being served nothing is read: a peer that goes meanwhile is noticed by
  // its socket turning readable with nothing to read.
  void WatchPeer() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), serial = ++watchSerial_](const beast::error_code& ec) {
          self->OnPeerStirred(ec, serial);
        });
  }
  void OnPeerStirred(const beast::error_code& ec, unsigned serial) {
    if (serial != watchSerial_ || !watching_ || closed_) return;
    watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    beast::error_code probe;
    const size_t waiting = stream_.socket().available(probe);
    if (ec || probe || waiting == 0) Close();  // closed or reset: the request is given up

    // Otherwise the bytes of a next request have come; they are read after the answer.
  }
  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++watchSerial_;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void Write(TNBLHttpAnswer answer) {
    answered_ = true;
    if (closed_) return;
    StopWatching();
    out_ = owner_.AnswerHead(answer, version_, keepAlive_);
    out_ += "Content-Length: ";
    out_ += std::to_string(answer.Body.size());
    out_ += "\r\n\r\n";
    out_ += answer.Body;
    SetDeadline(Clock::now() + owner_.params_.ReadTimeout);
    // Most answers fit the socket's buffer: written at once, the connection goes on without a
    // trip through the io context. What does not fit is written as the peer takes it.
    beast::error_code ec;
    const size_t written = stream_.socket().write_some(asio::buffer(out_), ec);
    if (!ec && written == out_.size()) {
      Written(ec);
      return;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      Written(ec);
      return;
    }
    asio::async_write(stream_, asio::buffer(out_.data() + written, out_.size() - written),
                      [self = shared_from_this()](const beast::error_code& error, size_t) {
                        self->Written(error);
                      });
  }
  void Written(const beast::error_code& ec) {
    if (closed_) return;
    if (ec || !keepAlive_) {
      Finish();
      return;
    }
    Read();
  }

  void WriteStatus(bhttp::status status) {
    keepAlive_ = false;
    Write(TNBLHttpAnswer{static_cast<int>(status), {}, {}});
  }

  //! Ends the connection after its last answer.
  void Finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    *gone_ = true;
    stream_.close();
    timer_.cancel();
    Release();
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;
  bool timerArmed_ = false;
  beast::flat_buffer buffer_{8192};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string out_;  // the answer being written
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
  bool keepAlive_ = true;
  unsigned version_ = 11;
  bool answered_ = false;
  bool watching_ = false;
  unsigned watchSerial_ = 0;
  bool closed_ = false;
};

void TNBLClientThread::TImpl::SendText(const std::string& connectionId, const std::string& text) {
  auto it = sockets_.find(connectionId);
  if (it == sockets_.end()) return;
  if (auto session = it->second.lock()) session->Send(text);
}

void TNBLClientThread::TImpl::ViewChanged(const std::string& connectionId, bool registered) {
  auto it = sockets_.find(connectionId);
  if (it == sockets_.end()) return;
  if (auto session = it->second.lock()) session->SetRegistered(registered);
}

void TNBLClientThread::TImpl::AddPeer(TPeer* peer) {
  peers_.push_back(peer);
  connections_ = static_cast<int>(peers_.size());
}

void TNBLClientThread::TImpl::RemovePeer(TPeer* peer) {
  peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
  connections_ = static_cast<int>(peers_.size());
  AdmitHeldSoon();
}

void TNBLClientThread::TImpl::AdmitHeldSoon() {
  if (held_ && !stopping_.load()) asio::post(ioc_, [this] { AdmitHeld(); });
}

bool TNBLClientThread::TImpl::DropLongestWaiting(const TPeer* except, bool socketsOnly) {
  TPeer* longest = nullptr;
  for (TPeer* peer : peers_) {
    if (peer == except || !peer->WaitingSince() || (socketsOnly && !peer->IsSocket())) continue;
    if (longest == nullptr || *peer->WaitingSince() < *longest->WaitingSince()) longest = peer;
  }
  if (longest == nullptr) return false;
  longest->Drop();
  return true;
}

void TNBLClientThread::TImpl::LimitWaitingSockets(const TPeer& newest) {
  int waiting = 0;
  for (const TPeer* peer : peers_) {
    if (peer->IsSocket() && peer->WaitingSince()) ++waiting;
  }
  if (waiting > params_.MaxWaitingSockets) DropLongestWaiting(&newest, true);
}

bool TNBLClientThread::TImpl::Admit(tcp::socket socket) {
  if (static_cast<int>(peers_.size()) >= params_.MaxConnections && !DropLongestWaiting()) {
    held_.emplace(std::move(socket));
    return false;
  }
  std::make_shared<THttpSession>(std::move(socket), *this)->Start();
  return true;
}

void TNBLClientThread::TImpl::AdmitHeld() {
  if (!held_ || stopping_.load()) return;
  tcp::socket socket = std::move(*held_);
  held_.reset();
  if (Admit(std::move(socket))) Accept();
}

const std::string& TNBLClientThread::TImpl::AnswerHead(const TNBLHttpAnswer& answer,
                                                       unsigned version, bool keepAlive) {
  for (const auto& head : answerHeads_) {
    if (head.status == answer.Status && head.version == version && head.keepAlive == keepAlive &&
        head.headers == answer.Headers)
      return head.text;
  }
  // The answer Beast writes for an empty body; its length, the last field, is taken off.
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.Status), version);
  response.set(bhttp::field::server, kServerName);
  for (const auto& [name, value] : answer.Headers) response.set(name, value);
  response.keep_alive(keepAlive);
  // Said also to an HTTP/1.0 peer, or one whose request could not be read.
  if (!keepAlive) response.set(bhttp::field::connection, "close");
  response.prepare_payload();
  std::ostringstream text;
  text << response;
  std::string head = text.str();
  constexpr std::string_view kEmptyLength = "Content-Length: 0\r\n\r\n";
  if (head.size() >= kEmptyLength.size() &&
      std::string_view(head).substr(head.size() - kEmptyLength.size()) == kEmptyLength) {
    head.resize(head.size() - kEmptyLength.size());
  }
  // The kinds are few (a status, the allowed origins); an answer beyond them is made each time.
  constexpr size_t kMaxAnswerHeads = 32;
  if (answerHeads_.size() >= kMaxAnswerHeads) {
    unkeptHead_ = std::move(head);
    return unkeptHead_;
  }
  answerHeads_.push_back(
      TAnswerHead{answer.Status, version, keepAlive, answer.Headers, std::move(head)});
  return answerHeads_.back().text;
}

void TNBLClientThread::TImpl::BackOff(const beast::error_code& ec) {
  // The dropped connection's descriptor is what the log line is written with.
  bool dropped = DropLongestWaiting();
  auto now = Clock::now();
  if (!lastBackOffLog_ || now - *lastBackOffLog_ >= kBackOffLogInterval) {
    lastBackOffLog_ = now;
    LogLine("The local server cannot accept connections (" + ec.message() +
            "): " + (dropped ? "it closed the connection that waited longest and " : "it ") +
            "tries again after a pause");
  }
  After(params_.AcceptPause, [this] { Accept(); });
}

bool TNBLClientThread::TImpl::Listen() {
  TNBLServerAddress address = params_.Address ? *params_.Address : NBLReadServerAddress();
  if (!IsLoopbackAddress(address.Address)) {
    LogLine("The local server listens on the loopback address only, not on \"" +
            address.Address.substr(0, 64) + "\"");
    address.Address = TNBLServerAddress{}.Address;
  }
  beast::error_code ec;
  auto ip = asio::ip::make_address(address.Address, ec);
  if (!ec) {
    acceptor_.emplace(ioc_);
    tcp::endpoint endpoint(ip, address.Port);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  }
  TNBLServerPolicy policy;
  policy.Address = address.Address;
  policy.Port = ec ? address.Port : acceptor_->local_endpoint().port();
  policy.AllowedOrigins = params_.AllowedOrigins.empty()
                              ? ParseOriginList(ConfigValue("allowedOrigin"))
                              : params_.AllowedOrigins;
  policy.LongPollPause = params_.LongPollPause;
  policy.LongPollLimit = params_.LongPollLimit;
  policy.MaxPollEvents = params_.MaxPollEvents;
  TNBLServerHooks hooks;
  INBLTaskQueueIntf* tasks = params_.Tasks;
  hooks.QueueToolTasks = [tasks] {
    if (tasks != nullptr) tasks->QueueToolTasks();
  };
  hooks.SetCancelled = [tasks] {
    if (tasks != nullptr) tasks->SetCancelled();
  };
  hooks.SetQueryStr = [this](const std::string& value) {
    queryString_ = value;
    INBLSettingsIntf* settings =
        params_.Settings != nullptr ? params_.Settings : &TNBLSettingsTool::Instance();
    settings->SetQueryStr(value);
  };
  hooks.Log = [](const std::string& line) { LogLine(line); };
  hooks.NewSessionId = [] {
    std::string id;
    return CreateGUIDString(id) == kS_OK ? id : std::string();
  };
  dispatcher_ = std::make_unique<TNBLServerDispatcher>(*this, std::move(hooks), policy);
  if (ec) {
    std::lock_guard lock(errorMutex_);
    listenError_ = ec.message();
    acceptor_.reset();
    LogLine("The local server cannot listen on " + address.Address + ":" +
            std::to_string(address.Port) + ": " + ec.message());
    return false;
  }
  port_ = policy.Port;
  listening_ = true;
  return true;
}

void TNBLClientThread::TImpl::Accept() {
  // The handler holds no reference on the object: the io context, a member, goes first.
  acceptor_->async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (stopping_.load() || !acceptor_ || !acceptor_->is_open()) return;
    if (isOutOfResources(ec)) {
      BackOff(ec);
      return;
    }
    // A connection held while every other was being served resumes accepting once admitted.
    if (!ec && !Admit(std::move(socket))) return;
    Accept();
  });
}

void TNBLClientThread::TImpl::Stop() {
  stopping_ = true;
  if (!thread_.joinable()) return;
  asio::post(ioc_, [this] {
    beast::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    std::vector<std::shared_ptr<TSocketSession>> open;
    for (auto& [id, weak] : sockets_) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    for (auto& session : open) session->Close();
    sockets_.clear();
    held_.reset();
    listening_ = false;
    ioc_.stop();
  });
  if (thread_.joinable()) thread_.join();
  listening_ = false;
}

// ---- TNBLClientThread -------------------------------------------------------------------------

TNBLClientThread::TNBLClientThread(TNBLClientThreadParams params)
    : impl_(std::make_shared<TImpl>(std::move(params))) {}

TNBLClientThread::~TNBLClientThread() {
  Stop();
  impl_.reset();
}

void TNBLClientThread::Start() {
  if (impl_->thread_.joinable() || impl_->publish_) return;
  if (impl_->Listen()) {
    impl_->Accept();
    impl_->thread_ = std::thread([impl = impl_.get()] {
      auto guard = asio::make_work_guard(impl->ioc_);
      impl->ioc_.run();
    });
  }
  impl_->publish_ = std::make_unique<TNBLPublishThread>(this, false);
}

void TNBLClientThread::Stop() {
  if (impl_->publish_) {
    impl_->publish_->WaitFor();  // ends on the {"type": 0} the core puts into its queue
    impl_->publish_.reset();
  }
  impl_->Stop();
}

int TNBLClientThread::GetViewCount() {
  return impl_->dispatcher_ ? impl_->dispatcher_->ViewCount() : 0;
}

std::optional<TNBLMessage> TNBLClientThread::TakeEvent() {
  return impl_->params_.Core != nullptr ? impl_->params_.Core->TakeEvent() : std::nullopt;
}

void TNBLClientThread::PutEvent(const TNBLMessage& event) {
  if (impl_->params_.Core != nullptr) impl_->params_.Core->PutEvent(event);
}

void TNBLClientThread::DeliverEvent(const TNBLMessage& event) {
  INBLPubQueueIntf* core = impl_->params_.Core;
  if (core != nullptr && core->GetLaunchType() == TtalvoNBLLaunchType::nblltEmbedded) {
    INBLSettingsIntf* settings = impl_->params_.Settings != nullptr ? impl_->params_.Settings
                                                                    : &TNBLSettingsTool::Instance();
    if (settings->GetEmbeddedView()) {
      core->PutEvent(event);
      return;
    }
  }
  if (!impl_->listening_.load() || impl_->stopping_.load()) return;
  std::weak_ptr<TImpl> weak = impl_;
  asio::post(impl_->ioc_, [weak, event] {
    if (auto impl = weak.lock(); impl && !impl->stopping_.load())
      impl->dispatcher_->DeliverEvent(event);
  });
}

bool TNBLClientThread::Listening() const { return impl_->listening_.load(); }
uint16_t TNBLClientThread::Port() const { return impl_->port_.load(); }

std::string TNBLClientThread::ListenError() const {
  std::lock_guard lock(impl_->errorMutex_);
  return impl_->listenError_;
}

std::string TNBLClientThread::QueryString() const { return impl_->queryString_; }

int TNBLClientThread::Connections() const { return impl_->connections_.load(); }

int TNBLClientThread::PendingPollEvents() const {
  return impl_->dispatcher_ ? impl_->dispatcher_->PendingPollEvents() : 0;
}

std::unique_ptr<INBLServerThread> MakeNBLClientThread(TNBLTool& core) {
  TNBLClientThreadParams params;
  params.Core = &core;
  params.Tasks = &core;
  return std::make_unique<TNBLClientThread>(std::move(params));
}

}  // namespace nimbrel
