// The program's start on a machine folder with the view window offscreen: the main form, the core
// and the view with the built scan page. The page calls DoOnPageReady, the scan runs (checks that
// report through the core's progress interface as the check runners do), every event the core
// sends reaches the page's ProcessMessage, and the page before and after the scan is saved as a
// screenshot under <build>/artifacts/view/.
#include <gtest/gtest.h>

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/winpath.h"
#include "products/nimbrel/NBLMain.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "products/nimbrel/view/NBLViewWindows.h"
#include "products/nimbrel/view/UNulContainer.h"
#include "products/nimbrel/view/talvoNBLViewForm.h"
#include "scripted_checks.h"
#include "support/test_support.h"
#include "view_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Every text the page's ProcessMessage is handed, kept before the page's own function sees it.
constexpr const char* kRecorder = R"(
(function () {
  window.__nimbrelReceived = [];
  var original = window.ProcessMessage;
  if (typeof original !== "function") return;
  window.ProcessMessage = function (text) {
    window.__nimbrelReceived.push(text);
    return original.apply(this, arguments);
  };
})();
)";

//! What passes between the main form and the view: the view's messages to the page (recorded),
//! and the page being ready (the moment of the first screenshot).
struct Observed {
  std::vector<nlohmann::json> sent;
  bool pageReady = false;
  bool beforeShot = false;
};

//! The main form as the view sees it: forwards everything, notes DoOnPageReady.
class UpRelay final : public INBLProgressIntf {
 public:
  UpRelay(INBLProgressIntf& form, Observed& seen) : form_(form), seen_(seen) {}
  void ShowView() override { form_.ShowView(); }
  void RequestClose() override { form_.RequestClose(); }
  void SetOverallProgress(int p, int t) override { form_.SetOverallProgress(p, t); }
  void SetToolProgress(TtalvoNBLToolType id, int p, int t) override {
    form_.SetToolProgress(id, p, t);
  }
  void ToolBegin(TtalvoNBLToolType id, const std::string& n) override { form_.ToolBegin(id, n); }
  void NextToolStep() override { form_.NextToolStep(); }
  void ToolEnd(TtalvoNBLToolType id, const nlohmann::json& d, bool s, bool f) override {
    form_.ToolEnd(id, d, s, f);
  }
  bool IsCancelled() override { return form_.IsCancelled(); }
  void SkipTool() override { form_.SkipTool(); }
  void Shutdown() override { form_.Shutdown(); }
  void DismissPermanently() override { form_.DismissPermanently(); }
  void PageReady() override {
    seen_.pageReady = true;
    if (auto* view = TfrmNBLView::Current())
      seen_.beforeShot = test::SaveScreenshot(view, "scan_before");
    form_.PageReady();
  }
  void SendToView(const nlohmann::json& msg) override { form_.SendToView(msg); }
  std::string GetLanguage() override { return form_.GetLanguage(); }
  std::string GetViewPagePath() override { return form_.GetViewPagePath(); }
  int GetShowIps() override { return form_.GetShowIps(); }
  std::string GetOfferUrl() override { return form_.GetOfferUrl(); }
  bool GetUseEmbeddedBrowser() override { return form_.GetUseEmbeddedBrowser(); }
  void StartPageInit() override { form_.StartPageInit(); }
  void ResultsPosted() override { form_.ResultsPosted(); }
  std::string GetAppVersion() override { return form_.GetAppVersion(); }

 private:
  INBLProgressIntf& form_;
  Observed& seen_;
};

//! The view as the main form sees it: forwards everything, records what goes to the page.
class DownRelay final : public INBLProgressIntf {
 public:
  DownRelay(std::unique_ptr<UpRelay> up, Observed& seen)
      : up_(std::move(up)), view_(std::make_unique<TfrmNBLView>(up_.get())), seen_(seen) {}
  void ShowView() override {
    view_->ShowView();
    // The page's load has only been asked for: the recorder is in place before its document.
    if (view_->Browser() != nullptr) {
      QWebEngineScript recorder;
      recorder.setName(QStringLiteral("recorder"));
      recorder.setInjectionPoint(QWebEngineScript::DocumentReady);
      recorder.setWorldId(QWebEngineScript::MainWorld);
      recorder.setSourceCode(QString::fromLatin1(kRecorder));
      view_->Browser()->page()->scripts().insert(recorder);
    }
    view_->showNormal();
    view_->resize(1132, 745);
  }
  void RequestClose() override { view_->RequestClose(); }
  void SetOverallProgress(int p, int t) override { view_->SetOverallProgress(p, t); }
  void SetToolProgress(TtalvoNBLToolType id, int p, int t) override {
    view_->SetToolProgress(id, p, t);
  }
  void ToolBegin(TtalvoNBLToolType id, const std::string& n) override { view_->ToolBegin(id, n); }
  void NextToolStep() override { view_->NextToolStep(); }
  void ToolEnd(TtalvoNBLToolType id, const nlohmann::json& d, bool s, bool f) override {
    view_->ToolEnd(id, d, s, f);
  }
  bool IsCancelled() override { return view_->IsCancelled(); }
  void SkipTool() override { view_->SkipTool(); }
  void Shutdown() override { view_->Shutdown(); }
  void DismissPermanently() override { view_->DismissPermanently(); }
  void PageReady() override { view_->PageReady(); }
  void SendToView(const nlohmann::json& msg) override {
    seen_.sent.push_back(msg);
    view_->SendToView(msg);
  }
  std::string GetLanguage() override { return view_->GetLanguage(); }
  std::string GetViewPagePath() override { return view_->GetViewPagePath(); }
  int GetShowIps() override { return view_->GetShowIps(); }
  std::string GetOfferUrl() override { return view_->GetOfferUrl(); }
  bool GetUseEmbeddedBrowser() override { return view_->GetUseEmbeddedBrowser(); }
  void StartPageInit() override { view_->StartPageInit(); }
  void ResultsPosted() override { view_->ResultsPosted(); }
  std::string GetAppVersion() override { return view_->GetAppVersion(); }

