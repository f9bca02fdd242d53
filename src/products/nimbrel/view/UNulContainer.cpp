/*
 * Wires a web view to a page with restricted rights and carries script calls in both directions.
 * The container builds the profile, the scheme handler and the page, and gives that page to the
 * browser. Calls from the program go through the browser's document object, which turns them into
 * JavaScript source. Calls from the page arrive in the bridge as Qt variants and pass a trust
 * test, a conversion to JSON and a binding against the interface before the handler sees them. The
 * scheme handler and the trust test share one library list, so a library added later counts for
 * both at once.
 */
#include "products/nimbrel/view/UNulContainer.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"

namespace nimbrel {

namespace {

// The bridge is registered on the channel under this name and the injected script is generated
// with it, so both sides must use the same constant.
constexpr char kChannelObject[] = "nimbrelExternal";

// Calling an empty std::function throws, so a host without its own log is sent to the common one
// here.
void LogTo(const TNBLHostLog& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    LogLine(line);
  }
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

//! Serves res:// URLs from the host's page libraries.
class TNBLResSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  // The list is shared with the container, which may go on adding libraries after the handler is
  // installed.
  explicit TNBLResSchemeHandler(std::shared_ptr<TNBLResLibraries> libraries)
      : libraries_(std::move(libraries)) {}

  // Answers every request once, by failure or by reply. A URL that does not parse and a resource
  // that is not found both end as UrlNotFound; a resource of zero bytes is still a valid reply.
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    std::string url = job->requestUrl().toEncoded().toStdString();
    auto parsed = ParseResURL(url);
    std::optional<std::string> bytes;
    if (parsed) bytes = libraries_->Read(*parsed);
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);  // owned by the job, freed with it
    // This QByteArray constructor copies, so the data outlives the local string; the explicit
    // length keeps zero bytes inside binary resources.
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(ResMimeType(parsed->Name)), buffer);
  }

 private:
  std::shared_ptr<TNBLResLibraries> libraries_;
};

// Reads the channel's JavaScript client from the resources built into Qt WebChannel; the result is
// empty when it cannot be opened.
std::string ChannelClientScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// Chooses by the stored type and not by what the value could convert to, so the number 5 stays a
// number and the text "5" stays a string when the call is bound. Other types become text if they
// can, else null.
nlohmann::json ToJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QString:
      return Utf8(value.toString());
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      return nullptr;
    default:
      if (value.canConvert<QString>()) return Utf8(value.toString());
      return nullptr;
  }
}

}  // namespace

// ---- Page ------------------------------------------------------------------------------------

TNulWBPage::TNulWBPage(QWebEngineProfile* profile, QObject* parent, TNBLHostLog log)
    : QWebEnginePage(profile, parent), log_(std::move(log)) {
  // The request is answered at once, so the page's script gets its denial instead of waiting for a
  // decision.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::fullScreenRequested, this,
          [](QWebEngineFullScreenRequest request) { request.reject(); });
}

QWebEnginePage* TNulWBPage::createWindow(WebWindowType /*type*/) {
  LogTo(log_, "Browser host: the page asked for a new window; none is opened");
  return nullptr;
}

void TNulWBPage::javaScriptAlert(const QUrl& /*securityOrigin*/, const QString& msg) {
  LogTo(log_, "Browser host: script alert not shown: " + Utf8(msg.left(200)));
}

// False is the answer of a cancelled dialog, so the page's script continues on its "no" path
// without waiting.
bool TNulWBPage::javaScriptConfirm(const QUrl& /*securityOrigin*/, const QString& msg) {
  LogTo(log_, "Browser host: script confirmation not shown: " + Utf8(msg.left(200)));
  return false;
}

bool TNulWBPage::javaScriptPrompt(const QUrl& /*securityOrigin*/, const QString& msg,
                                  const QString& /*defaultValue*/, QString* /*result*/) {
  LogTo(log_, "Browser host: script prompt not shown: " + Utf8(msg.left(200)));
  return false;
}

// Only errors reach the log. The source is cut from the left, keeping its last 80 characters,
// because the file name stands at the end of a long URL.
void TNulWBPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                          const QString& message, int lineNumber,
                                          const QString& sourceID) {
  if (level == ErrorMessageLevel) {
    LogTo(log_, "Page script error: " + Utf8(message.left(300)) + " (" + Utf8(sourceID.right(80)) +
                    ":" + std::to_string(lineNumber) + ")");
  }
}

// An empty list tells the engine that the choice was cancelled.
QStringList TNulWBPage::chooseFiles(FileSelectionMode /*mode*/, const QStringList& /*oldFiles*/,
                                    const QStringList& /*acceptedMimeTypes*/) {
  return {};
}

// ---- Browser ---------------------------------------------------------------------------------

class TNBLWebBrowser::TDocument final : public IPageDocument {
 public:
  explicit TDocument(TNBLWebBrowser& owner) : owner_(owner) {}

