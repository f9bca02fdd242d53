// The view window: the large window in which the scan page runs when the program shows its pages
// itself. It implements the core's progress interface (reached through the main form) and the
// scan page's window.external.
//
// The page is home\DEFAULT.HTML of the data folder, opened with ?lang=<language>&showips=<flag>;
// once its first document has loaded, the window calls the page's DoStartInit, and the page
// answers with external.DoOnPageReady when its start animation has run. Every event of the core
// reaches the page as ProcessMessage("<compact JSON>").
//
// Closing: a close the core has not allowed yet (before ResultsPosted or RequestClose) is refused
// but marks the scan cancelled (IsCancelled). After ResultsPosted, closing the window ends the
// program.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "helpers/NBLDefinitions.h"
#include "platform/main_loop.h"
#include "products/nimbrel/view/NBLViewExtHandler.h"
#include "products/nimbrel/view/talvoAdvMaskedFormHelper.h"

class QVBoxLayout;

namespace nimbrel {

class TNBLWebBrowser;
class TNBLViewExtContainer;

//! Window messages of the view.
namespace nblviewmsg {
constexpr uint32_t Realign = platform::msg::User + 110;        //!< 1134
constexpr uint32_t NavigateOffer = platform::msg::User + 111;  //!< 1135
}  // namespace nblviewmsg

class TfrmNBLView final : public QWidget, public INBLProgressIntf, public INBLViewExternalHandler {
  Q_OBJECT
 public:
  //! The window on the owner's progress interface (nullptr: none).
  explicit TfrmNBLView(INBLProgressIntf* intf, QWidget* parent = nullptr);
  ~TfrmNBLView() override;

  //! The open view, or nullptr (set on creation, cleared when it closes or is freed).
  static TfrmNBLView* Current();

  // ---- INBLProgressIntf
  void ShowView() override;
  void RequestClose() override;
  void SetOverallProgress(int position, int total) override;
  void SetToolProgress(TtalvoNBLToolType toolID, int position, int total) override;
  void ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) override;
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const nlohmann::json&, bool, bool) override {}
  bool IsCancelled() override { return fCancelled; }
  void SkipTool() override {}
  void Shutdown() override;
  void DismissPermanently() override {}
  void PageReady() override {}
  void SendToView(const nlohmann::json& msg) override;
  std::string GetLanguage() override { return {}; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override;
  bool GetUseEmbeddedBrowser() override;
  void StartPageInit() override;
  void ResultsPosted() override;
  std::string GetAppVersion() override { return {}; }

  // ---- INBLViewExternalHandler
  void DoOnCancel() override {}
  void DoOnPageReady() override;
  void DoOnFixNow() override;
  void DoOnSkipTool() override;
  void DoOnVisitWebsite(const std::string& URL) override;

  //! The browser; nullptr until a page has been loaded.
  TNBLWebBrowser* Browser() const { return fBrowser; }
  TNBLViewExtContainer* ExtContainer() const { return FExtContainer.get(); }
  TtalvoAdvMaskedFormHelper& MaskedFormHelper() { return mfhHomepage; }
  platform::TargetId Target() const { return fTarget; }
  //! The URL last navigated to (the page path with its query, or the offer URL).
  const std::string& DocumentURL() const { return FDocumentURL; }
  bool ForceClose() const { return fForceClose; }
  //! True once the window has closed.
  bool Closed() const { return fClosed; }
  //! The number of DoStartInit calls made after a first document completed.
  int StartInitCalls() const { return fStartInitCalls; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void FormCreate();
  void EnsureBrowser();
  void LoadDocument();
  void NavigateOffer();
  void Realign();
  void ProcessMessages();
  void DocumentComplete();
  void HandleMessage(const platform::Message& message);

  INBLProgressIntf* fIntf;
  QVBoxLayout* pnlClientLayout = nullptr;
  QWidget* pnlClient = nullptr;
  TNBLWebBrowser* fBrowser = nullptr;
  std::unique_ptr<TNBLViewExtContainer> FExtContainer;
  TtalvoAdvMaskedFormHelper mfhHomepage;
  std::string FDocumentURL;
  std::function<void()> fCloseEvent;
  bool fFaded = false;
  bool fCancelled = false;
  bool fForceClose = false;
  bool fClosed = false;
  bool fFirstDocumentPending = true;
  int fStartInitCalls = 0;
  platform::TargetId fTarget = 0;
};

}  // namespace nimbrel
