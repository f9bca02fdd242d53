/*
 * Builds the notification window from panels and pictures, loads a page into its browser and
 * brings the window on screen once that page is ready. LoadDocument starts the navigation, and the
 * first loadFinished leads through BrowserDocumentComplete, ShowContent and WaitForComplete to
 * ContentShown, which posts SizeAndPlace to the main loop. PlaceWithContentHeight then sizes and
 * moves the window and starts the cursor timer that drives the fading. The flags
 * fFirstDocumentPending, fContentShown and fClosed keep these asynchronous steps from running
 * twice or carrying on after a close. Script results and timers arrive later, so their callbacks
 * must allow for a window that has gone.
 */
#include "products/nimbrel/view/talvoNBLToasterForm.h"

#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QUrl>
#include <QVariant>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "components/ImageProgressBar.h"
#include "components/talvoAdvToolButton.h"
#include "helpers/HTMLHomepageHelpers.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/winpath.h"
#include "products/nimbrel/talvoNBLHints.h"
#include "products/nimbrel/view/NBLResProtocol.h"
#include "products/nimbrel/view/NBLViewExtContainer.h"
#include "products/nimbrel/view/UNulContainer.h"

namespace nimbrel {

namespace {

// Set by the constructor and cleared by the destructor, which leaves it alone when a newer window
// has already taken its place.
TfrmNBLToaster* gNBLToaster = nullptr;

//! The colour of the close button's faces (12412975 as a Windows colour value).
constexpr TColor kCloseButtonColor = 12412975;

// A child widget does not paint its palette's window colour by itself, so autoFillBackground is
// needed for the black to show. The parent owns the returned panel.
QWidget* BlackPanel(QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setAutoFillBackground(true);
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, Qt::black);
  panel->setPalette(palette);
  return panel;
}

//! A frame picture: a vertical gradient of the band, with a light rim on the side that borders
//! the page.
QPixmap FramePicture(int width, int height, bool titleBand) {
  QPixmap picture(width, height);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 0, height);
  if (titleBand) {
    // The title band starts lighter than the other bands, but both gradients end in the same dark
    // colour.
    gradient.setColorAt(0.0, QColor(0x3A, 0x3F, 0x46));
    gradient.setColorAt(1.0, QColor(0x0C, 0x0E, 0x11));
  } else {
    gradient.setColorAt(0.0, QColor(0x1A, 0x1D, 0x21));
    gradient.setColorAt(1.0, QColor(0x0C, 0x0E, 0x11));
  }
  painter.fillRect(0, 0, width, height, gradient);
  return picture;
}

//! The title band's left picture: a small round mark before the band.
QPixmap TitlePicture() {
  QPixmap picture = FramePicture(123, kToasterTopHeight, true);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x2F, 0x68, 0xBD));
  // Both circles share the centre (14, 13): 7.5 + 13 / 2 and 11.5 + 5 / 2 give 14 across, 6.5 +
  // 6.5 and 10.5 + 2.5 give 13 down. That is the middle of the 26 pixel band.
  painter.drawEllipse(QRectF(7.5, 6.5, 13, 13));
  painter.setBrush(QColor(0xFF, 0xFF, 0xFF));
  painter.drawEllipse(QRectF(11.5, 10.5, 5, 5));
  return picture;
}

//! The close button's five frames (up, disabled, down, pressed, hot), 16 x 16 each: a cross on
//! the colour the button's transparent corner takes.
void DrawCloseGlyph(TBitmap& glyph) {
  // The frames lie side by side in one strip of 80 x 16 pixels, which is why the button is told
  // the number of glyphs separately.
  QImage image(5 * 16, 16, QImage::Format_RGB32);
  image.fill(QColor(0xFF, 0x00, 0xFF));
  QPainter painter(&image);  // no smoothing: every pixel is the key colour or the cross's
  const QColor colours[5] = {QColor(0xE8, 0xE8, 0xE8), QColor(0x80, 0x80, 0x80),
                             QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xFF, 0xFF),
                             QColor(0xFF, 0xFF, 0xFF)};
  // Each frame shifts the same cross by 16 pixels: frame 2 starts at x = 32, so its strokes run
  // between 36.5 and 43.5 and stay clear of the neighbouring frames.
  for (int frame = 0; frame < 5; ++frame) {
    painter.setPen(QPen(colours[frame], 2.0, Qt::SolidLine, Qt::RoundCap));
    const double x = frame * 16.0;
    painter.drawLine(QPointF(x + 4.5, 4.5), QPointF(x + 11.5, 11.5));
    painter.drawLine(QPointF(x + 11.5, 4.5), QPointF(x + 4.5, 11.5));
  }
  // Painting has to be finished before the image is handed to the glyph, because the painter still
  // holds the image until then.
  painter.end();
  glyph.SetImage(image);
  glyph.Transparent = true;
}

