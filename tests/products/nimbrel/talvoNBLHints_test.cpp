/*
 * Checks the hints code at two levels: text functions are compared with literal input and output,
 * and the loader runs against a local fake service. The loader tests share a fixture that installs
 * a temporary machine and counts callbacks. A test sets the URL, attaches the counters, starts a
 * check and pumps messages until an end callback arrives. Calls to the page are recorded as
 * strings in one list, so their order can be compared as well as their content.
 */
#include "products/nimbrel/talvoNBLHints.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <pugixml.hpp>

#include "helpers/talvoCryptTools.h"
#include "nbl_server_test_support.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(HintsRequest, DocumentFieldsInOrderWithoutZeroCountdown) {
  THintsRequest r;
  r.ProductID = "P";
  r.BrandID = "B<&>";
  r.AppVersion = "1.2.3.4";
  r.InstallDate = *EncodeDateTime({2024, 3, 5, 7, 8, 9, 0});
  r.Locale = "en-US";
  // A zero countdown drops the cd element entirely; with 4 below, it appears between lc and bt.
  r.Countdown = 0;
  r.Bits = 32;
  r.SourceType = TtalvoHintRequestType::thtToaster;
  r.ScanType = 3;
  // 330 minutes is 5 * 60 + 30, so tz becomes GMT+05:30. The sign is written apart from the
  // digits, which is why -180 below gives -03:00.
  r.UtcOffsetMinutes = 330;
  EXPECT_EQ(BuildHintsRequestXml(r),
            "<request version=\"1\"><p>P</p><b>B&lt;&amp;&gt;</b><av>1.2.3.4</av>"
            "<id>20240305070809</id><lc>en-US</lc><bt>32</bt><tz>GMT+05:30</tz><sc>2</sc>"
            "<st>3</st></request>");
  r.Countdown = 4;
  EXPECT_NE(BuildHintsRequestXml(r).find("<lc>en-US</lc><cd>4</cd><bt>"), std::string::npos);
  EXPECT_EQ(FormatHintsTimeZone(60), "GMT+01:00");
  EXPECT_EQ(FormatHintsTimeZone(-180), "GMT-03:00");
  EXPECT_EQ(FormatHintsTimeZone(0), "GMT+00:00");
}

TEST(HintsAnswer, ParsesAndRefusesAsTheServiceMeansIt) {
  // The root is lower case here and "Root" in the cases below, so its name is matched without
  // regard to case. A size that is absent or not a number becomes -1 and does not fail the whole
  // answer.
  auto a = ParseHintsAnswer(
      "<root><HintsHtml><![CDATA[<b>x</b>]]></HintsHtml><Width>300</Width><Height>abc</Height>"
      "</root>");
  EXPECT_EQ(a.HintsHTML, "<b>x</b>");
  EXPECT_EQ(a.Width, 300);
  EXPECT_EQ(a.Height, -1) << "not an integer";
  EXPECT_EQ(a.MaxHeight, -1) << "absent";
  struct Case {
    const char* xml;
    const char* error;
  };
  // A HintsHtml element that is absent is a different error from one that is present but empty or
  // says "none". Text that is not XML is reported like a wrong root.
  const Case cases[] = {
      {"<Other><HintsHtml>x</HintsHtml></Other>", "Response document of wrong type"},
      {"not xml", "Response document of wrong type"},
      {"<Root><Width>1</Width></Root>", "Content missing"},
      {"<Root><HintsHtml>none</HintsHtml></Root>", "No hints"},
      {"<Root><HintsHtml></HintsHtml></Root>", "No hints"},
  };
  for (const auto& c : cases) {
    try {
      ParseHintsAnswer(c.xml);
      // Reached only when nothing was thrown; without it, an answer accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << c.xml;
    } catch (const EHintsLoader& e) {
      EXPECT_STREQ(e.what(), c.error) << c.xml;
    }
  }
}

TEST(HintsScriptText, LeavesNothingThatEndsAScriptString) {
  EXPECT_EQ(NBLHintsScriptText("a b&c"), "a+b%26c");
  // The percent sign is escaped too, so that decoding gives back the original text.
  EXPECT_EQ(NBLHintsScriptText("100%"), "100%25");
  EXPECT_EQ(NBLHintsScriptText("\"');alert(1)//"), "%22%27)%3Balert(1)%2F%2F");
  EXPECT_EQ(NBLHintsScriptText("a\r\n\tb\x7f"), "a%0D%0A%09b%7F");
  // These three bytes are U+2028, a line separator that older JavaScript treats as a line end
  // inside a string. Other non-ASCII text, such as the accented letter below, passes through
  // unescaped.
  EXPECT_EQ(NBLHintsScriptText("x\xE2\x80\xA8y"), "x%E2%80%A8y");
  EXPECT_EQ(NBLHintsScriptText("\\`</script>"), "%5C%60%3C%2Fscript%3E");
  EXPECT_EQ(NBLHintsScriptText("caf\xC3\xA9"), "caf\xC3\xA9");
}

