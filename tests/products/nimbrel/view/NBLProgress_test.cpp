// The download progress window offscreen: its design, the caption and bar of each progress
// report, and the window as the main form opens, feeds and closes it during an update download
// (reported by hand and by a real download from a loopback service). Pictures of the window at
// 33% and 67% are saved under <build>/artifacts/view/.
#include "products/nimbrel/view/NBLProgress.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "components/ImageProgressBar.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/downloads/download_jobs.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/winpath.h"
#include "products/nimbrel/NBLMain.h"
#include "products/nimbrel/talvoNBLUpdateHelper.h"
#include "products/nimbrel/view/NBLViewWindows.h"
#include "support/fake_service.h"
#include "support/test_support.h"
#include "view_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

//! The colour of a pixel as 0xRRGGBB.
uint32_t Rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; }

TEST(ProgressWindow, DesignValues) {
  test::EnsureTestApplication();
  auto window = std::make_unique<TfrmNBLProgress>();
  EXPECT_EQ(TfrmNBLProgress::Current(), window.get());
  EXPECT_EQ(window->width(), 385);
  EXPECT_EQ(window->height(), 290);
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window->Image1->geometry(), QRect(0, 0, 385, 290));
  const TImageProgressBar& bar = *window->pbProgress;
  EXPECT_EQ(bar.geometry(), QRect(24, 221, 337, 22));
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(bar.Step(), 10);
  EXPECT_EQ(bar.TickWidth(), 40);
  EXPECT_FALSE(bar.FakeProgress());
  EXPECT_FALSE(window->pbProgress->PicContainerFilled().Empty()) << "the 20-pixel set is loaded";
  EXPECT_EQ(window->lblProgress->geometry(), QRect(59, 254, 273, 23));
  EXPECT_TRUE(window->lblProgress->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(window->Caption(), "0%");
  // Nothing of the scan reaches this window.
  EXPECT_FALSE(window->IsCancelled());
  EXPECT_FALSE(window->GetUseEmbeddedBrowser());
  EXPECT_EQ(window->GetShowIps(), 0);
  EXPECT_EQ(window->GetLanguage() + window->GetViewPagePath() + window->GetOfferUrl() +
                window->GetAppVersion(),
            "");
  window.reset();
  EXPECT_EQ(TfrmNBLProgress::Current(), nullptr);
}

TEST(ProgressWindow, CaptionAndBarFollowEachReport) {
  test::EnsureTestApplication();
  struct Case {
    int position, total;
    const char* caption;
    int max, barPosition;
  };
  const Case cases[] = {
      {0, 100, "0%", 100, 0},       {100, 100, "100%", 100, 100}, {1, 3, "33%", 3, 1},
      {2, 3, "67%", 3, 2},          {1, 8, "12%", 8, 1},          {3, 8, "38%", 8, 3},
      {150, 100, "100%", 100, 100},  // more than the total: a full bar and no more than 100%
      {-5, 100, "0%", 100, 0},       // a count that wrapped to a negative value
      {5, 0, "0%", 0, 0},            // the size is not known yet
      {5, -1, "0%", 0, 0},           // a total that wrapped: the bar's lower end stays 0
  };
  TfrmNBLProgress window;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " of " + std::to_string(c.total));
    window.SetOverallProgress(c.position, c.total);
    EXPECT_EQ(window.Caption(), c.caption);
    EXPECT_EQ(window.pbProgress->Min(), 0);
    EXPECT_EQ(window.pbProgress->Max(), c.max);
    EXPECT_EQ(window.pbProgress->Position(), c.barPosition);
  }
  // An empty bar shows its white track, a full one the fill colour across the whole width.
  window.SetOverallProgress(0, 100);
  QImage empty = window.pbProgress->PaintToImage();
  EXPECT_EQ(Rgb(empty, 168, 5), 0xFFFFFFu);
  window.SetOverallProgress(100, 100);
  QImage full = window.pbProgress->PaintToImage();
  EXPECT_EQ(Rgb(full, 2, 5), 0x009FB1u);
  EXPECT_EQ(Rgb(full, 334, 5), 0x009FB1u);
  EXPECT_EQ(Rgb(full, 168, 15), 0x00808Fu);
}

class ProgressDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureTestApplication();
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "m"));
    InitFoundation();
    platform::downloads::DownloadManager::instance().reset();
    std::filesystem::create_directories(*platform::toLinuxPath(CommonDataFolder() + "NBL"));
    form_ = std::make_unique<TMainForm>(std::vector<std::string>{"/other"}, TNBLToolServices{},
                                        MakeNBLWindowFactory());
  }
  void TearDown() override {
    form_.reset();
    platform::mainLoop().processPending();
    platform::downloads::DownloadManager::instance().reset();
    platform::Machine::setCurrent(nullptr);
  }

  test::TempDir dir_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(ProgressDownload, MainFormShowsThirdsAndFreesTheWindowAtTheEnd) {
  form_->DownloadStarted();
  TfrmNBLProgress* window = TfrmNBLProgress::Current();
  ASSERT_NE(window, nullptr) << "the factory makes the progress window";
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->Caption(), "0%");
  bool cancel = false;
  form_->DownloadProgress("Downloading : NBLInst.tmp.", cancel, 100000, 300000);
  EXPECT_EQ(window->Caption(), "33%");
  EXPECT_EQ(window->pbProgress->Max(), 300000);
  EXPECT_TRUE(test::SaveScreenshot(window, "progress_33"));
  form_->DownloadProgress("Downloading : NBLInst.tmp.", cancel, 200000, 300000);
  EXPECT_EQ(window->Caption(), "67%");
  EXPECT_TRUE(test::SaveScreenshot(window, "progress_67"));
  // The picture: the white caption on the dark band, the bar filled two thirds of its width.
  const QImage shot = window->grab().toImage();
  EXPECT_EQ(Rgb(shot, 24 + 100, 221 + 5), 0x009FB1u);
  EXPECT_EQ(Rgb(shot, 24 + 300, 221 + 5), 0xFFFFFFu);
  int code = 0;
  form_->DownloadComplete(code, "");
  EXPECT_EQ(TfrmNBLProgress::Current(), nullptr) << "the window is freed when the download ends";
}

//! The main form as the download sees it, noting the caption after every report.
class Relay final : public IBITSProgressIntf {
 public:
  explicit Relay(IBITSProgressIntf& form) : form_(form) {}
  void DownloadStarted() override {
    form_.DownloadStarted();
    shownAtStart = TfrmNBLProgress::Current() != nullptr && TfrmNBLProgress::Current()->isVisible();
  }
  void DownloadProgress(const std::string& msg, bool& cancel, int64_t transferred,
                        int64_t total) override {
    form_.DownloadProgress(msg, cancel, transferred, total);
    if (auto* window = TfrmNBLProgress::Current()) captions.push_back(window->Caption());
  }
  void DownloadComplete(int& exitCode, const std::string& msg) override {
    form_.DownloadComplete(exitCode, msg);
    ++completed;
    openAfterEnd = TfrmNBLProgress::Current() != nullptr;
  }
  bool shownAtStart = false;
  bool openAfterEnd = true;
  int completed = 0;
  std::vector<std::string> captions;

 private:
  IBITSProgressIntf& form_;
};

TEST_F(ProgressDownload, RealDownloadEndsAtOneHundredPercent) {
  const std::string installer(300000, 'I');
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{200, "application/octet-stream", installer};
  });
  TNBLUpdateHelper helper;
  helper.PollInterval = 20ms;
  Relay relay(*form_);
  const std::string local = CommonDataFolder() + "NBL\\NBLInst.tmp";
  helper.GetAvailableUpdate(service.url("/setup.exe"), local, "NBL Update", &relay);
  EXPECT_TRUE(test::WaitUntil([&] { return relay.completed > 0; }, 20s));
  EXPECT_TRUE(relay.shownAtStart);
  ASSERT_FALSE(relay.captions.empty());
  EXPECT_EQ(relay.captions.back(), "100%");
  EXPECT_FALSE(relay.openAfterEnd);
  EXPECT_EQ(test::readFile(*platform::toLinuxPath(local)), installer);
}

}  // namespace
}  // namespace nimbrel
