/*
 * Runs the program's main block and the hidden form at its centre. The block builds the form,
 * checks for another instance with the form's handle, and only as the first instance creates the
 * core and runs the message loop. Window messages reach the form through its main-loop target and
 * become launches, a close or power and session handling. Calls from the core go on to the open
 * view or the download window, usually after waiting messages have been pumped, so handlers can
 * run in the middle of a core call. Closing only asks the loop to quit; the windows and the core
 * are freed when the form is destroyed.
 */
#include "products/nimbrel/NBLMain.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoMutexTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLCoreStandIns.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/NBLStartup.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"

namespace nimbrel {

TMainForm::TMainForm(std::vector<std::string> arguments, TNBLToolServices services,
                     std::unique_ptr<INBLWindowFactory> windows)
    : fArguments(std::move(arguments)),
      fServices(std::move(services)),
      fWindows(windows ? std::move(windows) : MakeStandInWindowFactory()) {
  // The handler captures this, so the target must be unregistered before the form's memory goes;
  // the destructor does that last.
  fTarget = platform::mainLoop().registerTarget(
      [this](const platform::Message& message) { HandleMessage(message); });
  fLink = platform::WindowLink::publish(fTarget);
  // The application window is hidden and not on the task bar: a second instance finds it
  // neither visible nor minimised and hands over with message 9923.
  if (fLink) fLink->setState(platform::RemoteWindowState{false, false});
}

// The core and windows go first, while the target they may post to is still registered. The link
// goes before the target it was published for.
TMainForm::~TMainForm() {
  FormDestroy();
  fLink.reset();
  platform::mainLoop().unregisterTarget(fTarget);
}

uint64_t TMainForm::WindowHandle() const { return fLink ? fLink->handle() : 0; }

// A second call changes nothing while a core exists. Both paths are set before the core is built,
// since the core receives this form twice, once for each progress interface, and may ask it for
// the view page.
void TMainForm::FormCreate() {
  if (fTool) return;
  fView.reset();
  fDynPath = CommonDataFolder() + "NBL\\";
  fViewDllPath = fDynPath + "home\\DEFAULT.HTML";
  fTool = std::make_unique<TNBLTool>(this, this, fArguments, fServices);
}

void TMainForm::FormClose() {
  if (fView) fView->RequestClose();
}

// Runs once, whether called directly or by the destructor. The windows go before the core, and
// reset() empties each pointer before deleting its object, so a call that comes back during the
// core's shutdown finds null pointers and does nothing.
void TMainForm::FormDestroy() {
  if (fDestroyed) return;
  fDestroyed = true;
  fView.reset();
  fProgressWindow.reset();
  fTool.reset();
}

// Asks the view to close and ends the loop, but frees nothing: the handler may be running inside a
// pump called by the core.
void TMainForm::Close() {
  if (fClosed) return;
  FormClose();
  fClosed = true;
  platform::mainLoop().postQuit(0);
}

// Before FormCreate or after FormDestroy there is no core, and the request is dropped.
void TMainForm::Launch() {
  if (fTool) fTool->PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctLaunch)));
}

void TMainForm::HandleMessage(const platform::Message& message) {
  switch (message.message) {
    case nblmsg::Close:
      Close();
      break;
    case WM_NBL_ANOTHER_INSTANCE:
    case platform::msg::BringToFront:
      Launch();
      break;
    case platform::msg::SysCommand:
      if (message.wParam == platform::msg::ScRestore) Launch();
      break;
    case nblmsg::PowerBroadcast:
      OnPowerBroadcast(message.wParam);
      break;
    case nblmsg::WtsSessionChange:
      OnSessionChange(message.wParam);
      break;
    default:
      break;
  }
}

// Handles the waiting messages at once, which can re-enter the form and replace or drop fView.
// Callers therefore test fView after pumping, not before.
void TMainForm::Pump() { platform::mainLoop().processPending(); }

// ---- Menu ------------------------------------------------------------------------------------

void TMainForm::Scanforproblems1Click() {
  // The open view is dropped before the launch only in embedded mode; otherwise it stays and the
  // core just receives the launch message.
  if (TNBLSettingsTool::Instance().GetEmbeddedView() && fView) {
    fView->RequestClose();
    fView.reset();
  }
  Launch();
}

void TMainForm::hisonetime1Click() { Shutdown(); }

void TMainForm::Permanently1Click() {
  if (fTool) fTool->DismissPermanently();
}

