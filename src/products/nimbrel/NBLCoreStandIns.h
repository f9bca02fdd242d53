// Stand-ins for the pieces a core is made without: the local server, the web update, the check
// runners, the first-run tasks and page libraries, the toaster window and the view and progress
// windows. The program gives its core the real pieces (main.cpp); a core gets a stand-in for a
// piece its maker leaves out: in a build without the windows (no Qt, as the fuzzing build) for
// the toaster, view and progress windows, and in tests for whatever a test does not bring. Each
// one writes a line to Common.log saying what it does not do and does nothing else; none reports
// work it did not do (an update check finds no update, a check has no runner, a result post
// fails, no window opens).
#pragma once

#include <memory>

#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

//! No HTTP/WebSocket server: no page can connect (GetViewCount is 0). A publish thread still
//! takes the core's events and drops them, so the publish queue does not grow and ends with the
//! core.
std::unique_ptr<INBLServerThread> MakeStandInServerThread(TNBLTool& core);
//! Finds no update; a download ends at once without a file; no installer is started.
std::unique_ptr<INBLUpdateHelperIntf> MakeStandInUpdateHelper();
//! Has a runner for no check.
std::unique_ptr<INBLToolFactory> MakeStandInToolFactory();
//! Makes no scheduled task, shortcut or page library.
std::unique_ptr<INBLPageTasks> MakeStandInPageTasks();
//! Shows no toaster.
std::unique_ptr<INBLToasterWindows> MakeStandInToasterWindows();
//! Opens no view and no progress window.
std::unique_ptr<INBLWindowFactory> MakeStandInWindowFactory();
//! Fails every post: there is no result-service client.
TNBLMessage StandInPostRequest(const TNBLMessage& request, const std::string& url,
                               const TNBLCancelCheck& cancelled);

}  // namespace nimbrel