  // True means that the code was handed to the page, not that it ran well: runJavaScript works
  // asynchronously and its result is not asked for.
  bool ExecScript(const std::string& code) override {
    QWebEnginePage* page = owner_.page();
    if (page == nullptr) return false;
    page->runJavaScript(QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())));
    return true;
  }

  // Builds a guarded call: method "Show" with arguments "a" and "b" gives if (typeof
  // window["Show"] === "function") window["Show"]("a","b"); so a page without that function
  // ignores the call, and the answer is still true. Names and arguments go through
  // ScriptStringLiteral because they become part of source code; each argument arrives as a
  // string.
  bool CallWindowMethod(const std::string& method, const std::vector<std::string>& args) override {
    std::string target = "window[" + ScriptStringLiteral(method) + "]";
    std::string code = "if (typeof " + target + " === \"function\") " + target + "(";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) code += ',';
      code += ScriptStringLiteral(args[i]);
    }
    code += ");";
    return ExecScript(code);
  }

  // The body can be missing while a document is being built, hence the test inside the script.
  bool SetBodyStyle(const std::string& property, const std::string& value) override {
    return ExecScript("if (document.body) document.body.style[" + ScriptStringLiteral(property) +
                      "] = " + ScriptStringLiteral(value) + ";");
  }

 private:
  TNBLWebBrowser& owner_;
};

TNBLWebBrowser::TNBLWebBrowser(QWidget* parent)
    : QWebEngineView(parent), document_(std::make_unique<TDocument>(*this)) {
  setAcceptDrops(false);
  // This policy is what routes menu requests to contextMenuEvent, where the host rule is applied.
  setContextMenuPolicy(Qt::DefaultContextMenu);
  // A new load closes access to the document at once, and a failed load leaves it closed.
  connect(this, &QWebEngineView::loadStarted, this, [this] { loaded_ = false; });
  connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) { loaded_ = ok; });
}

// Set before the members and the base class go, so that calls arriving during teardown get no
// document.
TNBLWebBrowser::~TNBLWebBrowser() { destroying_ = true; }

// The same object is returned for the browser's whole life, but an answer holds only for the
// moment: ask again after pumping messages or starting a load.
IPageDocument* TNBLWebBrowser::Document() {
  if (destroying_ || !loaded_ || page() == nullptr) return nullptr;
  return document_.get();
}

// Serves both queues, Qt's events and then the platform loop's pending work. Handlers run inside
// this call, so callers must expect changed state when it returns.
void TNBLWebBrowser::PumpMessages() {
  QCoreApplication::processEvents();
  platform::mainLoop().processPending();
}

// A plain QWebEnginePage passes window requests to its view; TNulWBPage refuses them earlier, so
// this covers a view with another page.
QWebEngineView* TNBLWebBrowser::createWindow(QWebEnginePage::WebWindowType /*type*/) {
  return nullptr;
}

void TNBLWebBrowser::contextMenuEvent(QContextMenuEvent* event) {
  QWebEngineContextMenuRequest* request = lastContextMenuRequest();
  if (request == nullptr || !WantsContextMenu(request->isContentEditable())) {
    // Accepting ends the event here; ignored, it would travel on to the parent widget.
    event->accept();  // no menu
    return;
  }
  ++menusShown_;
  QMenu* menu = createStandardContextMenu();
  // popup returns at once while the menu stays open, so the menu has to free itself on closing.
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  menu->popup(event->globalPos());
}

// The action is cleared as well as the event ignored, so the drag's source is told that nothing
// was taken.
void TNBLWebBrowser::dragEnterEvent(QDragEnterEvent* e) {
  e->setDropAction(Qt::IgnoreAction);
  e->ignore();
}

void TNBLWebBrowser::dragMoveEvent(QDragMoveEvent* e) {
  e->setDropAction(Qt::IgnoreAction);
  e->ignore();
}

void TNBLWebBrowser::dropEvent(QDropEvent* e) {
  e->setDropAction(Qt::IgnoreAction);
  e->ignore();
}

// ---- External bridge -------------------------------------------------------------------------

TNBLExternalBridge::TNBLExternalBridge(const TNBLExternalInterface& intf, Handler handler,
                                       std::function<bool()> trusted, TNBLHostLog log,
                                       QObject* parent)
    : QObject(parent),
      intf_(intf),
      handler_(std::move(handler)),
      trusted_(std::move(trusted)),
      log_(std::move(log)) {}

// The trust test comes first, so a refused call is neither converted nor bound. The page gets no
// result in any case; refusals and failures show only in the log.
void TNBLExternalBridge::invoke(const QString& name, const QVariantList& args) {
  std::string method = Utf8(name.left(100));
  if (trusted_ && !trusted_()) {
    LogTo(log_, "Browser host: external." + method + " refused: the page is not the program's");
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const QVariant& arg : args) list.push_back(ToJson(arg));
  std::string why;
  auto call = BindExternalCall(intf_, method, list, why);
  if (!call) {
    LogTo(log_, "Browser host: external." + method + " not called: " + why);
    return;
  }
  if (!handler_) return;
  // An exception must not leave a slot that Qt's event loop calls, so a failing handler ends as a
  // log line.
  try {
    handler_(*call);
  } catch (const std::exception& e) {
    LogTo(log_, "Browser host: external." + method + " failed: " + e.what());
  }
}

