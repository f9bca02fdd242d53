/*
 * Drives the view window and its web containers with real pages, and checks what passes between
 * page script and program. The fixture writes a small page to the test machine's C: drive, points
 * a counting owner at it and builds the window. A test then shows the window, waits for the
 * page-ready call and works through page scripts, the owner's counters and the command log. The
 * last two tests build their containers without the fixture. Page work is asynchronous, so
 * expected results are polled with WaitUntil, while things that must not happen get a fixed Spin
 * before the counters are read.
 */
#include "products/nimbrel/view/talvoNBLViewForm.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <string>
#include <vector>

#include "helpers/HTMLHomepageHelpers.h"
#include "platform/current_machine.h"
#include "platform/pe/pe_writer.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "products/nimbrel/view/NBLViewExtContainer.h"
#include "products/nimbrel/view/UNulContainer.h"
#include "support/test_support.h"
#include "test_owner.h"
#include "view_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The scan page's contract in a few lines: DoStartInit answers with DoOnPageReady, and every
// message given to ProcessMessage is kept.
constexpr const char* kFixturePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><script>
window.received = [];
window.startInits = 0;
function DoStartInit() { window.startInits++; external.doonpageready(); }
function ProcessMessage(text) { window.received.push(text); }
</script></head>
<body><input id="field" type="text" value="x"><p id="plain">Nimbrel</p></body></html>
)";

class ViewFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget, so this precedes building the view.
    test::EnsureTestApplication();
    home_ = machine_.driveC() / "ProgramData" / "NBL" / "home";
    test::writeFile(home_ / "DEFAULT.HTML", kFixturePage);
    // The same page outside the home folder: only its location differs, so a different outcome for
    // it comes from where it lies.
    test::writeFile(machine_.driveC() / "Elsewhere" / "page.html", kFixturePage);
    // The Windows form of the home page's path; DocumentURL reports the page in this form too.
    owner_.pagePath = "C:\\ProgramData\\NBL\\home\\DEFAULT.HTML";
    view_ = std::make_unique<TfrmNBLView>(&owner_);
  }
  // Destroys the view while the owner it calls and the machine it reads from still exist.
  void TearDown() override { view_.reset(); }

  //! Shows the view and waits for the page's answer to DoStartInit.
  void ShowAndWaitReady() {
    view_->ShowView();
    ASSERT_TRUE(test::WaitUntil([&] { return owner_.pageReady == 1; })) << "no DoOnPageReady";
  }
  // A time-out gives nullopt, which compares unequal to any plain value, so an EXPECT_EQ on the
  // result fails instead of throwing.
  std::optional<nlohmann::json> Script(const std::string& code) {
    return test::RunScript(view_->Browser()->page(), code);
  }
  // Reads the log afresh at each call, so it can be polled. Entries are whole command lines, which
  // is why tests search them for an address instead of comparing.
  static std::vector<std::string> Opened() {
    std::vector<std::string> lines;
    for (const auto& entry : platform::readCommandLog()) lines.push_back(entry.commandLine);
    return lines;
  }

  // Members are destroyed in reverse order: the view has to stay below the owner whose address it
  // receives, and the machine above both.
  test::CurrentMachine machine_;
  std::filesystem::path home_;
  test::TestOwner owner_;
  std::unique_ptr<TfrmNBLView> view_;
};

