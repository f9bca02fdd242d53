// The program's windows on Qt: the window factory the main form opens the view with, and the
// main loop driven by Qt's event loop once a window exists.
//
// The Qt application object is made when the first window is (so a run that opens no window
// needs no display). Without any display (neither DISPLAY nor WAYLAND_DISPLAY nor a chosen
// QT_QPA_PLATFORM) the windows run on the offscreen platform. The web engine's sandbox cannot run
// as root; only then is it switched off.
#pragma once

#include <memory>
#include <string>

#include "products/nimbrel/NBLCoreIntf.h"

class QApplication;

namespace nimbrel {

//! The window factory: CreateView makes a TfrmNBLView on the form, CreateProgressWindow the
//! download progress window (TfrmNBLProgress).
std::unique_ptr<INBLWindowFactory> MakeNBLWindowFactory();

//! The application object, made on first use (schemes registered, platform and sandbox chosen).
QApplication& EnsureNBLApplication();
//! True when the application object exists.
bool NBLApplicationExists();
//! Frees the application object (at the end of the program, after every window is gone).
void ShutdownNBLApplication();

//! Runs the main loop until a quit request and answers its exit code: the platform loop alone
//! until the application object exists, then Qt's event loop, which drives the platform loop
//! (its wake handler and next timer).
int RunNBLMainLoop();

}  // namespace nimbrel
