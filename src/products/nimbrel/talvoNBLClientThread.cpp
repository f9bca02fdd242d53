#include "products/nimbrel/talvoNBLClientThread.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "products/nimbrel/NBLConfig.h"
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
    if (value <= 65535) result.Port = static_cast<uint16_t>(value);
  }
  RegValue url;
  if (regQueryValue(key.get(), "serverurl", url) == regerr::Success &&
      (url.type == regtype::Sz || url.type == regtype::ExpandSz)) {
    std::string text = utf16leToUtf8(reinterpret_cast<const uint8_t*>(url.data.data()),
                                     url.data.size() & ~size_t{1});
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (!text.empty()) result.Address = text;
  }
  return result;
}

class TNBLClientThread::TImpl final : public std::enable_shared_from_this<TImpl>,
                                      public INBLServerHost {
 public:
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

  bool Listen();
  void Accept();
  void Stop();

  TNBLClientThreadParams params_;
  std::optional<tcp::acceptor> acceptor_;
  std::unique_ptr<TNBLServerDispatcher> dispatcher_;
  std::map<std::string, std::weak_ptr<TSocketSession>> sockets_;
  std::thread thread_;
  std::unique_ptr<TNBLPublishThread> publish_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<int> sessions_{0};
  mutable std::mutex errorMutex_;
  std::string listenError_;
  std::string queryString_;
  asio::io_context ioc_{1};  // last: destroyed first
};

namespace {

// More connections at once than any page needs; further ones are closed at once.
constexpr int kMaxConnections = 256;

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

}  // namespace

// One WebSocket connection: accepted after its upgrade request passed the checks.
class TNBLClientThread::TImpl::TSocketSession final
    : public std::enable_shared_from_this<TSocketSession> {
 public:
  TSocketSession(tcp::socket socket, TImpl& owner)
      : ws_(std::move(socket)), owner_(owner), id_(newConnectionId()) {}

  void Run(bhttp::request<bhttp::string_body> request) {
    // A quiet page is pinged; one that does not answer within the idle time is dropped.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = owner_.params_.ReadTimeout;
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws_.set_option(deflate);
    ws_.read_message_max(owner_.params_.MaxMessageBytes);
    ws_.async_accept(
        request, [self = shared_from_this()](const beast::error_code& ec) { self->OnAccept(ec); });
  }

  void Send(const std::string& text) {
    outbox_.push_back(text);
    if (outbox_.size() == 1) WriteNext();
  }

  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void OnAccept(const beast::error_code& ec) {
    if (ec) return;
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
      owner_.sockets_.erase(id_);
      if (!owner_.stopping_.load()) owner_.dispatcher_->SocketClosed(id_);
      return;
    }
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      owner_.dispatcher_->HandleSocketMessage(id_, text);
    } else {
      buffer_.consume(buffer_.size());
    }
    Read();
  }
  void WriteNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = shared_from_this()](const beast::error_code& ec, size_t) {
                      self->outbox_.pop_front();
                      if (ec) {
                        self->outbox_.clear();
                        return;
                      }
                      if (!self->outbox_.empty()) self->WriteNext();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  TImpl& owner_;
  const std::string id_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
};

// One HTTP connection: requests one after the other; an upgrade request hands the socket on.
class TNBLClientThread::TImpl::THttpSession final
    : public std::enable_shared_from_this<THttpSession> {
 public:
  THttpSession(tcp::socket socket, TImpl& owner) : stream_(std::move(socket)), owner_(owner) {
    ++owner_.sessions_;
  }
  ~THttpSession() { --owner_.sessions_; }

  void Start() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(owner_.params_.MaxHeaderBytes));
    parser_->body_limit(owner_.params_.MaxBodyBytes);
    stream_.expires_after(owner_.params_.ReadTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const beast::error_code& ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      WriteStatus(ec == bhttp::error::body_limit ? bhttp::status::payload_too_large
                                                 : bhttp::status::request_header_fields_too_large);
      return;
    }
    if (ec) {
      Shutdown();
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
      stream_.expires_never();
      auto socket = std::make_shared<TSocketSession>(stream_.release_socket(), owner_);
      socket->Run(parser_->release());
      return;
    }
    info.Method = std::string(request.method_string());
    info.ContentType = std::string(request[bhttp::field::content_type]);
    info.Body = std::move(request.body());
    keepAlive_ = request.keep_alive();
    version_ = request.version();
    stream_.expires_never();
    owner_.dispatcher_->HandleHttp(info, [self = shared_from_this()](TNBLHttpAnswer answer) {
      self->Write(std::move(answer));
    });
  }

  void Write(TNBLHttpAnswer answer) {
    auto response = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(answer.Status), version_);
    response->set(bhttp::field::server, "Nimbrel");
    for (const auto& [name, value] : answer.Headers) response->set(name, value);
    response->body() = std::move(answer.Body);
    response->keep_alive(keepAlive_);
    response->prepare_payload();
    stream_.expires_after(owner_.params_.ReadTimeout);
    bhttp::async_write(stream_, *response,
                       [self = shared_from_this(), response](const beast::error_code& ec, size_t) {
                         if (ec || !response->keep_alive()) {
                           self->Shutdown();
                           return;
                         }
                         self->Read();
                       });
  }

  void WriteStatus(bhttp::status status) {
    keepAlive_ = false;
    Write(TNBLHttpAnswer{static_cast<int>(status), {}, {}});
  }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  TImpl& owner_;
  beast::flat_buffer buffer_{8192};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

void TNBLClientThread::TImpl::SendText(const std::string& connectionId, const std::string& text) {
  auto it = sockets_.find(connectionId);
  if (it == sockets_.end()) return;
  if (auto session = it->second.lock()) session->Send(text);
}

bool TNBLClientThread::TImpl::Listen() {
  TNBLServerAddress address = params_.Address ? *params_.Address : NBLReadServerAddress();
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
    if (!ec && sessions_.load() < kMaxConnections) {
      std::make_shared<THttpSession>(std::move(socket), *this)->Start();
    }
    Accept();
  });
}

void TNBLClientThread::TImpl::Stop() {
  stopping_ = true;
  if (!thread_.joinable()) return;
  asio::post(ioc_, [this] {
    beast::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto& [id, weak] : sockets_) {
      if (auto session = weak.lock()) session->Close();
    }
    sockets_.clear();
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
