// The host of every embedded browser: the rules a page runs under and the page's window.external.
//
// Host rules: nothing can be dropped onto a page; no context menu is shown except the standard
// edit menu on text fields; a page can open no new window; script dialogs, file choosers,
// downloads, permission and full-screen requests show no UI of the engine's own (they are
// answered with their refusal and logged). Each host has its own off-the-record profile, so pages
// keep nothing on disk.
//
// window.external: the host puts a small script into every page before the page's own scripts
// run (NBLExternalShimScript) and answers its calls through a web channel. A call is carried out
// only while the page shown is one the host trusts (its own page files and res:// page libraries):
// a page reached by navigating elsewhere (an offer page on the web) sees the object but its calls
// do nothing.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <string>

#include "helpers/HTMLHomepageHelpers.h"
#include "products/nimbrel/view/NBLExternalTypeLib.h"
#include "products/nimbrel/view/NBLResProtocol.h"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineUrlSchemeHandler;

namespace nimbrel {

//! Where a host's log lines go (Common.log without one).
using TNBLHostLog = std::function<void(const std::string& line)>;

//! A page under the host rules.
class TNulWBPage : public QWebEnginePage {
  Q_OBJECT
 public:
  TNulWBPage(QWebEngineProfile* profile, QObject* parent, TNBLHostLog log);

 protected:
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                        QString* result) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int lineNumber, const QString& sourceID) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                          const QStringList& acceptedMimeTypes) override;

 private:
  TNBLHostLog log_;
};

//! The browser control: a web view that implements the page script bridge's browser.
class TNBLWebBrowser : public QWebEngineView, public IPageBrowser {
  Q_OBJECT
 public:
  explicit TNBLWebBrowser(QWidget* parent = nullptr);
  ~TNBLWebBrowser() override;

  // ---- IPageBrowser
  bool Destroying() const override { return destroying_; }
  //! The loaded page; nullptr before the first document has loaded or while a new one loads.
  IPageDocument* Document() override;
  void PumpMessages() override;

  //! True when a context menu would be shown for a request on an editable element.
  static bool WantsContextMenu(bool editable) { return editable; }
  //! Context menus shown so far (for tests of the host rules).
  int ContextMenusShown() const { return menusShown_; }

 protected:
  QWebEngineView* createWindow(QWebEnginePage::WebWindowType type) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  class TDocument;
  std::unique_ptr<TDocument> document_;
  bool destroying_ = false;
  bool loaded_ = false;
  int menusShown_ = 0;
};

//! The channel object the page's script talks to.
class TNBLExternalBridge : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const TNBLExternalCall& call)>;
  TNBLExternalBridge(const TNBLExternalInterface& intf, Handler handler,
                     std::function<bool()> trusted, TNBLHostLog log, QObject* parent);

 public slots:
  void invoke(const QString& name, const QVariantList& args);

 private:
  const TNBLExternalInterface& intf_;
  Handler handler_;
  std::function<bool()> trusted_;
  TNBLHostLog log_;
};

//! The host object of one browser control.
class TNulWBContainer {
 public:
  //! Hosts browser (which must be given): its own profile and page under the host rules, the
  //! res:// handler. An empty browser raises std::invalid_argument.
  explicit TNulWBContainer(TNBLWebBrowser* hostedBrowser, TNBLHostLog log = {});
  virtual ~TNulWBContainer();
  TNulWBContainer(const TNulWBContainer&) = delete;
  TNulWBContainer& operator=(const TNulWBContainer&) = delete;

  TNBLWebBrowser* HostedBrowser() const { return browser_; }
  QWebEnginePage* Page() const;

  //! Serves res:// URLs of this page library (a Windows path).
  void AddResLibrary(const std::string& windowsPath);
  //! A local folder (Linux path) whose file pages the host trusts with window.external.
  void TrustFolder(const std::string& linuxFolder);
  //! True when url is a page the host trusts: a file below a trusted folder, or a res:// URL of
  //! one of its page libraries.
  bool IsTrustedPage(const QUrl& url) const;

 protected:
  //! Gives the pages window.external for intf; each trusted call goes to handler on the main
  //! thread.
  void SetExternal(const TNBLExternalInterface& intf, TNBLExternalBridge::Handler handler);

 private:
  QPointer<TNBLWebBrowser> browser_;
  TNBLHostLog log_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<TNulWBPage> page_;
  std::unique_ptr<QWebEngineUrlSchemeHandler> resHandler_;
  std::unique_ptr<QWebChannel> channel_;
  std::unique_ptr<TNBLExternalBridge> bridge_;
  std::shared_ptr<TNBLResLibraries> libraries_;
  std::vector<std::string> trustedFolders_;
};

//! Registers the res scheme with the web engine. Must run before the application object exists.
void RegisterNBLUrlSchemes();

}  // namespace nimbrel