// Gives 0 when there is no current machine, and ToasterPanelHeight then yields a panel of height
// 0.
int ScreenHeight() {
  auto machine = platform::Machine::current();
  return machine ? machine->state().screen.height : 0;
}

//! The widest client and the highest browser panel whose window fits the work area with its
//! margins (at least 1 pixel each).
QSize ToasterLimits() {
  // A work area of 1920 x 1040 gives 1912 x 999: both margins come off each direction, and the 26
  // and 7 pixel bands also come off the height. Without a machine the limits are the default width
  // and one pixel. The lower bound of 1 also keeps the upper limits of the std::clamp calls from
  // falling below their lower ones.
  auto machine = platform::Machine::current();
  if (!machine) return QSize(kToasterClientWidth, 1);
  const auto& work = machine->state().screen.workArea;
  return QSize(
      std::max(1, work.Width() - 2 * kToasterMargin),
      std::max(1, work.Height() - 2 * kToasterMargin - kToasterTopHeight - kToasterBottomHeight));
}

}  // namespace

// On a screen 1080 pixels high the cap is 360, so content of 500 gives 360 and content of 200
// gives 200. The outer max turns a negative content height into 0.
int ToasterPanelHeight(int contentHeight, int screenHeight) {
  const int maxHeight = screenHeight / 3;
  return std::max(0, std::min(maxHeight, contentHeight));
}

// Works out the outer size first, because the corner position depends on it: a panel of 200 gives
// a height of 26 + 200 + 7 = 233. PositionToasterWindow then supplies left and top from that size
// and the margins.
QRect ToasterBounds(int clientWidth, int panelHeight) {
  const QSize limits = ToasterLimits();
  TFormBounds bounds;
  bounds.width = std::clamp(clientWidth, 1, limits.width());
  bounds.height =
      kToasterTopHeight + std::clamp(panelHeight, 0, limits.height()) + kToasterBottomHeight;
  PositionToasterWindow(bounds, kToasterMargin, kToasterMargin);
  return QRect(bounds.left, bounds.top, bounds.width, bounds.height);
}

TfrmNBLToaster* TfrmNBLToaster::Current() { return gNBLToaster; }