TEST_F(ViewFormTest, LoadsThePageStartsItOnceAndPassesMessagesUnchanged) {
  // A space, an ampersand and an equals sign must stay inside the one lang value: they become %20,
  // %26 and %3D. Unescaped, "&x=1" would be read as a parameter of its own.
  owner_.language = "fr ca&x=1";
  owner_.showIps = 1;
  ShowAndWaitReady();
  EXPECT_EQ(view_->DocumentURL(),
            "C:\\ProgramData\\NBL\\home\\DEFAULT.HTML?lang=fr%20ca%26x%3D1&showips=true");
  EXPECT_EQ(Script("location.search"), "?lang=fr%20ca%26x%3D1&showips=true");
  EXPECT_EQ(view_->StartInitCalls(), 1);
  EXPECT_EQ(Script("window.startInits"), 1);
  EXPECT_EQ(view_->windowTitle().toStdString(), "talvo Nimbrel");

  // Each text would break a message pasted carelessly into script source: quotes, backslashes, a
  // closing script tag, line breaks, and U+2028 and U+2029, which older JavaScript treats as line
  // ends inside a string literal. The last message has no data at all.
  const std::vector<nlohmann::json> messages = {
      {{"type", 8}, {"data", {{"offerUrl", "http://o.invalid/?a=1&b=\"2\""}}}},
      {{"type", 11}, {"data", {{"toolName", "C:\\Temp\\ \\\" '"}}}},
      {{"type", 11}, {"data", {{"toolName", "</script><script>external.DoOnFixNow()</script>"}}}},
      {{"type", 11}, {"data", {{"toolName", "line\r\nbreak\xE2\x80\xA8sep\xE2\x80\xA9"}}}},
      {{"type", 10}},
  };
  for (const auto& msg : messages) view_->SendToView(msg);
  ASSERT_TRUE(test::WaitUntil([&] { return Script("window.received.length") == messages.size(); }));
  auto received = Script("window.received");
  ASSERT_TRUE(received && received->is_array());
  for (size_t i = 0; i < messages.size(); ++i) {
    // The page keeps each message as a string, so this compares the exact text with dump(); the
    // parse after it shows that the text is still valid JSON with the same content.
    EXPECT_EQ((*received)[i].get<std::string>(), messages[i].dump());
    EXPECT_EQ(nlohmann::json::parse((*received)[i].get<std::string>()), messages[i]);
  }
  EXPECT_EQ(owner_.pageReady, 1);  // the script inside the message ran nowhere
}

TEST_F(ViewFormTest, ExternalBindsNamesWithoutCaseAndOpensOnlyWebAddresses) {
  ShowAndWaitReady();
  EXPECT_EQ(Script("typeof external.DoOnPageReady"), "function");
  // Strict equality shows that both spellings yield the same function object, not two wrappers.
  EXPECT_EQ(Script("external.DoOnVisitWebSite === external.doonvisitwebsite"), true);
  EXPECT_EQ(Script("typeof external.getProductSku"), "undefined");
  // The inner function turns an exception into a value; uncaught, it would leave the script
  // without a result to compare.
  EXPECT_EQ(Script("(function(){ try { external.getResourceUri('lang.js'); return 'no'; } "
                   "catch (e) { return 'threw'; } })()"),
            "threw");
  EXPECT_EQ(Script("(function(){ try { external.DoOnVisitWebsite(); return 'no'; } "
                   "catch (e) { return 'threw'; } })()"),
            "threw");
  // The web address comes last, so once it shows up in the log the refused ones have already been
  // asked for. The closing 1 gives the comma expression a plain value to return.
  Script(
      "external.DoOnSkipTool(), external.DoOnVisitWebSite('file:///C:/Windows/win.ini'), "
      "external.DoOnVisitWebSite('javascript:alert(1)'), "
      "external.DoOnVisitWebSite('https://www.maker.invalid/eula'), 1");
  ASSERT_TRUE(test::WaitUntil([&] { return owner_.skipTool == 1 && Opened().size() == 1; }));
  // Leaves time for a late second opening, which the wait above would not notice.
  test::Spin(200ms);
  auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("https://www.maker.invalid/eula"), std::string::npos);
  // No new window: window.open answers nothing.
  EXPECT_EQ(Script("window.open('https://www.maker.invalid/x', '_blank') === null"), true);
}

TEST_F(ViewFormTest, ClosingIsRefusedUntilTheCoreAllowsIt) {
  ShowAndWaitReady();
  // The first attempt is refused but counts as a cancel, and the window stays up. That earlier
  // attempt is what lets the RequestClose below close without asking the owner, whose counter
  // stays at 0.
  EXPECT_FALSE(view_->close());
  EXPECT_TRUE(view_->isVisible());
  EXPECT_TRUE(view_->IsCancelled());
  view_->RequestClose();  // the user tried before: closes at once
  EXPECT_TRUE(view_->Closed());
  EXPECT_EQ(owner_.requestClose, 0);
  // The object still lives in view_, but a closed window is no longer the current one.
  EXPECT_EQ(TfrmNBLView::Current(), nullptr);
}

