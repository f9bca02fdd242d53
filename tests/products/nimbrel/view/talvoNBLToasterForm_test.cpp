/*
 * Tests the toaster window against a simulated machine and a fake core, from its size calculations
 * to its closing. The core supplies the state, the hints page and the library path, and collects
 * launches and dismissals. The window loads its document off screen, measures the content, places
 * itself in the corner of the work area and then watches the cursor to fade or recover. Since
 * loading and page calls finish in the event loop, the tests wait for conditions instead of
 * reading results at once.
 */
#include "products/nimbrel/view/talvoNBLToasterForm.h"

#include <gtest/gtest.h>

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <chrono>
#include <memory>
#include <string>

#include "platform/current_machine.h"
#include "platform/process.h"
#include "products/nimbrel/view/UNulContainer.h"
#include "support/test_support.h"
#include "toaster_support.h"
#include "view_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The template machine's screen: 1366 x 768 with the taskbar along the bottom (work area bottom
// 728).
TEST(ToasterGeometry, PanelIsTheContentAtMostAThirdOfTheScreen) {
  // The limit is a third of the screen height: 768 / 3 = 256 and 1080 / 3 = 360. Smaller content
  // keeps its own height, and a negative one becomes 0.
  struct Case {
    int content, screen, expected;
  };
  const Case cases[] = {
      {900, 768, 256}, {256, 768, 256}, {80, 768, 80}, {0, 768, 0}, {-5, 768, 0}, {500, 1080, 360},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToasterPanelHeight(c.content, c.screen), c.expected) << c.content << " " << c.screen;
  }
}

TEST(ToasterGeometry, PlacedFourPixelsInsideTheWorkAreasCorner) {
  test::CurrentMachine machine;
  // The arguments are the width and the panel height. The frame adds 26 above and 7 below, so 256
  // becomes 289 and the window's top left is (992, 435).
  EXPECT_EQ(ToasterBounds(370, 256), QRect(1366 - 4 - 370, 728 - 4 - 289, 370, 26 + 256 + 7))
      << "bottom edge 4 pixels above the taskbar";

  // A taskbar on the right and one at the top move the corner with the work area.
  machine.machine().update([](platform::MachineState& s) {
    s.screen.workArea = {0, 0, 1300, 768};
  });
  EXPECT_EQ(ToasterBounds(200, 150), QRect(1300 - 4 - 200, 768 - 4 - 183, 200, 183));
  machine.machine().update([](platform::MachineState& s) {
    // The four numbers are edges, not a position and a size: with the top at 40 the bottom is
    // still 768.
    s.screen.workArea = {0, 40, 1366, 768};
  });
  EXPECT_EQ(ToasterBounds(200, 150), QRect(1366 - 4 - 200, 768 - 4 - 183, 200, 183));
}

// Puts the toaster library on the simulated drive and holds what the window depends on. The window
// keeps a pointer to core_ and a cursor callback into this fixture, so it has to be destroyed
// before them; TearDown does that, and toaster_ is declared last for the same reason.
class ToasterFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureTestApplication();
    std::filesystem::path library = test::ToasterPageLibrary();
    // A skip in SetUp also keeps the test body from running, so no test meets a missing library by
    // accident.
    if (library.empty()) GTEST_SKIP() << "the toaster page library has not been built";
    std::filesystem::path target = machine_.driveC() / "ProgramData" / "NBL" / "nbltstr.dll";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(library, target);
    // The same file as target, written as the path a program on the simulated machine would use.
    core_.libraryPath = "C:\\ProgramData\\NBL\\nbltstr.dll";
  }
  void TearDown() override { toaster_.reset(); }

  //! Makes the window as the core does and shows it.
  void Show(int width, int height) {
    toaster_ = std::make_unique<TfrmNBLToaster>(&core_);
    toaster_->SetCursorSource([this] { return cursor_; });
    toaster_->SetClientSize(width, height);
    // The cursor source and size are set before this call. Loading can close the window on the
    // spot, as it does when the library is missing, and a closed window must not be shown.
    toaster_->LoadDocument();
    if (!toaster_->Closed()) toaster_->show();
  }
  void ShowPlaced(int width, int height) {
    Show(width, height);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(test::WaitUntil([&] { return toaster_->Placed(); })) << "never placed";
  }
  std::optional<nlohmann::json> Script(const std::string& code) {
    return test::RunScript(toaster_->Browser()->page(), code);
  }
  QPoint Inside() const { return toaster_->geometry().center(); }

  test::CurrentMachine machine_;
  test::ToasterCore core_;
  // The cursor as the toaster sees it. (10, 10) lies far from the bottom right corner, so a test
  // starts with the cursor outside unless it changes this.
  QPoint cursor_{10, 10};
  std::unique_ptr<TfrmNBLToaster> toaster_;
};

