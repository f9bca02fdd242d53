/*
 * Exercises the program's update path from end to end against small local HTTP services: the
 * enciphered check for a new version, the download with its progress reports and end codes, and
 * the start of the downloaded installer. Every test works on a machine opened in a temporary
 * folder and on the process-wide download manager, which the fixture resets before and after.
 * Downloads run in the background, so a test starts one, pumps until the recorder sees the end,
 * and only then looks at the code, the message and the file.
 */
#include "products/nimbrel/talvoNBLUpdateHelper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <pugixml.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCryptTools.h"
#include "helpers/talvoInternetTools.h"
#include "nbl_server_test_support.h"
#include "platform/downloads/download_jobs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "platform/winpath.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Makes a reply as the service would send it. Requests and replies use the same pass phrase, so
// the fake service below can read a request with the matching decipher call.
std::string Encipher(const std::string& text) {
  std::string cipher;
  EncryptTextAnsi(text, ProgramPassPhrase(), cipher);
  return cipher;
}

// Records what a download reports and leaves both reference parameters as they came, so the
// recorder never influences the transfer. code starts at -1, which tells "no end reported yet"
// from an end with 0.
class Progress final : public IBITSProgressIntf {
 public:
  void DownloadStarted() override { ++started; }
  void DownloadProgress(const std::string& msg, bool&, int64_t transferred,
                        int64_t total) override {
    messages.push_back(msg);
    last = {transferred, total};
    times.push_back(std::chrono::steady_clock::now());
  }
  void DownloadComplete(int& exitCode, const std::string& msg) override {
    ++completed;
    code = exitCode;
    message = msg;
  }
  int started = 0, completed = 0, code = -1;
  std::string message;
  std::vector<std::string> messages;
  std::pair<int64_t, int64_t> last{0, 0};
  std::vector<std::chrono::steady_clock::time_point> times;
};

class WebUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "m"));
    InitFoundation();
    platform::downloads::DownloadManager::instance().reset();
    std::filesystem::create_directories(Linux(CommonDataFolder() + "NBL"));
  }
  void TearDown() override {
    // The manager is reset while the machine is still set, so that no job outlives the machine it
    // was started on.
    platform::downloads::DownloadManager::instance().reset();
    platform::Machine::setCurrent(nullptr);
  }
  // Pumps in steps of 10 ms so that callbacks can arrive, for at most 20 seconds. It does not
  // report a timeout itself: completed is then still 0 and code still -1, and the caller's own
  // checks fail.
  void WaitForEnd(Progress& p) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (p.completed == 0 && std::chrono::steady_clock::now() < end) test::PumpFor(10ms);
  }
  // The conversion result is dereferenced unchecked, so only paths that the machine can map may be
  // passed.
  std::filesystem::path Linux(const std::string& win) { return *platform::toLinuxPath(win); }
  std::string LocalFile() { return CommonDataFolder() + "NBL\\NimbrelSetup.exe"; }

  test::TempDir dir_;
};

TEST_F(WebUpdate, RequestDocument) {
  std::string xml = BuildUpdateRequestXml("PID", "BRAND", "1.2.3.4", "en-US", false, 7, true);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos);
  auto request = doc.child("Request");
  EXPECT_STREQ(request.attribute("Version").value(), "1");
  EXPECT_STREQ(request.child("ProductInfo").child("Product").attribute("Version").value(),
               "1.2.3.4");
  EXPECT_STREQ(request.child("ProductInfo").child("Brand").attribute("ID").value(), "BRAND");
  EXPECT_STREQ(request.child("WebUpdateRequest").child("OS").child_value(), "7");
  EXPECT_STREQ(request.child("WebUpdateRequest").child("Bit").child_value(), "64");
  EXPECT_STREQ(request.child("WebUpdateRequest").child("ThrottleID").child_value(), "1");
  std::string forced = BuildUpdateRequestXml("PID", "B", "1.2.3.4", "en", true, 7, false);
  EXPECT_NE(forced.find("Version=\"0.0.0.0\""), std::string::npos);
}