// ---- Window messages -------------------------------------------------------------------------

intptr_t TMainForm::OnPowerBroadcast(uintptr_t event) {
  if (event == nblmsg::PbtApmQuerySuspend) return -1;  // BROADCAST_QUERY_DENY
  if (event == nblmsg::PbtApmPowerStatusChange) {
    platform::PowerStatus power = platform::Machine::current()->state().power;
    // On battery (line status 0) with the flag exactly 2 (low) or 4 (critical). The flag is
    // compared whole, so a combined value such as 10 (low and charging) does not match.
    if (power.acLineStatus == 0 && (power.batteryFlag == 2 || power.batteryFlag == 4)) {
      OutputDebugText("Work cancelled because of the power condition (battery low or critical)");
    }
  }
  return 0;
}

void TMainForm::OnSessionChange(uintptr_t event) {
  if (event == nblmsg::WtsConsoleDisconnect || event == nblmsg::WtsSessionLogoff) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

// ---- INBLProgressIntf ------------------------------------------------------------------------

void TMainForm::ShowView() {
  // The factory may return null, in which case the form goes on without a view and later progress
  // calls only pump.
  Pump();
  fView = fWindows->CreateView(*this, fViewDllPath);
  if (fView) fView->ShowView();
}

// The close message is posted after the pump, so this call returns to the core before the form
// closes.
void TMainForm::RequestClose() {
  Pump();
  Shutdown();
}

void TMainForm::SetOverallProgress(int position, int total) {
  Pump();
  if (fView) fView->SetOverallProgress(position, total);
}

void TMainForm::SetToolProgress(TtalvoNBLToolType toolID, int position, int total) {
  Pump();
  if (fView) fView->SetToolProgress(toolID, position, total);
}

// Pumps only when no view is open, unlike the neighbouring calls.
void TMainForm::ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) {
  if (fView) {
    fView->ToolBegin(toolID, toolName);
  } else {
    Pump();
  }
}

void TMainForm::NextToolStep() {
  Pump();
  if (fView) fView->NextToolStep();
}

void TMainForm::ToolEnd(TtalvoNBLToolType toolID, const nlohmann::json& data, bool skipped,
                        bool failed) {
  Pump();
  if (fView) fView->ToolEnd(toolID, data, skipped, failed);
}

// With a view the answer is the view's own and nothing is pumped here. Without one nobody can
// cancel, so the answer is false.
bool TMainForm::IsCancelled() {
  if (fView) return fView->IsCancelled();
  Pump();
  return false;
}

void TMainForm::SkipTool() {
  if (fTool) fTool->SkipTool();
}

// Posting instead of calling Close lets the caller finish first and moves the work to the main
// loop.
void TMainForm::Shutdown() { platform::mainLoop().post(fTarget, nblmsg::Close); }

void TMainForm::PageReady() {
  if (fTool) fTool->PageReady();
}

void TMainForm::SendToView(const nlohmann::json& msg) {
  Pump();
  if (fView) fView->SendToView(msg);
}

std::string TMainForm::GetLanguage() {
  return NBLViewLanguage(TNBLSettingsTool::Instance().GetLang());
}

int TMainForm::GetShowIps() { return TNBLSettingsTool::Instance().GetIps() ? 1 : 0; }

std::string TMainForm::GetOfferUrl() { return fTool ? fTool->GetOfferUrl() : std::string(); }

bool TMainForm::GetUseEmbeddedBrowser() { return fTool ? fTool->GetUseEmbeddedBrowser() : true; }

void TMainForm::ResultsPosted() {
  if (fView) fView->ResultsPosted();
}

std::string TMainForm::GetAppVersion() { return NBLProgramVersion(); }

// ---- IBITSProgressIntf -----------------------------------------------------------------------

void TMainForm::DownloadStarted() {
  fProgressWindow = fWindows->CreateProgressWindow(*this);
  if (fProgressWindow) fProgressWindow->ShowView();
  Pump();
}