TEST_F(ToasterFormTest, InitPageInTheCornerStartsAScan) {
  core_.state = TtalvoToasterState::nblmtsInit;
  Show(200, 150);
  // Checked before the event loop runs again, while the page cannot have been measured yet.
  EXPECT_EQ(toaster_->pos(), QPoint(-9999, -9999)) << "off screen until sized";
  ASSERT_TRUE(test::WaitUntil([&] { return toaster_->Placed(); }));
  EXPECT_NE(toaster_->DocumentURL().find("INITTOASTER.HTM"), std::string::npos);
  EXPECT_EQ(toaster_->geometry(), QRect(1366 - 4 - 200, 728 - 4 - 183, 200, 183));
  EXPECT_EQ(toaster_->windowTitle().toStdString(), "talvo Corvane Notification");
  EXPECT_TRUE(toaster_->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(toaster_->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(toaster_->MaskedFormHelper().Enabled());
  EXPECT_EQ(Script("document.getElementById('lnkLaunch').textContent"), "System Analysis Required");
  EXPECT_TRUE(test::SaveScreenshot(toaster_.get(), "toaster_init"));

  // click() returns undefined; the comma expression makes 1 the script's value.
  Script("document.getElementById('lnkLaunch').click(), 1");
  ASSERT_TRUE(test::WaitUntil([&] { return core_.launches == 1; }));
  EXPECT_TRUE(toaster_->Closed());
  EXPECT_TRUE(core_.dismissals.empty()) << "a launch records its own dismissal in the core";
}

// The hints HTML reaches the page exactly, whatever it holds; a page taller than a third of the
// screen gets a third, a short one its own height.
TEST_F(ToasterFormTest, HintsArePlacedExactlyAndSizeTheWindow) {
  // The text holds characters that quoting or URL decoding would damage: %41 must not turn into A,
  // nor the plus into a space. Only the HTML entity is decoded, by the page itself. The 900 pixel
  // block pushes the content past the height limit.
  core_.page =
      "<div id=\"b1\"></div><span id=\"spHintButtonParameters\"><span>b1|Fix now|90</span></span>"
      "<p id=\"t\" style=\"margin:0\">100% \"done\" &amp; a+b caf\xC3\xA9 %41</p>"
      "<div style=\"height:900px\"></div>";
  // With -1 for both sizes the width becomes 370 and the height comes from the content.
  ShowPlaced(-1, -1);
  EXPECT_NE(toaster_->DocumentURL().find("TOASTER.HTM"), std::string::npos);
  EXPECT_EQ(Script("document.getElementById('t').textContent"),
            "100% \"done\" & a+b caf\xC3\xA9 %41");
  // The button is built from the parameter span, which names the element b1, the caption and a
  // width-like third field.
  EXPECT_EQ(Script("document.querySelectorAll('.action_button').length"), 1);
  EXPECT_EQ(toaster_->PanelHeight(), 256);
  EXPECT_EQ(toaster_->geometry(), QRect(1366 - 4 - 370, 728 - 4 - 289, 370, 289));
  toaster_.reset();

  core_.page = "<p style=\"margin:0;height:40px\">One hint</p>";
  ShowPlaced(-1, -1);
  EXPECT_GE(toaster_->PanelHeight(), 40);
  EXPECT_LT(toaster_->PanelHeight(), 100) << "as high as the content";
  EXPECT_EQ(toaster_->height(), 26 + toaster_->PanelHeight() + 7);
  EXPECT_EQ(toaster_->y() + toaster_->height(), 728 - 4);
}

TEST_F(ToasterFormTest, AHugeHintsSizeLeavesTheWindowInsideTheWorkArea) {
  core_.page = "<p style=\"margin:0;height:40px\">One hint</p>";
  // The width is cut to the work area less 4 pixels on either side, 1366 - 8 = 1358. The browser
  // inside is checked too, as it must not keep the requested size.
  ShowPlaced(100000000, 100000000);
  const QRect work(0, 0, 1366, 728);
  EXPECT_TRUE(work.contains(toaster_->geometry()))
      << toaster_->x() << "," << toaster_->y() << " " << toaster_->width() << "x"
      << toaster_->height();
  EXPECT_EQ(toaster_->width(), 1366 - 2 * 4);
  EXPECT_LE(toaster_->Browser()->width(), 1366);
  EXPECT_LE(toaster_->Browser()->height(), 728);
}

TEST(ToasterGeometry, BoundsNeverLeaveTheWorkArea) {
  test::CurrentMachine machine;
  EXPECT_EQ(ToasterBounds(100000000, 100000000), QRect(4, 4, 1366 - 8, 728 - 8));
}

TEST_F(ToasterFormTest, NothingToShowOrNoLibraryClosesSilently) {
  core_.page.clear();
  // Uses Show, because a toaster with an empty page is closed without being placed.
  Show(300, 120);
  ASSERT_TRUE(test::WaitUntil([&] { return !core_.dismissals.empty(); }));
  // The flag true stands for a silent close, false for a dismissal to be recorded.
  EXPECT_EQ(core_.dismissals, std::vector<bool>{true}) << "no dismissal is recorded";
  EXPECT_TRUE(toaster_->Closed());
  EXPECT_FALSE(toaster_->Placed());
  toaster_.reset();

  // Without its library the toaster has nothing to show either: it ends the program silently
  // rather than waiting off screen for good.
  core_.page = "<p>x</p>";
  core_.dismissals.clear();
  core_.libraryPath = "C:\\ProgramData\\NBL\\missing.dll";
  Show(300, 120);
  // No wait is needed here: a missing library closes the toaster within LoadDocument, so Show
  // leaves it hidden.
  EXPECT_TRUE(toaster_->DocumentURL().empty());
  EXPECT_EQ(core_.dismissals, std::vector<bool>{true});
  EXPECT_TRUE(toaster_->Closed());
  EXPECT_FALSE(toaster_->isVisible());
}

// A page whose document never reports itself complete is waited for only so long, then shown as
// it stands.
TEST_F(ToasterFormTest, APageThatNeverCompletesIsShownAfterTheLoadWait) {
  core_.page = "<p>x</p>";
  // Built by hand instead of through Show, since the load wait and the script must be in place
  // before LoadDocument starts the page.
  toaster_ = std::make_unique<TfrmNBLToaster>(&core_);
  toaster_->SetLoadWait(1500ms);
  QWebEngineScript stuck;
  // Runs before the page's own scripts and in their world, so the replaced readyState is there
  // from the start.
  stuck.setInjectionPoint(QWebEngineScript::DocumentCreation);
  stuck.setWorldId(QWebEngineScript::MainWorld);
  stuck.setSourceCode(
      QStringLiteral("Object.defineProperty(document, 'readyState', {get: function () { return "
                     "'interactive'; }});"));
  toaster_->Browser()->page()->scripts().insert(stuck);
  const auto start = std::chrono::steady_clock::now();
  toaster_->SetClientSize(-1, -1);
  toaster_->LoadDocument();
  toaster_->show();
  ASSERT_TRUE(test::WaitUntil([&] { return toaster_->Placed(); }, 20s));
  // The clock started before loading, so a toaster placed early, without using up the wait, fails
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(Script("document.readyState"), "interactive");
  EXPECT_TRUE(core_.dismissals.empty());
}

// A page's link opens the maker's redirect page for its page identifier, escaped, and leaves the
// toaster open. The close button and the page's DismissToaster, with or without hours, all record
// the dismissal.
TEST_F(ToasterFormTest, LinksOpenTheRedirectPageAndDismissalsAreRecorded) {
  core_.page = "<p>x</p>";
  ShowPlaced(-1, -1);
  Script("window.external.DoOnVisitWebsite('tips&more'), 1");
  auto opened = [] {
    // Both parts must be in one command line. Unescaped, the ampersand would end the pg value at
    // "tips" and begin another parameter.
    for (const auto& entry : platform::readCommandLog()) {
      if (entry.commandLine.find("/redirect/process.aspx") != std::string::npos &&
          entry.commandLine.find("pg=tips%26more") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(test::WaitUntil(opened, 10s));
  EXPECT_FALSE(toaster_->Closed());
  // At width 370 the button starts at x = 345 and ends 5 pixels short of the right edge.
  EXPECT_EQ(toaster_->CloseButton()->geometry(), QRect(370 - 25, 3, 20, 19));
  toaster_->ClickCloseButton();
  EXPECT_TRUE(toaster_->Closed());
  EXPECT_EQ(core_.dismissals, std::vector<bool>{false});
  toaster_.reset();

  // Each call gets a fresh toaster and an emptied list, so the single false entry can only come
  // from that call.
  for (const char* call :
       {"window.external.DismissToaster(5)", "window.external.DismissToaster()"}) {
    core_.dismissals.clear();
    ShowPlaced(-1, -1);
    Script(std::string(call) + ", 1");
    ASSERT_TRUE(test::WaitUntil([&] { return !core_.dismissals.empty(); })) << call;
    EXPECT_EQ(core_.dismissals, std::vector<bool>{false}) << call;
    EXPECT_TRUE(toaster_->Closed()) << call;
    toaster_.reset();
  }
}

// One second after the cursor left, the window fades to 150; the count is not restarted while
// the cursor stays outside. Back inside, it is opaque again within a few ticks, and stays so.
TEST_F(ToasterFormTest, FadesWhenTheCursorStaysAwayAndRecoversWhenItReturns) {
  core_.page = "<p>x</p>";
  ShowPlaced(-1, -1);
  EXPECT_EQ(toaster_->MouseOverTimer().interval(), 100);
  EXPECT_EQ(toaster_->FadeInactiveTimer().interval(), 1000);
  EXPECT_TRUE(toaster_->MouseOverTimer().isActive());
  const auto placed = std::chrono::steady_clock::now();
  // Stays well inside the one second countdown; the clock check below drops the expectation if the
  // loop ran late.
  test::Spin(600ms);
  // (A loop that stalled past the second proves nothing either way.)
  if (std::chrono::steady_clock::now() - placed < 800ms) {
    EXPECT_FALSE(toaster_->Faded()) << "faded before a second had passed";
  }
  ASSERT_TRUE(test::WaitUntil([&] { return toaster_->Faded(); }, 5s));
  EXPECT_NEAR(toaster_->windowOpacity(), 150.0 / 255.0, 0.01);
  EXPECT_FALSE(toaster_->Closed()) << "the toaster never closes by itself";

  cursor_ = Inside();
  ASSERT_TRUE(test::WaitUntil([&] { return !toaster_->Faded(); }, 2s));
  EXPECT_NEAR(toaster_->windowOpacity(), 1.0, 0.01);
  // Longer than the countdown, so one still running after the cursor's return would show up as a
  // fade.
  test::Spin(1500ms);
  EXPECT_FALSE(toaster_->Faded()) << "the cursor is inside";

  // Closing must stop both timers, or they would go on ticking for a closed window.
  toaster_->close();
  EXPECT_FALSE(toaster_->MouseOverTimer().isActive());
  EXPECT_FALSE(toaster_->FadeInactiveTimer().isActive());
}

}  // namespace
}  // namespace nimbrel