TEST_F(WebUpdate, CheckAnswersOfferedDeclinedAndFailures) {
  // The service's handler captures these three by reference, which lets each step change the next
  // answer. They are declared before the service so that they outlive it.
  std::string reply;
  int status = 200;
  std::string sentProduct;
  test::FakeService service([&](const test::ServiceRequest& r) {
    std::string xml;
    DecryptTextAnsi(r.body, ProgramPassPhrase(), xml);
    pugi::xml_document doc;
    doc.load_string(xml.c_str());
    sentProduct =
        doc.child("Request").child("ProductInfo").child("Product").attribute("ID").value();
    return test::ServiceReply{status, "text/xml", reply};
  });
  TNBLUpdateHelper helper;
  std::string url = "x";
  reply = Encipher(
      "<R><WebUpdateResponse><ShellUrl>http://dl.test/setup.exe</ShellUrl><Mandatory>true"
      "</Mandatory></WebUpdateResponse></R>");
  EXPECT_TRUE(helper.IsUpdateAvailable(service.url("/__svc/webupdate/handler.ashx"), "PID", "B",
                                       "1.0", "en", false, url));
  EXPECT_EQ(url, "http://dl.test/setup.exe");
  EXPECT_TRUE(helper.IsRequired());
  EXPECT_EQ(sentProduct, "PID");

  reply = Encipher(
      "<R><WebUpdateResponse><ShellUrl>http://dl.test/s.exe</ShellUrl>"
      "<Mandatory>maybe</Mandatory></WebUpdateResponse></R>");
  EXPECT_TRUE(helper.IsUpdateAvailable(service.url("/u"), "PID", "B", "1.0", "en", false, url));
  EXPECT_FALSE(helper.IsRequired()) << "no Boolean counts as false";

  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // A refusal must also clear what the offer before it left behind, so the URL is compared with
  // the empty string each time. The 404 case carries a complete offer in its body, which shows
  // that the status is judged before the content.
  const Case declined[] = {
      {"no ShellUrl", 200, Encipher("<R><WebUpdateResponse/></R>")},
      {"404", 404,
       Encipher("<R><WebUpdateResponse><ShellUrl>x</ShellUrl></WebUpdateResponse></R>")},
      {"empty body", 200, ""},
      {"not enciphered", 200, "<R/>"},
  };
  for (const auto& c : declined) {
    status = c.status;
    reply = c.body;
    EXPECT_FALSE(helper.IsUpdateAvailable(service.url("/u"), "PID", "B", "1.0", "en", false, url))
        << c.name;
    EXPECT_EQ(url, "") << c.name;
    EXPECT_FALSE(helper.IsRequired()) << c.name;
  }
  // Here no server answers at all, and that too ends as "no update" and not as an exception.
  EXPECT_FALSE(
      helper.IsUpdateAvailable("http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/u", "P",
                               "B", "1", "en", false, url));
}

TEST_F(WebUpdate, CheckGoesThroughTheProxyOfTheInternetSettings) {
  test::FakeService proxy([](const test::ServiceRequest&) {
    return test::ServiceReply{200, "text/xml",
                              Encipher("<R><WebUpdateResponse><ShellUrl>http://dl.test/s.exe"
                                       "</ShellUrl></WebUpdateResponse></R>")};
  });
  // The proxy value mixes a <local> mark, an https entry on port 1 and the http entry of the fake.
  // The http request has to pick the last of them.
  ASSERT_EQ(platform::importRegText(
                "Windows Registry Editor Version 5.00\n\n"
                "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                "Settings]\n\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"<local> "
                "https=127.0.0.1:1 http=127.0.0.1:" +
                std::to_string(proxy.port()) + "\"\n"),
            0);
  // Nothing listens at this address, so the check can succeed only through the proxy.
  std::string direct = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/u";
  TNBLUpdateHelper helper;
  std::string url;
  EXPECT_TRUE(helper.IsUpdateAvailable(direct, "P", "B", "1", "en", false, url));
  EXPECT_EQ(url, "http://dl.test/s.exe");
  ASSERT_EQ(proxy.count(), 1u);
  // A proxy receives the full URL as the request target and not just the path, so the target
  // equals the direct address.
  EXPECT_EQ(proxy.requests()[0].target, direct);
}

TEST_F(WebUpdate, DownloadEndsWithTheFileInPlace) {
  std::string installer(200000, 'I');
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{200, "application/octet-stream", installer};
  });
  TNBLUpdateHelper helper;
  // The short interval keeps the test quick.
  helper.PollInterval = 20ms;
  Progress p;
  helper.GetAvailableUpdate(service.url("/setup.exe"), LocalFile(), "Nimbrel Update", &p);
  WaitForEnd(p);
  EXPECT_EQ(p.started, 1);
  EXPECT_EQ(p.completed, 1);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(helper.DownloadedFile(), LocalFile());
  // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 characters twice.
  EXPECT_TRUE(test::readFile(Linux(LocalFile())) == installer);
  EXPECT_EQ(p.last, (std::pair<int64_t, int64_t>{200000, 200000}));
  // The whole size is reported half a second after the last count of the transfer.
  ASSERT_GE(p.times.size(), 2u);
  EXPECT_GE(p.times.back() - p.times[p.times.size() - 2], 500ms);
  EXPECT_TRUE(helper.Downloader()->DownloadSucceeded());
  EXPECT_TRUE(platform::downloads::DownloadManager::instance().jobs().empty());
}

