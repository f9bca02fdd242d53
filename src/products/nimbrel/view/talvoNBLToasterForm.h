// The toaster window: the small frameless pop-up in the lower right corner of the work area that
// the scheduled start shows. It shows one page of the toaster page library through res://: the
// init page (one link that starts a scan) or the hints page, into which the hints HTML the core
// holds is placed. The page's window.external is the window itself (IVKTToasterExternalHandler).
//
// The window is 26 pixels of title band, the browser panel and 7 pixels of bottom band. Once the
// page has loaded (and, for hints, the HTML is in place), the panel gets the page's content
// height, at most a third of the screen height, and the window moves to 4 pixels inside the
// right and bottom edges of the work area. Until then it waits off screen at -9999, -9999.
//
// Fading: every 100 ms the window looks where the cursor is. One second after the cursor left it,
// the window fades to opacity 150 over 500 ms; when the cursor comes back it returns to full
// opacity within 100 ms. It never closes by itself.
//
// The waits of the page's load are bounded: a page that does not report its document complete
// within LoadWait (10 s) is logged and treated as it stands.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "helpers/NBLDefinitions.h"
#include "platform/main_loop.h"
#include "products/nimbrel/view/NBLViewExtHandler.h"
#include "products/nimbrel/view/talvoAdvMaskedFormHelper.h"

class QLabel;

namespace nimbrel {

class TNBLWebBrowser;
class TNBLToasterExtContainer;
class TtalvoAdvToolButton;

//! Window messages of the toaster.
namespace nbltoastermsg {
constexpr uint32_t SizeAndPlace = platform::msg::User + 110;  //!< 1134
}  // namespace nbltoastermsg

//! The fixed parts of the toaster's height and its place.
inline constexpr int kToasterTopHeight = 26;
inline constexpr int kToasterBottomHeight = 7;
inline constexpr int kToasterEdgeWidth = 5;
inline constexpr int kToasterClientWidth = 370;
inline constexpr int kToasterMargin = 4;
inline constexpr int kToasterFadedAlpha = 150;

//! The browser panel's height for a page of contentHeight pixels on a screen of screenHeight:
//! the smaller of the content height and a third of the screen (never below 0).
int ToasterPanelHeight(int contentHeight, int screenHeight);
//! The window's size and place for a client width and a panel height, in the corner of the
//! machine's work area (PositionToasterWindow with margins 4, 4); sizes beyond the work area are
//! cut to it.
QRect ToasterBounds(int clientWidth, int panelHeight);

class TfrmNBLToaster final : public QWidget, public IVKTToasterExternalHandler {
  Q_OBJECT
 public:
  //! The window on the core's toaster interface (nullptr: a window that loads nothing). Takes
  //! the hints HTML from the core now.
  explicit TfrmNBLToaster(INBLToaterIntf* intf, QWidget* parent = nullptr);
  ~TfrmNBLToaster() override;

  //! The toaster window, or nullptr (set on creation, cleared when it is freed).
  static TfrmNBLToaster* Current();

  //! Sets the client width (values below 1 keep the current one); the height follows the page.
  //! Neither goes beyond what lets the window fit the work area with its margins.
  void SetClientSize(int width, int height);
  //! Navigates to the page of the core's state: TOASTER.HTM (standard) or INITTOASTER.HTM (init)
  //! of the core's toaster page library. Nothing without the core; without the library file the
  //! toaster closes silently (DismissToaster(true)).
  void LoadDocument();

  // ---- IVKTToasterExternalHandler
  void DoOnVisitWebsite(const std::string& URL) override;
  void DismissToaster(int NumHours) override;
  void LaunchNBL(const std::string& ParamStr) override;

  //! Where the window reads the cursor's screen position (QCursor::pos by default).
  void SetCursorSource(std::function<QPoint()> source) { fCursorPos = std::move(source); }
  //! The longest wait for the page's document to report itself complete.
  void SetLoadWait(std::chrono::milliseconds wait) { fLoadWait = wait; }

  TNBLWebBrowser* Browser() const { return Browser_; }
  TNBLToasterExtContainer* ExtContainer() const { return FExtContainer.get(); }
  TtalvoAdvMaskedFormHelper& MaskedFormHelper() { return mfhHomepage; }
  //! The close button (a TtalvoAdvToolButton).
  QWidget* CloseButton() const;
  //! Clicks the close button.
  void ClickCloseButton();
  platform::TargetId Target() const { return fTarget; }
  const std::string& DocumentURL() const { return FDocumentURL; }
  TtalvoToasterState State() const { return fState; }
  bool Faded() const { return fFaded; }
  bool Closed() const { return fClosed; }
  //! True once the window has been sized to its page and placed in the corner.
  bool Placed() const { return fPlaced; }
  int PanelHeight() const;
  const QTimer& MouseOverTimer() const { return tmrMouseOver; }
  const QTimer& FadeInactiveTimer() const { return tmrFadeInactive; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void FormCreate();
  void Realign();
  void SetPanelHeight(int height);
  void BrowserDocumentComplete();
  void ShowContent();
  void WaitForComplete();
  void ContentShown();
  void SizeAndPlace();
  void PlaceWithContentHeight(int contentHeight);
  void MouseOverTick();
  void FadeInactiveTick();
  void CloseSilently();
  void HandleMessage(const platform::Message& message);

  INBLToaterIntf* fIntf;
  QWidget* pnlTop = nullptr;
  QLabel* Image2 = nullptr;
  QLabel* Image3 = nullptr;
  QLabel* Image4 = nullptr;
  TtalvoAdvToolButton* btnClose = nullptr;
  QWidget* pnlClient = nullptr;
  QWidget* pnlLeft = nullptr;
  QWidget* pnlRight = nullptr;
  QWidget* pnlBottom = nullptr;
  TNBLWebBrowser* Browser_ = nullptr;
  std::unique_ptr<TNBLToasterExtContainer> FExtContainer;
  TtalvoAdvMaskedFormHelper mfhHomepage;
  QTimer tmrFadeInactive;
  QTimer tmrMouseOver;
  std::string FDocumentURL;
  std::string fHTMLContent;
  std::function<QPoint()> fCursorPos;
  std::chrono::milliseconds fLoadWait{10000};
  TtalvoToasterState fState = TtalvoToasterState::nblmtsInit;
  int fClientWidth = kToasterClientWidth;
  int fPanelHeight = 100;
  bool fFaded = false;
  bool fClosed = false;
  bool fPlaced = false;
  bool fFirstDocumentPending = true;
  bool fContentShown = false;
  platform::TargetId fTarget = 0;
};

}  // namespace nimbrel
