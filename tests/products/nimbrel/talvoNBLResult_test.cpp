/*
 * Runs the result post and the URL wait thread against a fake service on this machine and checks
 * how configuration values reach their settings. The post tests put the service in the role of the
 * far end: it deciphers the request, enciphers its reply, and may fail, stall or hold back its
 * answer. The thread tests attach an Outcome before the start, then pump the main thread until a
 * final event is counted and the thread has ended. The configuration test changes process-wide
 * settings and puts them back at its end.
 */
#include "products/nimbrel/talvoNBLResult.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "helpers/talvoCryptTools.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "nbl_server_test_support.h"
#include "platform/thread_priority.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLHttp.h"
#include "support/fake_service.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Uses the same pass phrase as Decipher, so the fake service can write replies that the post is
// able to read.
std::string Encipher(const std::string& text) {
  std::string cipher;
  EncryptTextAnsi(text, ProgramPassPhrase(), cipher);
  return cipher;
}

std::string Decipher(const std::string& cipher) {
  std::string text;
  DecryptTextAnsi(cipher, ProgramPassPhrase(), text);
  return text;
}

// Result is JSON held as text, while Status is a real array. The type is needed locally only: the
// answer gets it back although it is never sent.
const TNBLMessage kRequest = {
    {"type", 2}, {"Result", R"({"results":[{"tool":1}]})"}, {"Status", {1, 2, 3}}};

TEST(ResultPosting, SendsTheEncipheredRequestAndDeciphersTheAnswer) {
  test::FakeService service([](const test::ServiceRequest& r) {
    // Parsing raises on text that is no JSON, so a body sent in plain form would not get as far as
    // the checks below.
    auto sent = TNBLMessage::parse(Decipher(r.body));
    EXPECT_FALSE(sent.contains("type")) << "the queue's type is not sent";
    EXPECT_EQ(sent["Status"], TNBLMessage({1, 2, 3}));
    // The reply tests two things at once: the line break after the cipher text must not disturb
    // deciphering, and its own type 99 must give way to the request's 2.
    return test::ServiceReply{200, "text/plain", Encipher(R"({"code":7,"type":99})") + "\r\n"};
  });
  TNBLMessage answer =
      NBLPostResultRequest(kRequest, service.url("/__svc/Ravelin/PostResult.ashx"));
  EXPECT_EQ(answer["code"], 7);
  EXPECT_EQ(answer["type"], 2) << "the answer takes the request's type";
  // Asserted, not just expected, because requests()[0] below needs an element.
  ASSERT_EQ(service.count(), 1u);
  EXPECT_EQ(service.requests()[0].method, "POST");
  EXPECT_EQ(service.requests()[0].target, "/__svc/Ravelin/PostResult.ashx");
}

TEST(ResultPosting, EveryFailureRaises) {
  struct Case {
    const char* name;
    test::ServiceReply reply;
  };
  // Each reply breaks a different step: "hello" deciphers but does not parse, and "[1,2]" parses
  // but is an array. The 500 reply carries a well-formed enciphered object, so only its status can
  // be the reason to raise.
  const Case cases[] = {
      {"not JSON", {200, "text/plain", Encipher("hello")}},
      {"JSON but no object", {200, "text/plain", Encipher("[1,2]")}},
      {"not enciphered", {200, "text/plain", "{\"code\":1}"}},
      {"HTTP error", {500, "text/plain", Encipher("{}")}},
      {"no answer", {200, "text/plain", "", 0ms, true}},
  };
  for (const auto& c : cases) {
    test::FakeService service([&](const test::ServiceRequest&) { return c.reply; });
    EXPECT_ANY_THROW(NBLPostResultRequest(kRequest, service.url("/r"))) << c.name;
  }
  // With no service behind the port there is no reply to judge; the failed connection itself must
  // raise.
  uint16_t closed = test::ClosedPort();
  EXPECT_ANY_THROW(
      NBLPostResultRequest(kRequest, "http://127.0.0.1:" + std::to_string(closed) + "/r"));
}