TEST_F(WebUpdate, MissingRemoteFileEndsWithTheErrorTextAndNoFile) {
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{404, "text/html", "gone"};
  });
  // No connectivity check answers: the check is tried again 1.5 s after the first try.
  TInternetCheckSettings offline = InternetCheckSettings();
  // The settings are global to the process. The old ones are put back right after the wait, before
  // any check, so later tests do not inherit the closed port.
  const TInternetCheckSettings before = offline;
  offline.ConnectivityCheckURL = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/";
  offline.ConnectivityFallbackURL = offline.ConnectivityCheckURL;
  SetInternetCheckSettings(offline);
  TNBLUpdateHelper helper;
  helper.PollInterval = 20ms;
  Progress p;
  const auto start = std::chrono::steady_clock::now();
  helper.GetAvailableUpdate(service.url("/setup.exe"), LocalFile(), "Nimbrel Update", &p);
  WaitForEnd(p);
  SetInternetCheckSettings(before);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  // The end code is 0 here as well, just as after a good download. Only the message and
  // DownloadSucceeded tell the two apart, so a caller must not take 0 alone as success.
  EXPECT_EQ(p.code, 0);
  EXPECT_NE(p.message.find("404"), std::string::npos) << p.message;
  EXPECT_FALSE(std::filesystem::exists(Linux(LocalFile())));
  EXPECT_FALSE(helper.Downloader()->DownloadSucceeded());
}

TEST_F(WebUpdate, CancelDuringTheTransferEndsWithThree) {
  test::FakeService service([&](const test::ServiceRequest&) {
    // The answer is held back for 2 seconds and the cancel comes after 200 ms, so it lands while
    // the transfer is still waiting.
    return test::ServiceReply{200, "application/octet-stream", "late", 2000ms};
  });
  TNBLUpdateHelper helper;
  helper.PollInterval = 20ms;
  Progress p;
  helper.GetAvailableUpdate(service.url("/setup.exe"), LocalFile(), "Nimbrel Update", &p);
  test::PumpFor(200ms);
  helper.Downloader()->CancelUpdate();
  WaitForEnd(p);
  EXPECT_EQ(p.code, 3);
  EXPECT_TRUE(helper.Downloader()->DownloadCanceled());
  EXPECT_FALSE(std::filesystem::exists(Linux(LocalFile())));
}

TEST_F(WebUpdate, BadLocalFileEndsWithSixtyThree) {
  TtalvoBITSHandler handler("job", nullptr);
  Progress p;
  TtalvoBITSHandler bad("Nimbrel Update", &p);
  bad.AddJobFile("http://127.0.0.1:1/setup.exe", "C:\\No\\Such\\Folder\\setup.exe");
  // There is no waiting in this test: the codes are read straight after PerformUpdate, so both
  // refusals are reported before it returns.
  bad.PerformUpdate();
  EXPECT_EQ(p.code, 63);
  TtalvoBITSHandler empty("Nimbrel Update 2", &p);
  empty.PerformUpdate();
  EXPECT_EQ(p.code, 13) << "no files: no job";
}

TEST_F(WebUpdate, OnlyASignedCopyIsStarted) {
  std::string file = CommonDataFolder() + "NBL\\NimbrelSetup.exe";
  test::writeFile(Linux(file), "MZ not really");
  {
    TNBLUpdateHelper helper;  // the maker's real signature check
    EXPECT_FALSE(helper.LaunchUpdate(file)) << "an unsigned installer is not started";
  }
  std::string checked;
  // This check stands in for the signature check and approves everything. It examines the file at
  // the very moment it is handed over, before anything is started.
  TNBLUpdateHelper helper([&](const std::string& path) {
    checked = path;
    struct stat st {};
    EXPECT_EQ(::stat(Linux(path).c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others, so none of them may be set. For the
    // folder, 077 covers every right of group and others.
    EXPECT_EQ(st.st_mode & 0222, 0u) << "the checked copy cannot be written";
    EXPECT_EQ(::stat(Linux(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "its folder is the program's alone";
    return true;
  });
  // The name is mapped to /bin/true, so the launch really runs a program, but one that does
  // nothing. The mapping is removed straight after the launch, so later tests do not find it.
  platform::registerOwnProgram("NimbrelSetup.exe", "/bin/true");
  EXPECT_TRUE(helper.LaunchUpdate(file));
  platform::unregisterOwnProgram("NimbrelSetup.exe");
  // The check was given a copy at another path, but under the same file name, which is the name
  // registered above.
  EXPECT_NE(checked, file);
  EXPECT_EQ(platform::winFileName(checked), "NimbrelSetup.exe");
  bool logged = false;
  for (const auto& entry : platform::readCommandLog()) {
    if (entry.commandLine.find(checked) != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged) << "the checked copy is what starts, through the command runner";
  // A file that does not exist is refused even though the injected check would approve anything.
  EXPECT_FALSE(helper.LaunchUpdate(CommonDataFolder() + "NBL\\missing.exe"));
}

}  // namespace
}  // namespace nimbrel