// ---- Container -------------------------------------------------------------------------------

TNulWBContainer::TNulWBContainer(TNBLWebBrowser* hostedBrowser, TNBLHostLog log)
    : browser_(hostedBrowser),
      log_(std::move(log)),
      libraries_(std::make_shared<TNBLResLibraries>()) {
  if (hostedBrowser == nullptr) {
    throw std::invalid_argument("TNulWBContainer: the hosted browser must be given");
  }
  profile_ = std::make_unique<QWebEngineProfile>();  // off the record: nothing kept on disk
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  resHandler_ = std::make_unique<TNBLResSchemeHandler>(libraries_);
  // The profile keeps a plain pointer and does not own the handler.
  profile_->installUrlSchemeHandler("res", resHandler_.get());
  // The lambda holds a copy of the log and is tied to the profile, so it does not depend on the
  // container's address or lifetime.
  QObject::connect(profile_.get(), &QWebEngineProfile::downloadRequested, profile_.get(),
                   [log = log_](QWebEngineDownloadRequest* download) {
                     LogTo(log, "Browser host: download refused");
                     download->cancel();
                   });
  page_ = std::make_unique<TNulWBPage>(profile_.get(), nullptr, log_);
  QWebEngineSettings* settings = page_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
  settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  settings->setAttribute(QWebEngineSettings::ShowScrollBars, true);
  hostedBrowser->setPage(page_.get());
}

TNulWBContainer::~TNulWBContainer() {
  // The browser goes before its page, the page before its profile.
  delete browser_.data();
  bridge_.reset();
  channel_.reset();
  page_.reset();
  // The handler is detached before it is freed, since the profile would otherwise still point to
  // it.
  if (profile_) profile_->removeAllUrlSchemeHandlers();
  resHandler_.reset();
  profile_.reset();
}

QWebEnginePage* TNulWBContainer::Page() const { return page_.get(); }

void TNulWBContainer::AddResLibrary(const std::string& windowsPath) {
  libraries_->Add(windowsPath);
}

// The path is made absolute now, so a later change of the working directory does not move the
// trusted folder. Symbolic links are resolved only when a page is tested.
void TNulWBContainer::TrustFolder(const std::string& linuxFolder) {
  QString clean =
      QDir::cleanPath(QFileInfo(QString::fromStdString(linuxFolder)).absoluteFilePath());
  trustedFolders_.push_back(Utf8(clean));
}

bool TNulWBContainer::IsTrustedPage(const QUrl& url) const {
  if (url.scheme() == QLatin1String("res")) {
    auto parsed = ParseResURL(url.toEncoded().toStdString());
    return parsed && libraries_->Holds(parsed->Module);
  }
  if (!url.isLocalFile()) return false;
  QString file = QDir::cleanPath(url.toLocalFile());
  // The canonical path has links and ".." resolved and is empty for a file that does not exist, so
  // a link inside a trusted folder that leads outside is not trusted.
  QString canonical = QFileInfo(file).canonicalFilePath();
  if (canonical.isEmpty()) return false;
  for (const std::string& folder : trustedFolders_) {
    QString root = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
    if (!root.isEmpty() && canonical.startsWith(root + QLatin1Char('/'))) return true;
  }
  return false;
}

// The bridge keeps a reference to intf, which must therefore outlive it. Trust is asked at each
// call from the page's current URL, so navigating away withdraws it. Call this before loading,
// since the script enters a document only at its creation.
void TNulWBContainer::SetExternal(const TNBLExternalInterface& intf,
                                  TNBLExternalBridge::Handler handler) {
  bridge_ = std::make_unique<TNBLExternalBridge>(
      intf, std::move(handler), [this] { return page_ && IsTrustedPage(page_->url()); }, log_,
      nullptr);
  channel_ = std::make_unique<QWebChannel>();
  channel_->registerObject(QString::fromLatin1(kChannelObject), bridge_.get());
  page_->setWebChannel(channel_.get(), QWebEngineScript::MainWorld);

  QWebEngineScript shim;
  shim.setName(QStringLiteral("nimbrel-external"));
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  // The trust test looks at the main page's URL, so a frame from elsewhere must not receive the
  // object through a trusted page.
  shim.setRunsOnSubFrames(false);
  shim.setSourceCode(
      QString::fromStdString(NBLExternalShimScript(intf, ChannelClientScript(), kChannelObject)));
  page_->scripts().insert(shim);
}

// The flag makes repeated calls harmless; only the first registers the scheme.
void RegisterNBLUrlSchemes() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  QWebEngineUrlScheme scheme("res");
  // With the path syntax the engine does not split off a host, so the module part of the URL stays
  // in the path.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace nimbrel