// The message target is registered before FormCreate so that it exists before the page can lead to
// a post. The hints are copied here once, and the later steps use this copy without asking the
// core again.
TfrmNBLToaster::TfrmNBLToaster(INBLToaterIntf* intf, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      fIntf(intf),
      mfhHomepage(this),
      fCursorPos([] { return QCursor::pos(); }) {
  gNBLToaster = this;
  fTarget = platform::mainLoop().registerTarget(
      [this](const platform::Message& message) { HandleMessage(message); });
  if (fIntf != nullptr) fHTMLContent = fIntf->GetToasterPage();
  fFaded = false;
  FormCreate();
}

// Timers and the message target go first, so that no tick or posted message reaches a window that
// is being taken apart. Browser_ is cleared after the container because the container's reset
// frees the object it points to.
TfrmNBLToaster::~TfrmNBLToaster() {
  tmrMouseOver.stop();
  tmrFadeInactive.stop();
  platform::mainLoop().unregisterTarget(fTarget);
  FExtContainer.reset();  // frees the browser, its page and profile
  Browser_ = nullptr;
  if (gNBLToaster == this) gNBLToaster = nullptr;
}

// Runs once, from the constructor. Qt's parent links own the widgets made here, so the member
// pointers only give access to them; Realign does the positioning.
void TfrmNBLToaster::FormCreate() {
  setWindowTitle(QStringLiteral("talvo Corvane Notification"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(8);
  setFont(font);
  // Keeps the pop-up from taking the keyboard focus from the window the user is working in.
  setAttribute(Qt::WA_ShowWithoutActivating, true);

  pnlTop = BlackPanel(this);
  Image2 = new QLabel(pnlTop);
  Image2->setPixmap(TitlePicture());
  Image4 = new QLabel(pnlTop);
  Image4->setPixmap(FramePicture(8, kToasterTopHeight, true));
  // Only this picture is stretched: it is 8 pixels wide and fills whatever lies between the fixed
  // left and right pictures.
  Image4->setScaledContents(true);
  Image3 = new QLabel(pnlTop);
  Image3->setPixmap(FramePicture(6, kToasterTopHeight, true));
  // The pictures pass presses on to the window, which drags itself.
  for (QLabel* picture : {Image2, Image3, Image4}) {
    picture->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  }
  btnClose = new TtalvoAdvToolButton(pnlTop);
  btnClose->SetFlat(true);
  btnClose->setCursor(Qt::PointingHandCursor);
  btnClose->SetButtonBackgroundColor(kCloseButtonColor);
  btnClose->SetButtonUpColor(kCloseButtonColor);
  btnClose->SetButtonDownColor(kCloseButtonColor);
  btnClose->SetButtonHotColor(kCloseButtonColor);
  TBitmap glyph;
  DrawCloseGlyph(glyph);
  btnClose->SetGlyph(&glyph);
  btnClose->SetNumGlyphs(5);
  // The false passed to DismissToaster marks a close by the user, while CloseSilently passes true.
  // Closing only hides the window, so fIntf can still be read afterwards.
  btnClose->OnClick = [this](QObject*) {
    close();
    if (fIntf) fIntf->DismissToaster(false);
  };

  pnlClient = new QWidget(this);
  pnlLeft = BlackPanel(pnlClient);
  pnlRight = BlackPanel(pnlClient);
  for (QWidget* edge : {pnlLeft, pnlRight}) {
    auto* picture = new QLabel(edge);
    picture->setPixmap(FramePicture(kToasterEdgeWidth, 8, false));
    // The picture is only 8 pixels high and is stretched to the panel's height, which is not known
    // until the page has been measured.
    picture->setScaledContents(true);
    picture->setObjectName(QStringLiteral("edge"));
  }
  pnlBottom = BlackPanel(this);
  // The outer two pictures keep their 6 pixel width and the middle one stretches. They are not
  // held in members, so Realign finds them by these object names, and a renamed picture would no
  // longer be laid out.
  for (int i = 0; i < 3; ++i) {
    auto* picture = new QLabel(pnlBottom);
    picture->setPixmap(FramePicture(6, kToasterBottomHeight, false));
    picture->setScaledContents(i == 1);
    picture->setObjectName(QStringLiteral("bottom%1").arg(i));
  }

  // FormCreate proper: the page's host, the rounded corners, off screen until sized.
  Browser_ = new TNBLWebBrowser(pnlClient);
  FExtContainer = std::make_unique<TNBLToasterExtContainer>(Browser_, this);
  // The success flag is ignored: a failed load takes the same path as a good one, so the window
  // does not wait for a page that will not come.
  connect(Browser_, &QWebEngineView::loadFinished, this,
          [this](bool) { BrowserDocumentComplete(); });

  // Corners, sizing and zones are set before the helper is enabled, so the mask is first applied
  // with its final values.
  mfhHomepage.SetMaskCornerWidth(6);
  mfhHomepage.SetMaskCornerHeight(6);
  mfhHomepage.SetSizeable(false);
  mfhHomepage.ClearZones();
  mfhHomepage.SetEnabled(true);

  move(-9999, -9999);
  fPanelHeight = 100;
  Realign();
  // The page measures its own height in a browser one pixel high.
  Browser_->resize(Browser_->width(), 1);

  // Neither timer starts here: PlaceWithContentHeight starts the cursor timer, and MouseOverTick
  // starts the fade count. Both repeat by default, but each handler stops its own timer first, so
  // a new round needs an explicit start.
  tmrFadeInactive.setInterval(1000);
  tmrMouseOver.setInterval(100);
  connect(&tmrFadeInactive, &QTimer::timeout, this, [this] { FadeInactiveTick(); });
  connect(&tmrMouseOver, &QTimer::timeout, this, [this] { MouseOverTick(); });
}

// Lays out everything from fClientWidth and fPanelHeight, so those must be set first. With 370 and
// 200 the middle title picture starts at 123 and is 241 wide, the browser is 360 wide at x = 5,
// the bottom band starts at y = 226 and the window becomes 370 x 233.
void TfrmNBLToaster::Realign() {
  const int w = fClientWidth;
  const int h = fPanelHeight;
  pnlTop->setGeometry(0, 0, w, kToasterTopHeight);
  Image2->setGeometry(0, 0, 123, kToasterTopHeight);
  Image4->setGeometry(123, 0, std::max(0, w - 123 - 6), kToasterTopHeight);
  Image3->setGeometry(w - 6, 0, 6, kToasterTopHeight);
  btnClose->setGeometry(w - 25, 3, 20, 19);  // anchored to the top right corner
  btnClose->raise();
  pnlClient->setGeometry(0, kToasterTopHeight, w, h);
  pnlLeft->setGeometry(0, 0, kToasterEdgeWidth, h);
  pnlRight->setGeometry(w - kToasterEdgeWidth, 0, kToasterEdgeWidth, h);
  for (QWidget* edge : {pnlLeft, pnlRight}) {
    if (auto* picture = edge->findChild<QLabel*>(QStringLiteral("edge")))
      picture->setGeometry(0, 0, kToasterEdgeWidth, h);
  }
  // The browser keeps at least one pixel in each direction, even when the panel height is 0.
  Browser_->setGeometry(kToasterEdgeWidth, 0, std::max(1, w - 2 * kToasterEdgeWidth),
                        std::max(1, h));
  pnlBottom->setGeometry(0, kToasterTopHeight + h, w, kToasterBottomHeight);
  if (auto* left = pnlBottom->findChild<QLabel*>(QStringLiteral("bottom0")))
    left->setGeometry(0, 0, 6, kToasterBottomHeight);
  if (auto* middle = pnlBottom->findChild<QLabel*>(QStringLiteral("bottom1")))
    middle->setGeometry(6, 0, std::max(0, w - 12), kToasterBottomHeight);
  if (auto* right = pnlBottom->findChild<QLabel*>(QStringLiteral("bottom2")))
    right->setGeometry(w - 6, 0, 6, kToasterBottomHeight);
  // The window sizes itself to its bands.
  setFixedSize(w, kToasterTopHeight + h + kToasterBottomHeight);
}

// Cuts the height to what the work area can hold before laying out, so fPanelHeight can end up
// smaller than the value passed in.
void TfrmNBLToaster::SetPanelHeight(int height) {
  fPanelHeight = std::clamp(height, 0, ToasterLimits().height());
  Realign();
  Realign();
}

int TfrmNBLToaster::PanelHeight() const { return fPanelHeight; }

QWidget* TfrmNBLToaster::CloseButton() const { return btnClose; }

void TfrmNBLToaster::ClickCloseButton() { btnClose->Click(); }

// Each value is taken independently: (500, 0) changes the width and leaves the panel height, while
// (0, 300) keeps the width.
void TfrmNBLToaster::SetClientSize(int width, int height) {
  // Whatever the hints service asks for, the window stays inside the work area.
  if (width >= 1) fClientWidth = std::min(width, ToasterLimits().width());
  if (height >= 1) {
    // The page is measured at the height asked for: a page of less content keeps that height.
    SetPanelHeight(height);
  } else {
    Realign();
    // Realign has just stretched the browser to the panel's height, and scrollHeight can be as
    // large as the view even for a short page. Shrinking the view again lets the content alone
    // decide the height.
    Browser_->resize(Browser_->width(), 1);
  }
}

void TfrmNBLToaster::LoadDocument() {
  if (fIntf == nullptr) return;
  const std::string path = fIntf->GetToasterLibraryPath();
  std::error_code ec;
  auto file = platform::toLinuxPath(path, ec);
  // The error code overload is used so that a file system failure counts as a missing file instead
  // of throwing.
  if (!file || !std::filesystem::is_regular_file(*file, ec)) {
    // A toaster process left without a window would take the next scheduled start as a
    // launch: it ends instead, without recording a dismissal.
    LogLine("The toaster page library is missing; no toaster is shown");
    CloseSilently();
    return;
  }
  fState = fIntf->GetToasterState();
  const std::string name =
      fState == TtalvoToasterState::nblmtsStandard ? "TOASTER.HTM" : "INITTOASTER.HTM";
  const std::string url = GetResourceURL(path, name);
  // The host serves the library the URL names (its language variant when there is one).
  if (auto parsed = ParseResURL(url)) FExtContainer->AddResLibrary(parsed->Module);
  // The flags are reset before the load begins, so the next loadFinished runs the whole showing
  // sequence again.
  FDocumentURL = url;
  fFirstDocumentPending = true;
  fContentShown = false;
  Browser_->load(QUrl(QString::fromStdString(EngineURLText(url))));
}

// Later loadFinished signals, for instance from a navigation inside the page, must not place the
// hints or start the waiting again. Only the standard page needs hints; the init page goes on
// without them.
void TfrmNBLToaster::BrowserDocumentComplete() {
  if (!fFirstDocumentPending) return;
  fFirstDocumentPending = false;
  if (fState == TtalvoToasterState::nblmtsStandard && fHTMLContent.empty()) {
    CloseSilently();  // nothing to show
    return;
  }
  ShowContent();
}

void TfrmNBLToaster::ShowContent() {
  if (fState == TtalvoToasterState::nblmtsStandard) {
    // The hints HTML is outside text: escaped so that the page's decoding gives it back exactly.
    try {
      // A script failure is logged and the sequence goes on, so the window still appears, without
      // its hints.
      CallPageFunction(Browser_, false, "SetHintsAndTipsContent",
                       {NBLHintsScriptText(fHTMLContent)});
    } catch (const ScriptError& e) {
      LogLine(std::string("The toaster could not place its hints: ") + e.what());
    }
  }
  // The wait has a limit, also for a page whose scripts never answer.
  QTimer::singleShot(fLoadWait, this, [this] {
    // The timer is not cancelled when the page finishes early; this check makes its late firing
    // harmless.
    if (fContentShown) return;
    LogLine("The toaster page did not report its document complete within " +
            std::to_string(fLoadWait.count()) + " ms; it is shown as it stands");
    ContentShown();
  });
  WaitForComplete();
}

// Asks the page for its ready state and, unless the answer is "complete", asks again 50 ms later,
// which makes at most about 200 rounds within the default 10 seconds. It ends as soon as
// fContentShown is set, whether by a round of its own or by the time limit.
void TfrmNBLToaster::WaitForComplete() {
  if (fContentShown) return;
  if (Browser_ == nullptr || Browser_->Document() == nullptr) {
    ContentShown();
    return;
  }
  // The script's answer arrives asynchronously and may come after the window was destroyed; the
  // QPointer is then null and the callback does nothing.
  QPointer<TfrmNBLToaster> self(this);
  Browser_->page()->runJavaScript(QStringLiteral("document.readyState"),
                                  [self](const QVariant& state) {
                                    TfrmNBLToaster* form = self.data();
                                    if (form == nullptr || form->fContentShown) return;
                                    if (state.toString() == QStringLiteral("complete")) {
                                      form->ContentShown();
                                    } else {
                                      QTimer::singleShot(50, form, [self] {
                                        if (TfrmNBLToaster* later = self.data())
                                          later->WaitForComplete();
                                      });
                                    }
                                  });
}

// Both the polling and the time limit end here, and the flag lets only the first of them through.
// Without a document there is nothing to measure, so the window closes.
void TfrmNBLToaster::ContentShown() {
  if (fContentShown) return;
  fContentShown = true;
  if (Browser_ == nullptr || Browser_->Document() == nullptr) {
    CloseSilently();
    return;
  }
  // At the next idle moment the window is sized and placed.
  QTimer::singleShot(0, this, [this] {
    // Checked again because the browser or its document may have gone between the call and this
    // idle moment.
    if (Browser_ != nullptr && Browser_->Document() != nullptr) {
      platform::mainLoop().post(fTarget, nbltoastermsg::SizeAndPlace);
    }
  });
}

void TfrmNBLToaster::HandleMessage(const platform::Message& message) {
  if (message.message == nbltoastermsg::SizeAndPlace) SizeAndPlace();
}

// The height comes back through a callback. A page without a body reports 0, and an answer that is
// no number also becomes 0, so the panel collapses to nothing.
void TfrmNBLToaster::SizeAndPlace() {
  if (Browser_ == nullptr || Browser_->page() == nullptr) return;
  QPointer<TfrmNBLToaster> self(this);
  Browser_->page()->runJavaScript(QStringLiteral("document.body ? document.body.scrollHeight : 0"),
                                  [self](const QVariant& height) {
                                    if (self) self->PlaceWithContentHeight(height.toInt());
                                  });
}

// Content of 900 on a screen 1080 high gives a panel of 360 and a window of 393, provided the work
// area has room. The panel height is set first because the position depends on it; Realign has
// already fixed the window's size, so only the move remains.
void TfrmNBLToaster::PlaceWithContentHeight(int contentHeight) {
  SetPanelHeight(ToasterPanelHeight(contentHeight, ScreenHeight()));
  const QRect bounds = ToasterBounds(fClientWidth, fPanelHeight);
  move(bounds.topLeft());
  fPlaced = true;
  LogLine(std::string("The toaster shows ") +
          (fState == TtalvoToasterState::nblmtsStandard ? "its hints" : "the init page") + " at " +
          std::to_string(bounds.left()) + ", " + std::to_string(bounds.top()) + " (" +
          std::to_string(bounds.width()) + " x " + std::to_string(bounds.height()) + ")");
  tmrMouseOver.start();
}

// Stops its own timer on entry and restarts it at the end, so ticks cannot overlap while a fade is
// running. A cursor inside cancels the pending fade, so fading takes a full second without the
// cursor being seen over the window.
void TfrmNBLToaster::MouseOverTick() {
  tmrMouseOver.stop();
  const QRect screenRect(pos(), size());
  if (screenRect.contains(fCursorPos())) {
    tmrFadeInactive.stop();
    if (fFaded) {
      fFaded = false;
      FadeWindowAlpha(this, 100, 255, kToasterFadedAlpha);
    }
  } else if (!tmrFadeInactive.isActive()) {
    // Restarting a running count at each 100 ms tick would keep it from ever reaching its 1000 ms.
    tmrFadeInactive.start();  // a count already running goes on
  }
  if (!fClosed) tmrMouseOver.start();
}

void TfrmNBLToaster::FadeInactiveTick() {
  tmrFadeInactive.stop();
  if (fFaded || fClosed) return;
  // Set before the fade so that MouseOverTick knows it has an opacity to restore.
  fFaded = true;
  FadeOutWindow(this, 500, 255, kToasterFadedAlpha, false);
  // Qt takes opacity as a fraction, so 150 of 255 becomes about 0.59.
  setWindowOpacity(kToasterFadedAlpha / 255.0);
}

// Used when there is nothing to show: the true tells the core that the user did not dismiss the
// window.
void TfrmNBLToaster::CloseSilently() {
  close();
  if (fIntf) fIntf->DismissToaster(true);
}

// ---- IVKTToasterExternalHandler ------------------------------------------------------------

void TfrmNBLToaster::DoOnVisitWebsite(const std::string& URL) {
  TtalvoVisitWebsiteHelper::VisitWebSite(URL);
}

// The page's number of hours is not used; the core gets the same call as from the close button.
void TfrmNBLToaster::DismissToaster(int /*NumHours*/) {
  close();
  if (fIntf) fIntf->DismissToaster(false);
}

// The window closes before the core is asked to launch, and the page's parameter text is ignored.
void TfrmNBLToaster::LaunchNBL(const std::string& /*ParamStr*/) {
  close();
  if (fIntf) fIntf->LaunchFromToaster();
}

// ---- Window events ---------------------------------------------------------------------------

void TfrmNBLToaster::closeEvent(QCloseEvent* event) {
  // Besides stopping the timers, fClosed keeps a tick that is already running from starting the
  // cursor timer again.
  tmrMouseOver.stop();
  tmrFadeInactive.stop();
  fClosed = true;
  event->accept();
}

void TfrmNBLToaster::mousePressEvent(QMouseEvent* event) {
  // The window has no caption to drag, so a left press hands the move to the window system. That
  // needs a native window, and windowHandle is null until one exists.
  if (event->button() == Qt::LeftButton && windowHandle() != nullptr) {
    windowHandle()->startSystemMove();
  }
  QWidget::mousePressEvent(event);
}

}  // namespace nimbrel
