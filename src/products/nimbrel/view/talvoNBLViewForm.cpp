/*
 * Shows the scan's page in an embedded browser and passes calls between that page and the core.
 * Calls from the core become page script calls or pump pending events, while calls from the page
 * go to the core, to the website helper or, for the offer, through a message posted to the
 * window's own target. Closing is a handshake: closeEvent refuses until fForceClose is set and
 * records each attempt in fCancelled, which RequestClose reads later. The browser is created on
 * first need, and its first finished document gets DoStartInit.
 */
#include "products/nimbrel/view/talvoNBLViewForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLayout>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <filesystem>
#include <system_error>

#include "helpers/HTMLHomepageHelpers.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvologgingtools.h"
#include "platform/winpath.h"
#include "products/nimbrel/view/NBLViewExtContainer.h"
#include "products/nimbrel/view/UNulContainer.h"

namespace nimbrel {

namespace {

// Cleared by an accepted close as well as by the destructor, so Current can return null while the
// window object still exists.
TfrmNBLView* gNBLView = nullptr;

}  // namespace

TfrmNBLView* TfrmNBLView::Current() { return gNBLView; }

// The target is registered first so that DoOnFixNow has somewhere to post; the browser is left for
// EnsureBrowser.
TfrmNBLView::TfrmNBLView(INBLProgressIntf* intf, QWidget* parent)
    : QWidget(parent, Qt::Window), fIntf(intf), mfhHomepage(this) {
  gNBLView = this;
  fTarget = platform::mainLoop().registerTarget(
      [this](const platform::Message& message) { HandleMessage(message); });
  FormCreate();
}

// The target is unregistered first so that no posted message runs on a half-destroyed window.
TfrmNBLView::~TfrmNBLView() {
  platform::mainLoop().unregisterTarget(fTarget);
  FExtContainer.reset();  // frees the browser, its page and profile
  fBrowser = nullptr;
  if (gNBLView == this) gNBLView = nullptr;
}

void TfrmNBLView::FormCreate() {
  setWindowTitle(QStringLiteral("talvo Nimbrel"));
  // ShowView maximizes the window, so this is the geometry it returns to when restored.
  setGeometry(549, 231, 1132, 745);
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(8);
  setFont(font);
  // The masked form helper stays disabled: the view keeps its frame.
  mfhHomepage.SetMaskCornerWidth(6);
  mfhHomepage.SetMaskCornerHeight(6);
  mfhHomepage.SetSizeable(false);
  mfhHomepage.ClearZones();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  pnlClient = new QWidget(this);
  pnlClientLayout = new QVBoxLayout(pnlClient);
  pnlClientLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pnlClient);
  Realign();
  fCancelled = false;
  fForceClose = false;
}

// Safe to call repeatedly: only the first call creates the browser, its container and the signal
// connection, so loadFinished is not connected twice.
void TfrmNBLView::EnsureBrowser() {
  if (fBrowser) return;
  fBrowser = new TNBLWebBrowser(pnlClient);
  pnlClientLayout->addWidget(fBrowser);
  FExtContainer = std::make_unique<TNBLViewExtContainer>(fBrowser, this);
  // The first top-level document gets DoStartInit; later navigations raise nothing.
  connect(fBrowser, &QWebEngineView::loadFinished, this, [this](bool) { DocumentComplete(); });
}

// The flag is cleared before the script call, so a further loadFinished cannot start the page
// twice. The signal's success flag is ignored, and a script failure is only logged.
void TfrmNBLView::DocumentComplete() {
  if (!fFirstDocumentPending) return;
  fFirstDocumentPending = false;
  ++fStartInitCalls;
  try {
    CallPageFunction(fBrowser, false, "DoStartInit");
  } catch (const ScriptError& e) {
    LogLine(std::string("The view could not start its page: ") + e.what());
  }
}

// Returns without navigating when there is no core or the page file is not found. Otherwise the
// core supplies the language, the path and the IP setting, which reach the page through the query.
void TfrmNBLView::LoadDocument() {
  std::string language = "en";
  std::string path;
  int showIps = 0;
  if (fIntf == nullptr) return;
  language = fIntf->GetLanguage();
  path = fIntf->GetViewPagePath();
  showIps = fIntf->GetShowIps();
  std::error_code ec;
  auto file = platform::toLinuxPath(path, ec);
  if (!file || !std::filesystem::is_regular_file(*file, ec)) return;
  // Language "en" with a nonzero showIps gives "lang=en&showips=true". The language is escaped so
  // that its characters cannot break the query apart.
  std::string query =
      "lang=" + URLEscape(language) + "&showips=" + (showIps != 0 ? "true" : "false");
  // Keeps the path in the form the core gave it, while the browser loads the converted local path.
  FDocumentURL = path + "?" + query;
  EnsureBrowser();
  // The container gets the page's folder before the load starts, so it knows it by the time the
  // page's requests come in.
  FExtContainer->TrustFolder(file->parent_path().string());
  QUrl url = QUrl::fromLocalFile(QString::fromStdString(file->string()));
  url.setQuery(QString::fromStdString(query), QUrl::StrictMode);
  // The page's profile keeps no history or cache on disk (navNoHistory, navNoWriteToCache).
  fBrowser->load(url);
}

// Handles waiting Qt events first and then the platform loop's messages. Handlers can therefore
// run inside any method that calls this, including a close by the user, so callers must not assume
// that the state is unchanged afterwards.
void TfrmNBLView::ProcessMessages() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
  platform::mainLoop().processPending();
}