 private:
  std::unique_ptr<UpRelay> up_;
  std::unique_ptr<TfrmNBLView> view_;
  Observed& seen_;
};

class ObservedWindows final : public INBLWindowFactory {
 public:
  explicit ObservedWindows(Observed& seen) : seen_(seen) {}
  std::unique_ptr<INBLProgressIntf> CreateView(INBLProgressIntf& form,
                                               const std::string& /*path*/) override {
    EnsureNBLApplication();
    return std::make_unique<DownRelay>(std::make_unique<UpRelay>(form, seen_), seen_);
  }
  std::unique_ptr<INBLProgressIntf> CreateProgressWindow(INBLProgressIntf&) override {
    return nullptr;
  }

 private:
  Observed& seen_;
};

class ViewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureTestApplication();
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
  }
  void TearDown() override {
    form_.reset();
    platform::mainLoop().processPending();
    if (platform::mainLoop().quitRequested()) platform::mainLoop().runUntilQuit();
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }
  test::TempDir dir_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(ViewEndToEnd, TheScanPageRunsAScanInTheViewWindow) {
  std::filesystem::path library = test::ViewPageLibrary();
  if (library.empty()) GTEST_SKIP() << "the view page library has not been built";
  TNBLSettingsTool::Instance().SetEmbeddedView(true);

  Observed seen;
  TNBLToolServices services;
  services.makeToolFactory = [] { return std::make_unique<test::ScriptedFactory>(); };
  form_ = std::make_unique<TMainForm>(std::vector<std::string>{"/launch"}, std::move(services),
                                      std::make_unique<ObservedWindows>(seen));
  form_->FormCreate();
  auto home = platform::toLinuxPath(platform::winParentPath(form_->ViewDllPath()));
  ASSERT_TRUE(home);
  if (!std::filesystem::exists(*home / "DEFAULT.HTML")) {
    ASSERT_GT(test::UnpackPageLibrary(library, *home), 10);
  }

  // The core shows the view after its start (the update check comes first).
  ASSERT_TRUE(test::WaitUntil([] { return TfrmNBLView::Current() != nullptr; }, 30s));
  TfrmNBLView* view = TfrmNBLView::Current();
  ASSERT_NE(view->Browser(), nullptr) << "the page was not loaded";

  // The page's start animation ends with DoOnPageReady; the core then runs the scan.
  ASSERT_TRUE(test::WaitUntil([&] { return seen.pageReady; }, 30s)) << "no DoOnPageReady";
  EXPECT_TRUE(seen.beforeShot);
  auto scanEnded = [&] { return !seen.sent.empty() && seen.sent.back().value("type", -1) == 10; };
  ASSERT_TRUE(test::WaitUntil(scanEnded, 60s)) << "the scan did not end";

  QWebEnginePage* page = view->Browser()->page();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::RunScript(page, "window.__nimbrelReceived.length") == seen.sent.size(); },
      20s));
  auto received = test::RunScript(page, "window.__nimbrelReceived");
  ASSERT_TRUE(received && received->is_array());
  ASSERT_EQ(received->size(), seen.sent.size());
  for (size_t i = 0; i < seen.sent.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse((*received)[i].get<std::string>()), seen.sent[i]);
  }

  // Every kind of scan event reached the page: begin, progress, each check's begin, progress and
  // end, and the end of the scan.
  std::map<int, int> counts;
  for (const auto& msg : seen.sent) ++counts[msg.value("type", -1)];
  EXPECT_EQ(counts[8], 1);
  EXPECT_GE(counts[9], 1);
  EXPECT_EQ(counts[11], 8);
  EXPECT_GE(counts[12], 8);
  EXPECT_EQ(counts[13], 8);
  EXPECT_EQ(counts[10], 1);

  // The page shows the end of the scan: the problems found and the Fix Now button.
  test::Spin(1500ms);
  EXPECT_EQ(test::RunScript(page, "document.getElementById('status_results').style.display"), "");
  EXPECT_TRUE(test::SaveScreenshot(view, "scan_after"));
}

}  // namespace
}  // namespace nimbrel
