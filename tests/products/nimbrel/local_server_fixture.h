// The local server on a port of its own, with the core as the server sees it, for the server's
// test suites.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/talvoCommonPaths.h"
#include "nbl_server_test_support.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"
#include "products/nimbrel/talvoNBLClientThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "support/test_support.h"

namespace nimbrel::test {

// Both the default allowed origin in StartServer and the origin Register sends, so the two have to
// stay the same for registration under the default settings.
inline constexpr const char* kOrigin = "https://scan.example.test";

// The core as the server sees it: its publish queue, the launch type and the scan control.
class FakeCore final : public INBLPubQueueIntf, public INBLTaskQueueIntf {
 public:
  std::optional<TNBLMessage> TakeEvent() override { return events.Take(true, true); }
  // Kept apart from events, so an event the server passes back is not handed out again by
  // TakeEvent.
  void PutEvent(const TNBLMessage& event) override { backToCore.push_back(event); }
  void DeliverEvent(const TNBLMessage&) override {}
  int GetViewCount() override { return 0; }
  TtalvoNBLLaunchType GetLaunchType() override { return launchType; }

  std::optional<TNBLMessage> TakeTask() override { return std::nullopt; }
  void PutTask(const TNBLMessage&) override {}
  void RunTask(const TNBLMessage&) override {}
  void ScanBegin() override {}
  void ScanEnd() override {}
  void SetCancelled() override { ++cancels; }
  void StartWorkThread(TtalvoNBLCommType, int) override {}
  void QueueToolTasks() override {
    // Checks that the server asks for a scan on the main thread and not on one of its own; the
    // call is counted even when the check fails.
    EXPECT_TRUE(platform::mainLoop().isMainThread());
    ++scans;
  }

  TtalvoGenericBlockingQueue<TNBLMessage> events;
  std::vector<TNBLMessage> backToCore;
  TtalvoNBLLaunchType launchType = TtalvoNBLLaunchType::nblltWeb;
  // Atomic, so a test can read the counters while another thread may be calling the core.
  std::atomic<int> scans{0};
  std::atomic<int> cancels{0};
};

class LocalServerFixture : public ::testing::Test {
 protected:
  // The machine is put in place before the foundation starts, so that starts on this test's own
  // directory. Freeing the settings instance drops one left by an earlier test.
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
  }
  // The server goes first, while the core and the machine are still there.
  void TearDown() override {
    if (server_) StopServer();
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }

  // Core and Tasks are always replaced by the fixture's core; origins and address are filled in
  // only when the test left them empty. Port 0 lets the system choose a free port, which is read
  // back into port_. A failed ASSERT leaves only this function, not the calling test.
  void StartServer(TNBLClientThreadParams params = {}) {
    params.Core = &core_;
    params.Tasks = &core_;
    if (params.AllowedOrigins.empty()) params.AllowedOrigins = {kOrigin};
    if (!params.Address) params.Address = TNBLServerAddress{"127.0.0.1", 0};
    server_ = std::make_unique<TNBLClientThread>(std::move(params));
    server_->Start();
    ASSERT_TRUE(server_->Listening()) << server_->ListenError();
    port_ = server_->Port();
  }
  // The message put first gives a publish thread waiting in TakeEvent something to take, so that
  // it can go on and end.
  void StopServer() {
    core_.events.Put(MakeCoreMessage(0));
    server_->Stop();
    server_.reset();
  }
  // Has the publish thread deliver an event and waits until it has gone through the main loop.
  void Publish(const TNBLMessage& event) {
    core_.events.Put(event);
    PumpFor(std::chrono::milliseconds(100));
  }
  // Gives the session ID from the answer. Parsing without exceptions turns an unreadable body into
  // a value that is no object, and the result is then an empty string.
  std::string Register() {
    auto r = Pumped([&] { return HttpCall(port_, "ILP", R"([{"type":1,"args":[]}])", kOrigin); });
    auto answer = nlohmann::json::parse(r.body, nullptr, false);
    return answer.is_object() ? answer["data"]["sessionID"].get<std::string>() : std::string();
  }

  TempDir dir_;
  FakeCore core_;
  std::unique_ptr<TNBLClientThread> server_;
  uint16_t port_ = 0;
};

}  // namespace nimbrel::test
