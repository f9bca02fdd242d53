// The analysis progress window on Qt's offscreen platform: when it shows, its texts, cancelling,
// and how it ends.
#include "tools/defrag/DefragAnalyzeProgress.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "components/ImageProgressBar.h"
#include "components/components_test_support.h"

namespace nimbrel {
namespace {

// Drives the analysis progress window through its interface and looks at the widgets behind it.
// ShowAnalyzeDefragDialog returns the interface, Instance() gives the same window for its labels
// and buttons, and Pump runs the event loop so that the first tick, the closing and deferred
// deletions can happen. What is checked before a Pump is therefore the state before the first
// tick. The window is one shared instance, so a test has to end it and pump before Instance() is
// null again.
void Pump(int ms = 20) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class AnalyzeProgressWindow : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApp(); }
  // A test that stops at a failed check leaves the shared window behind; ending and pumping it
  // here keeps it out of the next test.
  void TearDown() override {
    if (auto* w = TfrmDefragAnalyzeProgress::Instance()) w->EndAnalyzeProgress();
    Pump();
  }
};

TEST_F(AnalyzeProgressWindow, CaptionAndHeaderFollowTheMode) {
  struct Case {
    bool data;
    const char *caption, *header;
  };
  const Case cases[] = {
      {false, "Defragment Hard Drive", "Analyzing file fragmentation"},
      {true, "Re-align Programs on the Hard Drive", "Analyzing file system entropy"}};
  for (const Case& c : cases) {
    IAnalyzeVolumeProgressIntf* intf =
        TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog("(C:) System", c.data);
    TfrmDefragAnalyzeProgress* w = TfrmDefragAnalyzeProgress::Instance();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle().toStdString(), c.caption);
    EXPECT_EQ(w->lblHeader->text().toStdString(), c.header);
    EXPECT_EQ(w->lblProgress->text().toStdString(), "Total Progress: 0%");
    EXPECT_FALSE(w->isVisible());  // until the first tick
    intf->EndAnalyzeProgress();
    Pump();
    EXPECT_EQ(TfrmDefragAnalyzeProgress::Instance(), nullptr);
  }
}

TEST_F(AnalyzeProgressWindow, ShowsOnItsFirstTickAndTracksProgress) {
  QWidget main;
  main.show();
  IAnalyzeVolumeProgressIntf* intf =
      TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog("(C:) System", false);
  TfrmDefragAnalyzeProgress* w = TfrmDefragAnalyzeProgress::Instance();
  Pump();
  EXPECT_TRUE(w->isVisible());
  // Qt's own modality leaves isEnabled() unchanged, so false here means the other window was
  // really disabled, and the check after the end shows that it was enabled again.
  EXPECT_FALSE(main.isEnabled());  // the program's other windows wait
  intf->SetAnalyzeProgress(45);
  EXPECT_EQ(w->pbAnalyze->Position(), 45);
  EXPECT_EQ(w->lblProgress->text().toStdString(), "Total Progress: 45%");
  EXPECT_EQ(w->lblCurrentAction->text().toStdString(), "Analyzing volume (C:) System");
  intf->EndAnalyzeProgress();
  Pump();
  EXPECT_EQ(TfrmDefragAnalyzeProgress::Instance(), nullptr);
  EXPECT_TRUE(main.isEnabled());
}

TEST_F(AnalyzeProgressWindow, NeverShowsWhenTheAnalysisEndedBeforeTheFirstTick) {
  IAnalyzeVolumeProgressIntf* intf =
      TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog("(D:) Data", false);
  // Reaching 100 before the event loop has run is what keeps the window hidden: EndAnalyzeProgress
  // comes only after the visibility check.
  intf->SetAnalyzeProgress(100);
  TfrmDefragAnalyzeProgress* w = TfrmDefragAnalyzeProgress::Instance();
  Pump();
  EXPECT_FALSE(w->isVisible());
  intf->EndAnalyzeProgress();
  Pump();
  EXPECT_EQ(TfrmDefragAnalyzeProgress::Instance(), nullptr);
}

TEST_F(AnalyzeProgressWindow, ClosingDuringTheRunOnlyAsksForACancel) {
  IAnalyzeVolumeProgressIntf* intf =
      TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog("(C:) System", false);
  TfrmDefragAnalyzeProgress* w = TfrmDefragAnalyzeProgress::Instance();
  Pump();
  EXPECT_EQ(intf->QueryAnalyzeCancel(), 0);
  // Closing turns the cancel answer from 0 to -1 and disables the button, but the window stays
  // until the analysis lets go of it, here through ForceClose.
  w->close();
  Pump();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(intf->QueryAnalyzeCancel(), -1);
  EXPECT_FALSE(w->btnCancel->isEnabled());
  intf->SetAnalyzeProgress(60);
  EXPECT_EQ(intf->QueryAnalyzeCancel(), -1);  // stays asked for
  w->ForceClose();
  Pump();
  EXPECT_EQ(TfrmDefragAnalyzeProgress::Instance(), nullptr);
}

TEST_F(AnalyzeProgressWindow, TheInstalledOpenerGivesTheWindow) {
  // The opener is global state: emptied first, so that the later check proves InstallDefragWindows
  // set it, and emptied again at the end for other tests.
  SetAnalyzeProgressOpener({});
  EXPECT_FALSE(AnalyzeProgressOpener());
  InstallDefragWindows();
  ASSERT_TRUE(AnalyzeProgressOpener());
  IAnalyzeVolumeProgressIntf* intf = AnalyzeProgressOpener()("(C:) System", true);
  // The cast compares interface pointers, since a base class pointer can differ in address from
  // the window's own.
  EXPECT_EQ(intf, static_cast<IAnalyzeVolumeProgressIntf*>(TfrmDefragAnalyzeProgress::Instance()));
  intf->EndAnalyzeProgress();
  SetAnalyzeProgressOpener({});
}

}  // namespace
}  // namespace nimbrel
