// The program's main block and its hidden main form. The form is never shown: it is a receiver of
// the main loop (the application window other processes reach through a WindowLink), it creates
// the core, stands between the core and whichever window is open (the view or the download
// progress window) and ends the program when it is closed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/NBLDefinitions.h"
#include "platform/ipc/window_link.h"
#include "platform/main_loop.h"
#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

class TNBLTool;

//! The single-instance semaphore of the program.
inline constexpr std::string_view kNBLInstanceSemaphoreName =
    "Global\\{5835D87C-99C8-49C9-B674-1610EF226C0B}";
inline constexpr std::string_view kNBLApplicationTitle = "talvo Nimbrel";

//! Window messages the main form handles.
namespace nblmsg {
constexpr uint32_t Close = 0x0010;             //!< WM_CLOSE
constexpr uint32_t PowerBroadcast = 0x0218;    //!< WM_POWERBROADCAST
constexpr uint32_t WtsSessionChange = 0x02B1;  //!< WM_WTSSESSION_CHANGE
constexpr uintptr_t PbtApmQuerySuspend = 0;    //!< refused with BROADCAST_QUERY_DENY (-1)
constexpr uintptr_t PbtApmPowerStatusChange = 10;
constexpr uintptr_t WtsConsoleDisconnect = 2;
constexpr uintptr_t WtsSessionLogoff = 6;
}  // namespace nblmsg

//! One item of the form's pop-up menu (which no control shows).
struct TNBLMenuItem {
  std::string_view name;
  std::string_view caption;
  std::string_view parent;  // empty for a top item
};
inline constexpr std::array<TNBLMenuItem, 5> kMainFormPopupMenu = {{
    {"Scanforproblems1", "Re-scan for problems", ""},
    {"N1", "-", ""},
    {"Hide1", "Hide", ""},
    {"hisonetime1", "This one time", "Hide1"},
    {"Permanently1", "Permanently", "Hide1"},
}};

class TMainForm final : public IBITSProgressIntf, public INBLProgressIntf {
 public:
  //! Registers the form's receiver and publishes it machine-wide; the core is made by
  //! FormCreate. windows opens the view and the progress window (nullptr: none can be opened).
  TMainForm(std::vector<std::string> arguments, TNBLToolServices services = {},
            std::unique_ptr<INBLWindowFactory> windows = nullptr);
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  //! The form's receiver on the main loop.
  platform::TargetId Target() const { return fTarget; }
  //! The machine-wide handle of the form's window; 0 when it could not be published.
  uint64_t WindowHandle() const;

  //! Creates the core (fDynPath, fViewDllPath, then the core on this form).
  void FormCreate();
  //! Asks an open view to close.
  void FormClose();
  //! Frees the view and the core (the core's shutdown).
  void FormDestroy();
  //! Closes the form: FormClose, then the message loop ends.
  void Close();
  bool Closed() const { return fClosed; }

  // The pop-up menu's handlers.
  void Scanforproblems1Click();
  void hisonetime1Click();
  void Permanently1Click();

  //! WM_POWERBROADCAST: the answer (-1 refuses a suspend; 0 otherwise).
  intptr_t OnPowerBroadcast(uintptr_t event);
  //! WM_WTSSESSION_CHANGE.
  void OnSessionChange(uintptr_t event);

  TNBLTool* Tool() { return fTool.get(); }
  bool ViewOpen() const { return fView != nullptr; }
  const std::string& ViewDllPath() const { return fViewDllPath; }
  const std::string& DynPath() const { return fDynPath; }

  // ---- INBLProgressIntf
  void ShowView() override;
  void RequestClose() override;
  void SetOverallProgress(int position, int total) override;
  void SetToolProgress(TtalvoNBLToolType toolID, int position, int total) override;
  void ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) override;
  void NextToolStep() override;
  void ToolEnd(TtalvoNBLToolType toolID, const nlohmann::json& data, bool skipped,
               bool failed) override;
  bool IsCancelled() override;
  void SkipTool() override;
  //! Posts the close message to the form (from any thread).
  void Shutdown() override;
  void DismissPermanently() override {}
  void PageReady() override;
  void SendToView(const nlohmann::json& msg) override;
  std::string GetLanguage() override;
  std::string GetViewPagePath() override { return fViewDllPath; }
  int GetShowIps() override;
  std::string GetOfferUrl() override;
  bool GetUseEmbeddedBrowser() override;
  void StartPageInit() override {}
  void ResultsPosted() override;
  std::string GetAppVersion() override;

  // ---- IBITSProgressIntf
  void DownloadStarted() override;
  void DownloadProgress(const std::string& msg, bool& cancel, int64_t transferred,
                        int64_t total) override;
  void DownloadComplete(int& exitCode, const std::string& msg) override;

 private:
  void HandleMessage(const platform::Message& message);
  void Pump();
  void Launch();

  std::unique_ptr<TNBLTool> fTool;
  std::string fViewDllPath;
  std::string fDynPath;
  std::string fLocaleStr;  // not used

  std::vector<std::string> fArguments;
  TNBLToolServices fServices;
  std::unique_ptr<INBLWindowFactory> fWindows;
  std::unique_ptr<INBLProgressIntf> fView;
  std::unique_ptr<INBLProgressIntf> fProgressWindow;
  platform::TargetId fTarget = 0;
  std::unique_ptr<platform::WindowLink> fLink;
  bool fClosed = false;
  bool fDestroyed = false;
};

//! What the program does at its start once it knows whether it is the only instance: with true
//! before the main form creates the core (a new log begins), with false when the start was
//! handed over to the running instance.
using TNBLStartHook = std::function<void(bool onlyInstance)>;

//! The program's main block: the single-instance check (a second instance hands over to the
//! first and ends), then onStart, the main form and its core, the message loop until the form
//! closes. The single-instance check comes first, so that a start which hands over leaves the
//! running instance's log whole. runLoop runs the message loop until a quit request (a GUI's event
//! loop driving the main loop); without one, runUntilQuit. The answer is the exit code: 0 for a
//! normal end and for a hand-over; an exception that reaches the main block is logged and
//! answers kNBLExitFailure.
int RunNimbrelMainBlock(std::vector<std::string> arguments, TNBLToolServices services = {},
                        std::unique_ptr<INBLWindowFactory> windows = nullptr,
                        std::function<int()> runLoop = {}, TNBLStartHook onStart = {});

//! True when the first argument asks for the command line's help ("--help", "-h", "/?").
bool IsNBLHelpRequest(const std::vector<std::string>& arguments);
//! The command line's help: the switches and exit statuses of docs/cli.md.
std::string_view NBLCommandLineHelp();

}  // namespace nimbrel