class FakeBrowser final : public IHintsBrowser {
 public:
  void CallPageFunction(const std::string& name, const std::vector<nlohmann::json>& args) override {
    // The arguments are dumped as a JSON array, so a call with 500 is recorded as
    // SetHeightHintsWidget[500].
    calls.push_back(name + nlohmann::json(args).dump());
  }
  void WriteDocument(const std::string& html) override { calls.push_back("write:" + html); }
  void SetPanelHeight(int h) override { calls.push_back("height:" + std::to_string(h)); }
  void HideScrollbars() override { calls.push_back("hide"); }
  void SetBodyStyle(const std::string& s) override { calls.push_back("style:" + s); }
  std::vector<std::string> calls;
};

class HintsLoader : public ::testing::Test {
 protected:
  void SetUp() override { platform::Machine::setCurrent(platform::Machine::open(dir_ / "m")); }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  // Runs one request to its end.
  void Check(THintsLoader4& loader) {
    // Comparing with the count at entry lets one test run several checks on the same loader.
    int before = ends_;
    loader.CheckHints("prod", "brand", "1.0", 45000.0, "en", 0, 64,
                      TtalvoHintRequestType::thtToaster, 1);
    auto end = std::chrono::steady_clock::now() + 20s;
    // An answer with unchanged HTML raises no callback, so the loop also stops once the loader is
    // no longer requesting. The 20 seconds only bound a hang.
    while (ends_ == before && loader.Requesting() && std::chrono::steady_clock::now() < end) {
      test::PumpFor(5ms);
    }
  }
  void Attach(THintsLoader4& loader) {
    loader.OnReady = [this] { ++ready_, ++ends_; };
    loader.OnError = [this] { ++errors_, ++ends_; };
    loader.OnCouldNotConnect = [this] { ++couldNot_, ++ends_; };
    // OnBegin must leave ends_ alone, or Check would return as soon as the request starts.
    loader.OnBegin = [this] { ++begins_; };
  }

  test::TempDir dir_;
  int ready_ = 0, errors_ = 0, couldNot_ = 0, ends_ = 0, begins_ = 0;
};

std::string XmlReply(const std::string& html, const std::string& sizes) {
  // CDATA lets the HTML go in unescaped, so it must not contain "]]>".
  return "<Root><HintsHtml><![CDATA[" + html + "]]></HintsHtml>" + sizes + "</Root>";
}

TEST_F(HintsLoader, SendsTheEncipheredRequestAndShowsTheHints) {
  std::string seenRoot;
  test::FakeService service([&](const test::ServiceRequest& r) {
    std::string xml;
    // If the body were not enciphered with this pass phrase, no "request" root would be found and
    // seenRoot would differ.
    DecryptTextAnsi(r.body, ProgramPassPhrase(), xml);
    pugi::xml_document doc;
    doc.load_string(xml.c_str());
    seenRoot = doc.document_element().name();
    EXPECT_EQ(r.userAgent, "talvo Hints Loader");
    return test::ServiceReply{
        200, "text/xml; charset=utf-8",
        XmlReply("<a href=\"x\">Hi</a>", "<Height>500</Height><MaxHeight>200</MaxHeight>")};
  });
  FakeBrowser browser;
  THintsLoader4 loader;
  loader.HintsURL = service.url("/__svc/hints/default.ashx");
  loader.WebBrowser = &browser;
  Attach(loader);
  Check(loader);
  EXPECT_EQ(seenRoot, "request");
  EXPECT_EQ(ready_, 1);
  EXPECT_EQ(begins_, 1);
  EXPECT_EQ(loader.HintsHTML(), "<a href=\"x\">Hi</a>");
  EXPECT_EQ(loader.BrowserWidth(), -1) << "no Width in the answer";
  EXPECT_EQ(loader.BrowserHeight(), 500);
  // Height 500 exceeds MaxHeight 200; the page still gets 500, and vertical scrolling is turned
  // on. The widget is made visible last, once its content is in place.
  std::vector<std::string> expected = {
      R"(SetHeightHintsWidget[500])", R"(SetHintsWidgetHtml["%3Ca+href%3D%22x%22%3EHi%3C%2Fa%3E"])",
      R"(SetHintsWidgetScrollY[true])", R"(SetHintsWidgetVisible[true])"};
  EXPECT_EQ(browser.calls, expected);

  // The same HTML again: no event.
  Check(loader);
  // Gives a late callback time to arrive before the count is checked; the two service calls show
  // that the second request really went out.
  test::PumpFor(200ms);
  EXPECT_EQ(ready_, 1);
  EXPECT_EQ(service.count(), 2u);
}