TEST_F(ViewFormTest, AfterResultsPostedClosingEndsTheProgram) {
  ShowAndWaitReady();
  // From here on a close is no cancel: the first attempt succeeds and is passed to the owner once.
  view_->ResultsPosted();
  EXPECT_FALSE(view_->IsCancelled());
  EXPECT_TRUE(view_->close());
  EXPECT_EQ(owner_.requestClose, 1);
}

TEST_F(ViewFormTest, FixNowOpensOnlyAWebOfferAndASecondDocumentIsNotStarted) {
  ShowAndWaitReady();
  // An offer that is no web address opens nothing.
  owner_.offerUrl = "javascript:external.DoOnPageReady()";
  view_->DoOnFixNow();
  // Nothing is expected to happen, so there is no condition to wait for.
  test::Spin(300ms);
  EXPECT_EQ(view_->DocumentURL().find("javascript"), std::string::npos);
  EXPECT_EQ(owner_.pageReady, 1);

  // Outside the embedded browser the offer goes to the user's browser.
  owner_.offerUrl = "https://offer.invalid/buy";
  owner_.embeddedBrowser = false;
  view_->DoOnFixNow();
  ASSERT_TRUE(test::WaitUntil([&] { return Opened().size() == 1; }));
  EXPECT_NE(Opened()[0].find("https://offer.invalid/buy"), std::string::npos);

  // In the embedded browser: a second top-level document, which gets no DoStartInit.
  owner_.offerUrl = "http://127.0.0.1:9/offer";
  owner_.embeddedBrowser = true;
  bool finished = false;
  // Connected before the offer is opened so that the signal cannot be missed. Its flag is ignored
  // because a failed load also counts as finished, so no server has to answer at the address.
  QObject::connect(view_->Browser(), &QWebEngineView::loadFinished, [&](bool) { finished = true; });
  view_->DoOnFixNow();
  ASSERT_TRUE(test::WaitUntil([&] { return finished; }));
  EXPECT_EQ(view_->DocumentURL(), "http://127.0.0.1:9/offer");
  EXPECT_EQ(view_->StartInitCalls(), 1);
}

TEST_F(ViewFormTest, APageThatIsNotTheProgramsCannotCallIt) {
  ShowAndWaitReady();
  auto foreign = platform::toLinuxPath("C:\\Elsewhere\\page.html");
  ASSERT_TRUE(foreign);
  bool finished = false;
  QObject::connect(view_->Browser(), &QWebEngineView::loadFinished, [&](bool) { finished = true; });
  // Loads straight through the browser, bypassing the view's own choice of page.
  view_->Browser()->load(QUrl::fromLocalFile(QString::fromStdString(foreign->string())));
  ASSERT_TRUE(test::WaitUntil([&] { return finished; }));
  EXPECT_FALSE(view_->ExtContainer()->IsTrustedPage(view_->Browser()->url()));
  // The page-ready count is already 1 from the home page, so a call that got through would make it
  // 2, and the skip count 1.
  Script("external.DoOnPageReady(), external.DoOnSkipTool(), 1");
  test::Spin(500ms);
  EXPECT_EQ(owner_.pageReady, 1);
  EXPECT_EQ(owner_.skipTool, 0);
}

TEST_F(ViewFormTest, OnlyTextFieldsGetAContextMenu) {
  ShowAndWaitReady();
  view_->showNormal();
  view_->resize(800, 600);
  test::Spin(300ms);
  // Qt WebEngine takes mouse input in an inner widget, reached as the focus proxy; clicks sent to
  // the view itself would not reach the page.
  QWidget* target = view_->Browser()->focusProxy();
  ASSERT_NE(target, nullptr);
  // Answers the element's middle in page coordinates, used unchanged as widget coordinates, which
  // fits an unscaled page. A box at left 8 with width 100 gives x = 58.
  auto centre = [&](const char* id) {
    auto r = Script(std::string("(function(){ var b = document.getElementById('") + id +
                    "').getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / "
                    "2]; })()");
    return QPoint(static_cast<int>((*r)[0].get<double>()), static_cast<int>((*r)[1].get<double>()));
  };
  auto rightClick = [&](QPoint p) {
    QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, p);
    // The menu request makes a round trip through the page's process, so the count is read only
    // after a pause.
    test::Spin(500ms);
  };
  // The menu count is cumulative: 0 after the plain text and 1 after the field ties the one menu
  // to the field.
  rightClick(centre("plain"));
  EXPECT_EQ(view_->Browser()->ContextMenusShown(), 0);
  rightClick(centre("field"));
  EXPECT_EQ(view_->Browser()->ContextMenusShown(), 1);
}