void TfrmNBLView::Realign() {
  if (layout()) layout()->activate();
  if (pnlClientLayout) pnlClientLayout->activate();
}

void TfrmNBLView::HandleMessage(const platform::Message& message) {
  switch (message.message) {
    case nblviewmsg::NavigateOffer:
      NavigateOffer();
      break;
    case nblviewmsg::Realign:
      Realign();
      Realign();
      ProcessMessages();
      break;
    default:
      break;
  }
}

// The offer address is fetched when the message is handled, not when it was posted. Only an http
// or https address goes further, to the embedded browser or to the website helper as the core
// chooses.
void TfrmNBLView::NavigateOffer() {
  if (fIntf != nullptr) {
    std::string url = fIntf->GetOfferUrl();
    if (!IsWebURL(url)) {
      LogLine("The offer address is not an http or https address; it is not opened");
    } else {
      FDocumentURL = url;
      if (GetUseEmbeddedBrowser()) {
        EnsureBrowser();
        fBrowser->load(QUrl(QString::fromStdString(url), QUrl::StrictMode));
      } else {
        TtalvoVisitWebsiteHelper::VisitWebSiteEx(url);
      }
    }
  }
  ProcessMessages();
}

// ---- INBLProgressIntf ------------------------------------------------------------------------

void TfrmNBLView::ShowView() {
  LoadDocument();
  showMaximized();
}

// Gives permission to close, but closes at once only if the user has already tried. A close during
// the scan is refused and sets fCancelled; when the core later calls this, the window goes.
void TfrmNBLView::RequestClose() {
  fForceClose = true;
  if (fCancelled && !fClosed) close();
}

// The values are not displayed here; the call gives the window a chance to handle its events while
// the core is working. The tool calls below do the same.
void TfrmNBLView::SetOverallProgress(int /*position*/, int /*total*/) { ProcessMessages(); }

void TfrmNBLView::SetToolProgress(TtalvoNBLToolType /*toolID*/, int /*position*/, int /*total*/) {
  ProcessMessages();
}

void TfrmNBLView::ToolBegin(TtalvoNBLToolType /*toolID*/, const std::string& /*toolName*/) {
  ProcessMessages();
}

// The request still passes through closeEvent, so it takes effect only when fForceClose has been
// set.
void TfrmNBLView::Shutdown() {
  if (!fClosed) close();
}

// Bytes that are not valid UTF-8 are replaced during the dump instead of making it throw. A script
// failure is logged and the message is dropped.
void TfrmNBLView::SendToView(const nlohmann::json& msg) {
  // The text goes to the page as one script string literal, escaped by the bridge: the page
  // function receives exactly this JSON text.
  std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    CallPageFunction(fBrowser, false, "ProcessMessage", {text});
  } catch (const ScriptError& e) {
    LogLine(std::string("The view could not pass a message to its page: ") + e.what());
  }
  ProcessMessages();
}

std::string TfrmNBLView::GetOfferUrl() { return fIntf ? fIntf->GetOfferUrl() : std::string(); }

bool TfrmNBLView::GetUseEmbeddedBrowser() {
  return fIntf == nullptr ? true : fIntf->GetUseEmbeddedBrowser();
}

void TfrmNBLView::StartPageInit() {
  LoadDocument();
  try {
    CallPageFunction(fBrowser, false, "DoStartInit");
  } catch (const ScriptError& e) {
    LogLine(std::string("The view could not start its page: ") + e.what());
  }
}

// From now on a close by the user goes through, and closeEvent then runs this callback to tell the
// core.
void TfrmNBLView::ResultsPosted() {
  fForceClose = true;
  fCloseEvent = [this] {
    if (fIntf) fIntf->RequestClose();
  };
}

// ---- INBLViewExternalHandler -----------------------------------------------------------------

void TfrmNBLView::DoOnPageReady() {
  if (fIntf) fIntf->PageReady();
}

// Posting lets the page's call return before the navigation replaces the page that made it.
void TfrmNBLView::DoOnFixNow() { platform::mainLoop().post(fTarget, nblviewmsg::NavigateOffer); }

void TfrmNBLView::DoOnSkipTool() {
  if (fIntf) fIntf->SkipTool();
}

void TfrmNBLView::DoOnVisitWebsite(const std::string& URL) {
  TtalvoVisitWebsiteHelper::VisitWebSiteEx(URL);
}

// ---- Window events ---------------------------------------------------------------------------

void TfrmNBLView::closeEvent(QCloseEvent* event) {
  // FormCloseQuery: only a close the core allowed goes through; any attempt marks the scan
  // cancelled.
  const bool canClose = fForceClose;
  // Set for refused and accepted attempts alike, since RequestClose relies on it to finish a close
  // that was refused earlier.
  fCancelled = true;
  if (!canClose) {
    event->ignore();
    return;
  }
  event->accept();
  // FormClose
  fClosed = true;
  if (gNBLView == this) gNBLView = nullptr;
  if (fCloseEvent) {
    // The callback runs from a copy, so it stays alive even if the call replaces or clears
    // fCloseEvent.
    auto closeEvent = fCloseEvent;
    closeEvent();
  }
}

void TfrmNBLView::mousePressEvent(QMouseEvent* event) {
  // Starts a window move from a left press that reaches the widget itself, once a native window
  // exists.
  if (event->button() == Qt::LeftButton && windowHandle() != nullptr) {
    windowHandle()->startSystemMove();
  }
  QWidget::mousePressEvent(event);
}

}  // namespace nimbrel
