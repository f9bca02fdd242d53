#include "products/nimbrel/talvoVKTToasterTool.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCryptTools.h"
#include "nbl_server_test_support.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(VKTCountdown, WholeDaysSignedByDirection) {
  const TDateTime now = 45000.25;
  struct Case {
    TDateTime lastShown;
    int expected;
  };
  const Case cases[] = {
      {0.0, 0},         // never shown
      {now, 0},         // today
      {now + 3.5, 3},   // in the future
      {now - 2.2, -2},  // in the past
      {now - 0.99, 0},  // less than a day ago
      {now + 1.0, 1},   // exactly a day ahead
  };
  for (const auto& c : cases) EXPECT_EQ(VKTCountdown(now, c.lastShown), c.expected) << c.lastShown;
}

//! The core as the toaster tool sees it: fixed answers, and what the tool hands back.
class FakeCore final : public IVKTToasterIntf {
 public:
  std::string GetToasterId() override { return "dept+partner"; }
  std::string GetAppVersion() override { return "2.1.0.7"; }
  TDateTime GetFirstRun() override { return 45000.75; }  // the time of day is dropped
  std::string GetLocaleName() override { return "ENU"; }
  uint8_t GetScanType() override { return 0; }
  TDateTime GetLastShown() override { return 0.0; }
  std::string GetProductId() override { return "918D30D3-AD9B-43A8-9EF7-463075DC93CD"; }
  void ShowToaster(const std::string& page, int width, int height) override {
    shown.push_back(page + "|" + std::to_string(width) + "x" + std::to_string(height));
  }
  void CloseToaster() override { ++closed; }
  std::vector<std::string> shown;
  int closed = 0;
};

class ToasterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "m"));
    InitFoundation();  // the system information the request reports
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  //! Runs the tool's check until the core hears of its end.
  void Check(TVKTToasterTool& tool) {
    tool.CheckVKT();
    auto end = std::chrono::steady_clock::now() + 20s;
    while (core_.shown.empty() && core_.closed == 0 && std::chrono::steady_clock::now() < end) {
      test::PumpFor(5ms);
    }
  }

  test::TempDir dir_;
  FakeCore core_;
};

std::string Reply(const std::string& html, const std::string& sizes) {
  return "<Root><HintsHtml><![CDATA[" + html + "]]></HintsHtml>" + sizes + "</Root>";
}

TEST_F(ToasterTool, AsksForTheInstallationsHintsAndShowsThemAtTheirSize) {
  pugi::xml_document request;
  test::FakeService service([&](const test::ServiceRequest& r) {
    std::string xml;
    DecryptTextAnsi(r.body, ProgramPassPhrase(), xml);
    request.load_string(xml.c_str());
    return test::ServiceReply{200, "text/xml",
                              Reply("<p>12 issues</p>", "<Width>340</Width><Height>120</Height>")};
  });
  TVKTToasterTool tool(&core_);
  ASSERT_TRUE(tool.HoldsMutex());
  tool.HintsLoader().HintsURL = service.url("/__svc/hints/default.ashx");
  Check(tool);
  ASSERT_EQ(core_.shown, std::vector<std::string>{"<p>12 issues</p>|340x120"});
  EXPECT_EQ(core_.closed, 0);
  auto root = request.child("request");
  EXPECT_STREQ(root.child_value("p"), "918D30D3-AD9B-43A8-9EF7-463075DC93CD");
  EXPECT_STREQ(root.child_value("b"), "dept+partner");
  EXPECT_STREQ(root.child_value("av"), "2.1.0.7");
  EXPECT_STREQ(root.child_value("id"), "20230315000000") << "the first run's date only";
  EXPECT_STREQ(root.child_value("lc"), "ENU");
  EXPECT_TRUE(root.child("cd").empty()) << "never shown: no countdown";
  EXPECT_STREQ(root.child_value("bt"), "64") << "the template machine is 64-bit";
  EXPECT_STREQ(root.child_value("sc"), "2") << "asked as the toaster";
  EXPECT_STREQ(root.child_value("st"), "0");
}

// Each way the service gives nothing to show ends the program; none leaves a process without a
// window behind.
TEST_F(ToasterTool, NoHintsAnErrorOrNoServiceEndTheProgram) {
  struct Case {
    const char* what;
    test::ServiceReply reply;
  };
  const Case cases[] = {
      {"no hints", {200, "text/xml", "<Root><HintsHtml>NONE</HintsHtml></Root>"}},
      {"server error", {500, "text/xml", "oops"}},
      {"wrong document", {200, "text/xml", "<Other/>"}},
  };
  for (const auto& c : cases) {
    test::FakeService service([&](const test::ServiceRequest&) { return c.reply; });
    core_ = FakeCore();
    TVKTToasterTool tool(&core_);
    tool.HintsLoader().HintsURL = service.url("/h");
    tool.HintsLoader().RetryPause = 10ms;
    Check(tool);
    EXPECT_EQ(core_.closed, 1) << c.what;
    EXPECT_TRUE(core_.shown.empty()) << c.what;
  }

  core_ = FakeCore();
  TVKTToasterTool offline(&core_);
  offline.HintsLoader().HintsURL = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/h";
  offline.HintsLoader().RetryPause = 10ms;
  Check(offline);
  EXPECT_EQ(core_.closed, 1) << "service unreachable";
}

// Two toaster tools never run at once: a second one waits for the first only so long, then holds
// nothing and ends the program without asking the service; once the first is gone the mutex is
// free again. A holder that lets go within the wait hands it over.
TEST_F(ToasterTool, TheMutexOrdersToolsWithABoundedWait) {
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{200, "text/xml", Reply("x", "")};
  });
  auto first = std::make_unique<TVKTToasterTool>(&core_);
  ASSERT_TRUE(first->HoldsMutex());
  const auto start = std::chrono::steady_clock::now();
  FakeCore secondCore;
  TVKTToasterTool second(&secondCore, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(second.HoldsMutex());
  second.HintsLoader().HintsURL = service.url("/h");
  second.CheckVKT();
  EXPECT_EQ(secondCore.closed, 1);
  EXPECT_EQ(service.count(), 0u);

  // The first tool lets go while a third one waits.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    first.reset();
  });
  FakeCore thirdCore;
  TVKTToasterTool third(&thirdCore, 10s);
  release.join();
  EXPECT_TRUE(third.HoldsMutex());

  // A tool without the core's interface checks nothing.
  TVKTToasterTool none(nullptr, 10ms);
  none.CheckVKT();
  EXPECT_FALSE(none.HintsLoader().Requesting());
}

}  // namespace
}  // namespace nimbrel
