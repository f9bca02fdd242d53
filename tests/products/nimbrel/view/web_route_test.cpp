// The web route: the scan page in Debian's headless chromium, served from the pages' web origin
// and talking to the program's local server as a page of the maker's site does. The page shows
// the same scan as in the view window; a page from another origin is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "products/nimbrel/NBLMain.h"
#include "products/nimbrel/talvoNBLClientThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "scripted_checks.h"
#include "support/test_support.h"
#include "view_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Put before the page's scripts: every message the page's WebSocket receives, and the page's
// state after it, is reported to the page's own server.
constexpr const char* kReporter = R"(<script>
(function () {
  var Native = window.WebSocket;
  function report(kind, text) {
    setTimeout(function () {
      var total = document.getElementById("problem_total");
      var results = document.getElementById("status_results");
      var x = new XMLHttpRequest();
      x.open("POST", "/report", true);
      x.send(JSON.stringify({ kind: kind, text: text,
        problems: total ? total.textContent : "",
        results: results ? results.style.display !== "none" : false }));
    }, 0);
  }
  window.WebSocket = function (url, protocols) {
    var ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    ws.addEventListener("open", function () { report("open", ""); });
    ws.addEventListener("message", function (e) { report("message", String(e.data)); });
    ws.addEventListener("error", function () { report("error", ""); });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
})();
</script>
)";

//! The pages' web site: serves the unpacked view pages as they are (the page's URL names the
//! program's server port) and takes the reporter's reports.
class PageSite {
 public:
  explicit PageSite(std::filesystem::path folder) : folder_(std::move(folder)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageSite() {
    stop_ = true;
    beast::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<nlohmann::json> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void Serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      Answer(socket);
    }
  }
  void Answer(tcp::socket& socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(socket, buffer, req, ec);
    if (ec) return;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    std::string target(req.target());
    target = target.substr(0, target.find('?'));
    if (req.method() == bhttp::verb::post && target == "/report") {
      auto value = nlohmann::json::parse(req.body(), nullptr, false);
      std::lock_guard lock(mutex_);
      if (!value.is_discarded()) reports_.push_back(std::move(value));
    } else {
      std::string name = target.substr(target.rfind('/') + 1);
      std::string body = name.empty() || name.find("..") != std::string::npos
                             ? std::string()
                             : test::readFile(folder_ / name);
      if (body.empty()) {
        res.result(bhttp::status::not_found);
      } else if (name == "DEFAULT.HTML") {
        body.insert(body.find("<script"), kReporter);
        res.set(bhttp::field::content_type, "text/html; charset=utf-8");
      } else if (name.ends_with(".JS")) {
        res.set(bhttp::field::content_type, "text/javascript");
      } else if (name.ends_with(".CSS")) {
        res.set(bhttp::field::content_type, "text/css");
      } else if (name.ends_with(".PNG")) {
        res.set(bhttp::field::content_type, "image/png");
      }
      res.body() = std::move(body);
    }
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::filesystem::path folder_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<nlohmann::json> reports_;
};

//! Debian's chromium, headless, with a fresh profile; ended (by its id) with the object.
class HeadlessChromium {
 public:
  explicit HeadlessChromium(const std::string& url) {
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--user-data-dir=" + profile_.path().string()};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    if (access(args[0].c_str(), X_OK) != 0) return;
    // Everything the child needs is made before fork: it only calls exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~HeadlessChromium() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);  // its own process group: the browser and its helpers
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  //! False when chromium could not be started or ended at once.
  bool Running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  test::TempDir profile_;
  pid_t pid_ = -1;
};

class WebRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = test::ViewPageLibrary();
    if (library_.empty()) GTEST_SKIP() << "the view page library has not been built";
    test::EnsureTestApplication();
    platform::Machine::setCurrent(platform::Machine::open(dir_.path() / "machine"));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
    TNBLSettingsTool::Instance().SetEmbeddedView(false);
    ASSERT_GT(test::UnpackPageLibrary(library_, dir_.path() / "site"), 10);
  }
  void TearDown() override {
    form_.reset();
    platform::mainLoop().processPending();
    if (platform::mainLoop().quitRequested()) platform::mainLoop().runUntilQuit();
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }

  //! The program on the web route: its server on a free port, accepting pages of origin.
  void StartProgram(const std::string& origin) {
    TNBLToolServices services;
    services.makeToolFactory = [] { return std::make_unique<test::ScriptedFactory>(); };
    services.makeServerThread = [this,
                                 origin](TNBLTool& core) -> std::unique_ptr<INBLServerThread> {
      TNBLClientThreadParams params;
      params.Core = &core;
      params.Tasks = &core;
      params.AllowedOrigins = {origin};
      params.Address = TNBLServerAddress{"127.0.0.1", 0};
      auto server = std::make_unique<TNBLClientThread>(std::move(params));
      server_ = server.get();
      return server;
    };
    form_ = std::make_unique<TMainForm>(std::vector<std::string>{"/launch"}, std::move(services));
    form_->FormCreate();
    ASSERT_TRUE(test::WaitUntil([&] { return server_ != nullptr && server_->Listening(); }, 20s))
        << "the local server does not listen";
  }

  static std::vector<nlohmann::json> Messages(const std::vector<nlohmann::json>& reports) {
    std::vector<nlohmann::json> messages;
    for (const auto& r : reports) {
      if (r.value("kind", "") != "message") continue;
      auto value = nlohmann::json::parse(r.value("text", ""), nullptr, false);
      if (!value.is_discarded()) messages.push_back(value);
    }
    return messages;
  }

  std::filesystem::path library_;
  test::TempDir dir_;
  std::unique_ptr<TMainForm> form_;
  TNBLClientThread* server_ = nullptr;
};

TEST_F(WebRoute, TheScanPageInChromiumShowsTheScan) {
  PageSite site(dir_.path() / "site");
  StartProgram(site.Origin());
  // The program's server runs on a port of its own (not 1086): the page's URL names it.
  ASSERT_NE(server_->Port(), 1086);
  HeadlessChromium chromium(site.Origin() +
                            "/DEFAULT.HTML?lang=en&serverport=" + std::to_string(server_->Port()));
  std::this_thread::sleep_for(500ms);
  if (!chromium.Running()) GTEST_SKIP() << "chromium could not be started";

  // The page registers, asks for the scan when its start animation has run, and receives every
  // event of the scan over its WebSocket.
  auto ended = [&] {
    for (const auto& m : Messages(site.Reports())) {
      if (m.value("type", -1) == 10) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::WaitUntil(ended, 90s)) << "the page saw no end of the scan";
  ASSERT_TRUE(test::WaitUntil([&] { return site.Reports().back().value("results", false); }, 10s));

  std::map<int, int> counts;
  for (const auto& m : Messages(site.Reports())) ++counts[m.value("type", -1)];
  EXPECT_EQ(counts[5], 1);  // registered
  EXPECT_EQ(counts[8], 1);
  EXPECT_GE(counts[9], 1);
  EXPECT_EQ(counts[11], 8);
  EXPECT_GE(counts[12], 8);
  EXPECT_EQ(counts[13], 8);
  EXPECT_EQ(counts[10], 1);
  // The same findings as in the view window: 7 problems in all.
  EXPECT_EQ(site.Reports().back().value("problems", ""), "7");
  EXPECT_EQ(server_->GetViewCount(), 1);
}

TEST_F(WebRoute, APageOfAnotherOriginIsRefused) {
  PageSite allowed(dir_.path() / "site");
  PageSite foreign(dir_.path() / "site");
  StartProgram(allowed.Origin());
  HeadlessChromium chromium(foreign.Origin() +
                            "/DEFAULT.HTML?lang=en&serverport=" + std::to_string(server_->Port()));
  std::this_thread::sleep_for(500ms);
  if (!chromium.Running()) GTEST_SKIP() << "chromium could not be started";

  // The page loads (its own site serves it) but the program's server refuses its WebSocket and
  // its long poll: no registration, no scan, no event.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& r : foreign.Reports()) {
          if (r.value("kind", "") == "error") return true;
        }
        return false;
      },
      30s))
      << "the page's WebSocket was not refused";
  test::Spin(3s);
  EXPECT_TRUE(Messages(foreign.Reports()).empty());
  EXPECT_EQ(server_->GetViewCount(), 0);
  EXPECT_EQ(server_->PendingPollEvents(), 0);
}

}  // namespace
}  // namespace nimbrel