void TMainForm::DownloadProgress(const std::string& /*msg*/, bool& /*cancel*/, int64_t transferred,
                                 int64_t total) {
  // The progress window takes 32-bit counts. Larger downloads are scaled down together, so the
  // window still shows the share transferred (cutting to the low 32 bits would show nonsense).
  transferred = std::max<int64_t>(transferred, 0);
  total = std::max<int64_t>(total, 0);
  // Both counts are halved together until both fit. For 3,000,000,000 of 6,000,000,000 bytes, one
  // pass gives 1,500,000,000 of 3,000,000,000, still above 2,147,483,647; the second gives
  // 750,000,000 of 1,500,000,000, still one half.
  while (total > std::numeric_limits<int32_t>::max() ||
         transferred > std::numeric_limits<int32_t>::max()) {
    transferred >>= 1;
    total >>= 1;
  }
  if (fProgressWindow)
    fProgressWindow->SetOverallProgress(static_cast<int>(transferred), static_cast<int>(total));
  Pump();
}

void TMainForm::DownloadComplete(int& /*exitCode*/, const std::string& /*msg*/) {
  // The pump between the close request and the reset lets messages posted by the request be
  // handled while the window still exists.
  if (fProgressWindow) fProgressWindow->RequestClose();
  Pump();
  fProgressWindow.reset();
}

// ---- Main block ------------------------------------------------------------------------------

int RunNimbrelMainBlock(std::vector<std::string> arguments, TNBLToolServices services,
                        std::unique_ptr<INBLWindowFactory> windows, std::function<int()> runLoop,
                        TNBLStartHook onStart) {
  try {
    auto form =
        std::make_unique<TMainForm>(std::move(arguments), std::move(services), std::move(windows));
    // The form has to exist by now because its handle is part of the check. On a hand-over it is
    // destroyed on return, without FormCreate having run.
    if (IsAnotherInstanceRunning(form->WindowHandle(), kNBLInstanceSemaphoreName, true)) {
      if (onStart) onStart(false);
      return 0;  // the running instance has been handed the start
    }
    if (onStart) onStart(true);
    form->FormCreate();
    if (runLoop) {
      // The loop's return value is not used; a normal end answers 0 whatever it was.
      runLoop();
    } else {
      platform::mainLoop().runUntilQuit();
    }
    // Shuts the core down here, before the exit code is returned.
    form.reset();
  } catch (const std::exception& e) {
    ReportNBLFailure("nimbrel", std::string("The program ended after an error: ") + e.what());
    return kNBLExitFailure;
  } catch (...) {
    ReportNBLFailure("nimbrel", "The program ended after an unknown error");
    return kNBLExitFailure;
  }
  return 0;
}

// Only the first argument counts, compared exactly: "--HELP", or "--help" after another switch, is
// no help request.
bool IsNBLHelpRequest(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& first = arguments.front();
  return first == "--help" || first == "-h" || first == "/?";
}

std::string_view NBLCommandLineHelp() {
  return "usage: nimbrel [/launch | /toaster | /runembedded D+P+C+K[+LANG[+IPS]]]\n"
         "\n"
         "Nimbrel scans the Windows installation of a machine folder (NIMBREL_MACHINE, else\n"
         "~/.local/share/nimbrel/machine) in eight checks and repairs what it finds (the drive\n"
         "checks, fragments and corruption, run from the home page or nimbrel-check). Only the\n"
         "first argument is a switch, in any case:\n"
         "\n"
         "  (none)      the view window, whose page runs a scan\n"
         "  /launch     the Start-menu shortcut's switch: the view window; with the setting\n"
         "              embeddedview off, the scan page in the web browser instead\n"
         "  /toaster    the scheduled task's switch (every two hours): the toaster window in the\n"
         "              corner of the screen; no update check first\n"
         "  /runembedded D+P+C+K[+LANG[+IPS]]\n"
         "              the installer's switch: stores the department, partner, channel and\n"
         "              campaign, the language (\"en\" without one) and, with exactly six fields,\n"
         "              the IPS flag (1 is on), then the view window; with fewer than four fields\n"
         "              nothing is shown\n"
         "  other       nothing is shown; the program runs until it is ended\n"
         "  --help, -h, /?\n"
         "              this text\n"
         "\n"
         "A start while the program runs on the same machine folder hands over to the running\n"
         "program, which shows its pages, and ends.\n"
         "\n"
         "Exit status: 0 the program ended normally or handed over; 1 it ended after an error\n"
         "(said in its Common.log); 3 the machine folder cannot be used (said on stderr).\n"
         "\n"
         "The installer's switches (/uninstall, /silent, /bi=VALUE) and the developer commands\n"
         "(nimbrel-check, nimbrel-make-machine, nimbrel-close) are described in docs/cli.md.\n";
}

}  // namespace nimbrel