TEST_F(HintsLoader, SizesBeyondTheWorkAreaAreClampedToIt) {
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{200, "text/xml; charset=utf-8",
                              XmlReply("<b>x</b>",
                                       "<Width>100000000</Width><Height>100000000</Height>"
                                       "<MaxHeight>100000000</MaxHeight>")};
  });
  FakeBrowser browser;
  THintsLoader4 loader;
  loader.HintsURL = service.url("/__svc/hints/default.ashx");
  loader.WebBrowser = &browser;
  // Without the widget, the height goes to SetPanelHeight, hence the "height:728" entry looked for
  // below.
  loader.UseWidget = false;
  Attach(loader);
  Check(loader);
  ASSERT_EQ(ready_, 1);
  // The machine's work area: 1366 x 728.
  EXPECT_EQ(loader.BrowserWidth(), 1366);
  EXPECT_EQ(loader.BrowserHeight(), 728);
  EXPECT_EQ(loader.BrowserMaxHeight(), 728);
  EXPECT_NE(std::find(browser.calls.begin(), browser.calls.end(), "height:728"),
            browser.calls.end());
}

TEST_F(HintsLoader, NoneIsAnErrorAndClearsTheHints) {
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{200, "text/xml", "<Root><HintsHtml>NONE</HintsHtml></Root>"};
  });
  FakeBrowser browser;
  THintsLoader4 loader;
  loader.HintsURL = service.url("/h");
  loader.WebBrowser = &browser;
  Attach(loader);
  Check(loader);
  EXPECT_EQ(errors_, 1);
  EXPECT_EQ(ready_, 0);
  EXPECT_EQ(loader.HintsHTML(), "");
  EXPECT_EQ(browser.calls, std::vector<std::string>{"SetHintsWidgetVisible[false]"});
}

TEST_F(HintsLoader, WrongContentTypeAndNoServiceTakeTheirPaths) {
  test::FakeService html([&](const test::ServiceRequest&) {
    // Status and XML are both good, so the content type alone causes the error.
    return test::ServiceReply{200, "text/html", XmlReply("x", "")};
  });
  THintsLoader4 loader;
  loader.HintsURL = html.url("/h");
  Attach(loader);
  Check(loader);
  EXPECT_EQ(errors_, 1);

  THintsLoader4 offline;
  offline.HintsURL = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/h";
  offline.RetryPause = 10ms;
  int retries = 0;
  Attach(offline);
  // OnRetry does not touch ends_, so Check keeps waiting through the five retries until
  // OnCouldNotConnect. The 10 ms pause keeps that short.
  offline.OnRetry = [&] { ++retries; };
  Check(offline);
  EXPECT_EQ(couldNot_, 1);
  EXPECT_EQ(retries, 5);
  EXPECT_FALSE(offline.Requesting());
}

TEST_F(HintsLoader, ASecondCheckWhileOneRunsDoesNothing) {
  test::FakeService service([&](const test::ServiceRequest&) {
    // The 300 ms delay keeps the first request open while the second CheckHints is made.
    return test::ServiceReply{200, "text/xml", XmlReply("x", ""), 300ms};
  });
  THintsLoader4 loader;
  loader.HintsURL = service.url("/h");
  Attach(loader);
  // CheckHints is called directly because Check would wait for the first request to finish.
  loader.CheckHints("p", "b", "1", 0, "en", 0, 64, TtalvoHintRequestType::thtToaster, 0);
  loader.CheckHints("p", "b", "1", 0, "en", 0, 64, TtalvoHintRequestType::thtToaster, 0);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (ends_ == 0 && std::chrono::steady_clock::now() < end) test::PumpFor(5ms);
  EXPECT_EQ(begins_, 1);
  EXPECT_EQ(service.count(), 1u);
  EXPECT_EQ(ready_, 1);
}

}  // namespace
}  // namespace nimbrel