TEST(ResultPosting, ASilentServiceEndsWithTheReadTimeOut) {
  test::FakeService service([](const test::ServiceRequest&) {
    // The reply is valid but comes after 3000 ms, so a post that waited for it would succeed and
    // fail the test.
    return test::ServiceReply{200, "text/plain", Encipher("{}"), 3000ms};
  });
  TNBLResultPostOptions options;
  options.ReadTimeout = 1000ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(NBLPostResultRequest(kRequest, service.url("/r"), options));
  // The limit lies between the 1000 ms time-out and the 3000 ms reply, so staying below it shows
  // that the time-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST(ResultPosting, ACancelEndsAPostThatWaitsForTheService) {
  // Declared before the service because the handler reads it until the service is gone.
  std::atomic<bool> release{false};
  test::FakeService service([&](const test::ServiceRequest&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return test::ServiceReply{200, "text/plain", Encipher("{}")};
  });
  std::atomic<bool> cancelled{false};
  TNBLResultPostOptions options;
  // Ten minutes puts the read time-out far beyond the 30 s checked below, which leaves the cancel
  // as the only way to end in time.
  options.ReadTimeout = 10min;
  options.Cancelled = [&] { return cancelled.load(); };
  std::thread closer([&] {
    // The pause gives the post time to reach its wait for the answer before the flag changes.
    std::this_thread::sleep_for(300ms);
    cancelled = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(NBLPostResultRequest(kRequest, service.url("/r"), options));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  closer.join();
  // Lets the handler leave its loop; without this it would still be spinning when the service is
  // torn down.
  release = true;
}

TEST(ProgramConfiguration, PostTimeLimitAndWebsiteHosts) {
  test::TempDir dir;
  const std::string file = (dir.path() / "config.json").string();
  struct Case {
    nlohmann::json config;
    long long limitMs;
    const char* webSite;
    const char* search;
  };
  // Serves both as the state restored before each case and as the expected value where a case
  // names no usable host.
  const TVisitWebsiteSettings builtIn;
  // The limit is given as text and must convert to a positive number: "120000" gives 120000 ms,
  // while "soon" and "-5" give 45000 ms. An empty expected host stands for the built-in one.
  const Case cases[] = {
      {{{"resultPostTimeoutMs", "120000"},
        {"webSiteHost", "site.test"},
        {"searchHost", "find.test"}},
       120000,
       "site.test",
       "find.test"},
      // Missing or unusable values keep the defaults.
      {{{"resultPostTimeoutMs", "soon"}, {"webSiteHost", ""}}, 45000, "", ""},
      {{{"resultPostTimeoutMs", "-5"}}, 45000, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // The shipped configuration names the built-in hosts; the case's file overrides it.
    nlohmann::json values = c.config;
    // An empty host counts as not set. The third case names no host, so both are written as "" and
    // the built-in ones must stay.
    if (!values.contains("webSiteHost")) values["webSiteHost"] = "";
    if (!values.contains("searchHost")) values["searchHost"] = "";
    test::writeFile(file, values.dump());
    ::setenv("NIMBREL_CONFIG", file.c_str(), 1);
    // The variable must be set before the reload. The website settings are reset next, or the
    // first case's "site.test" would still be there in the second.
    ReloadConfig();
    SetVisitWebsiteSettings(builtIn);
    // One configured limit feeds both the read and the connect time-out.
    EXPECT_EQ(NBLResultPostOptions().ReadTimeout, std::chrono::milliseconds(c.limitMs));
    EXPECT_EQ(NBLResultPostOptions().ConnectTimeout, std::chrono::milliseconds(c.limitMs));
    NBLApplyWebsiteSettings();
    EXPECT_EQ(VisitWebsiteSettings().WebSiteHost, *c.webSite ? c.webSite : builtIn.WebSiteHost);
    EXPECT_EQ(VisitWebsiteSettings().SearchHost, *c.search ? c.search : builtIn.SearchHost);
  }
  ::unsetenv("NIMBREL_CONFIG");
  // Reloads after the variable is gone, so that later tests in this process do not see the last
  // case's file.
  ReloadConfig();
  SetVisitWebsiteSettings(builtIn);
}

// A URL wait thread that posts fixed lines and keeps the answer.
class TestWaitThread final : public TWaitForURLThread {
 public:
  using TWaitForURLThread::TWaitForURLThread;
  // A plain string is enough because the tests read it only after RunToEnd has waited for the
  // thread.
  std::string answer;
  // The start value lies outside the range of nice values, so a request that was never filled
  // cannot pass for a real reading.
  std::atomic<int> nice{-100};  // the thread's nice value while it fills its request

 protected:
  std::string GetUserAgent() override { return "Test Agent"; }
  void FillParams(std::vector<std::string>& params) override {
    nice = platform::currentThreadNice();
    // The first line holds characters that form encoding would change; the body must show them
    // untouched, with "&" joining the lines.
    params = {"a=b+c/d", "plain"};
  }
  void ProcessResponse(const std::string& response) override { answer = response; }
};

struct Outcome {
  std::atomic<int> ended{0}, couldNot{0}, error{0}, progress{0};
  // Call it before Start. The handlers keep a pointer to this object, so it must stay alive until
  // the thread has ended.
  void Attach(TWaitForURLThread& t) {
    t.OnTerminate = [this] { ++ended; };
    t.OnCouldNotConnect = [this] { ++couldNot; };
    t.OnError = [this] { ++error; };
    t.OnProgress = [this] { ++progress; };
  }
  // Leaves progress out: a total of 1 then means that exactly one final event came.
  int Total() const { return ended + couldNot + error; }
};

void RunToEnd(TWaitForURLThread& t, Outcome& o) {
  t.Start();
  auto end = std::chrono::steady_clock::now() + 20s;
  while (o.Total() == 0 && std::chrono::steady_clock::now() < end) test::PumpFor(5ms);
  // The loop ends at the first final event. Pumping once more after the thread has ended lets a
  // surplus event arrive and be counted.
  t.WaitFor();
  test::PumpFor(20ms);
}

TEST(UrlWaitThread, PostsTheLinesAsTheyAreAndReadsTheAnswer) {
  test::FakeService service([](const test::ServiceRequest&) {
    // The capitals and the charset part check that the content type is compared without regard to
    // case or parameters.
    return test::ServiceReply{200, "TEXT/HTML; charset=utf-8", "<html>ok</html>"};
  });
  TestWaitThread t(service.url("/hints"), 5);
  Outcome o;
  o.Attach(t);
  RunToEnd(t, o);
  EXPECT_EQ(o.ended, 1);
  EXPECT_EQ(o.Total(), 1);
  EXPECT_EQ(t.answer, "<html>ok</html>");
  ASSERT_EQ(service.count(), 1u);
  EXPECT_EQ(service.requests()[0].body, "a=b+c/d&plain");
  EXPECT_EQ(service.requests()[0].userAgent, "Test Agent");
  // Two steps above the main thread's value, capped at 19: 0 gives 2, and 18 gives 19.
  EXPECT_EQ(t.nice.load(), std::min(platform::currentThreadNice() + 2, 19));  // below normal
}

TEST(UrlWaitThread, WrongContentTypeIsAnError) {
  test::FakeService service([](const test::ServiceRequest&) {
    return test::ServiceReply{200, "application/json", "{}"};
  });
  TestWaitThread t(service.url("/x"), 5);
  Outcome o;
  o.Attach(t);
  RunToEnd(t, o);
  EXPECT_EQ(o.error, 1);
  EXPECT_EQ(t.ErrorMessage(),
            "Unexpected problem encountered:  Response document is incorrect type.  Please re-try "
            "download.");
}

TEST(UrlWaitThread, RetriesThenTriesTheProxiesAndSkipsTheBypassEntry) {
  std::atomic<int> calls{0};
  test::FakeService proxy([&](const test::ServiceRequest&) {
    // The first call through the proxy fails with 503 and the second succeeds, so the two attempts
    // must apply to each route anew.
    return ++calls < 2 ? test::ServiceReply{503, "text/html", ""}
                       : test::ServiceReply{200, "text/html", "via proxy"};
  });
  std::string direct = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/svc";
  TestWaitThread t(direct, 2);
  t.RetryPause = 20ms;
  // The second entry has to be stripped of its brackets and its "http=" prefix before it can serve
  // as host and port.
  t.ProxyList = {"<local>", "(http=127.0.0.1:" + std::to_string(proxy.port()) + ")", "127.0.0.1:1"};
  Outcome o;
  o.Attach(t);
  RunToEnd(t, o);
  EXPECT_EQ(o.ended, 1);
  EXPECT_EQ(t.answer, "via proxy");
  // Two direct tries, none for "<local>", two through the proxy (the first answered 503); the
  // last entry is never reached.
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, direct) << "a proxy gets the whole URL";
  // Four tries were made and the last one succeeded, so the count equals the three failed ones.
  EXPECT_EQ(o.progress, 3);
}

TEST(UrlWaitThread, NoAttemptsMeansCouldNotConnect) {
  test::FakeService service([](const test::ServiceRequest&) {
    return test::ServiceReply{200, "text/html", "x"};
  });
  TestWaitThread t(service.url("/x"), 0);
  Outcome o;
  o.Attach(t);
  RunToEnd(t, o);
  EXPECT_EQ(o.couldNot, 1);
  EXPECT_EQ(service.count(), 0u);
}

TEST(UrlWaitThread, TerminateDuringThePauseEndsAtOnceWithoutEvents) {
  std::string direct = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/svc";
  TestWaitThread t(direct, 5);
  // Terminate comes after about 200 ms, well inside this pause. Ending within 1000 ms then shows
  // that the pause was broken off.
  t.RetryPause = 5000ms;
  Outcome o;
  o.Attach(t);
  t.Start();
  test::PumpFor(200ms);
  auto start = std::chrono::steady_clock::now();
  t.Terminate();
  t.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Gives any event still queued the chance to run before the count is expected to be zero.
  test::PumpFor(50ms);
  EXPECT_EQ(o.Total(), 0);
}

}  // namespace
}  // namespace nimbrel