TEST_F(ViewFormTest, DropsAreRefused) {
  ShowAndWaitReady();
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/etc/hostname")});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so the event's answer can be read at once.
  QCoreApplication::sendEvent(view_->Browser(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  EXPECT_FALSE(view_->Browser()->page()->settings()->testAttribute(
      QWebEngineSettings::NavigateOnDropEnabled));
}

TEST(ViewHostTest, ContainerNeedsABrowser) {
  test::EnsureTestApplication();
  // The constructor itself rejects a null browser, so no container without one comes into being.
  EXPECT_THROW(TNulWBContainer(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// Writes all calls into one list, so a test can check their order as well as their arguments.
class RecordingToaster final : public IVKTToasterExternalHandler {
 public:
  void DoOnVisitWebsite(const std::string& url) override { calls.push_back("visit " + url); }
  void DismissToaster(int hours) override { calls.push_back("dismiss " + std::to_string(hours)); }
  void LaunchNBL(const std::string& p) override { calls.push_back("launch " + p); }
  std::vector<std::string> calls;
};

// A toaster page inside its page library, reached through res://: its script comes from the
// same library, and its calls into window.external get the library's defaults.
TEST(ResPagesTest, AToasterPageRunsFromItsLibrary) {
  test::EnsureTestApplication();
  test::CurrentMachine machine;
  namespace pe = platform::pe;
  // Type 23 is RT_HTML, used for the script too. The page names its script relatively, so the
  // engine resolves it against the page's own library address.
  std::vector<pe::ResourceData> resources = {
      {pe::ResourceId::number(23), pe::ResourceId::named("TOASTER.HTM"), 0x0409,
       "<!DOCTYPE html><html><head><script src=\"TOASTER.JS\"></script></head>"
       "<body>hints</body></html>"},
      {pe::ResourceId::number(23), pe::ResourceId::named("TOASTER.JS"), 0x0409,
       "external.DismissToaster(); external.launchnbl(); external.DoOnVisitWebsite(7);"},
  };
  ASSERT_FALSE(pe::writeResourceDll(machine.driveC() / "Data" / "nbltstr.dll", resources));
  // Identical content under another name: only the missing AddResLibrary call sets it apart.
  ASSERT_FALSE(pe::writeResourceDll(machine.driveC() / "Data" / "other.dll", resources));

  RecordingToaster toaster;
  auto* browser = new TNBLWebBrowser();
  TNBLToasterExtContainer host(browser, &toaster);
  // Has to precede the load, since only libraries given to the host are served.
  host.AddResLibrary("C:\\Data\\nbltstr.dll");
  bool finished = false;
  QObject::connect(browser, &QWebEngineView::loadFinished, [&](bool) { finished = true; });
  browser->load(QUrl(QString::fromStdString(
      EngineURLText(GetResourceURL("C:\\Data\\nbltstr.dll", std::string("TOASTER.HTM"))))));
  ASSERT_TRUE(test::WaitUntil([&] { return toaster.calls.size() == 3; }));
  // Omitted arguments become 80 hours and an empty string, and the number 7 arrives as text. The
  // order is that of the script.
  EXPECT_EQ(toaster.calls, (std::vector<std::string>{"dismiss 80", "launch ", "visit 7"}));
  EXPECT_EQ(test::RunScript(browser->page(), "document.body.textContent"), "hints");

  // A library the host was not given is not served.
  finished = false;
  browser->load(QUrl(QString::fromStdString(
      EngineURLText(GetResourceURL("C:\\Data\\other.dll", std::string("TOASTER.HTM"))))));
  ASSERT_TRUE(test::WaitUntil([&] { return finished; }));
  test::Spin(std::chrono::milliseconds(300));
  // Had the second library been served, its script would have raised the count from 3 to 6.
  EXPECT_EQ(toaster.calls.size(), 3u);
}

}  // namespace
}  // namespace nimbrel
