// The installer's process-wide state: the current log file and its folder and date, the flags
// the install and uninstall sequences set (a restart needed, an earlier installation found), and
// the pause between steps.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

//! Full Windows path of the current log file; every InstallLog line goes there.
std::string& InstallLogFileName();
//! The folder in which the removal of an older installation places its log.
std::string& InstallLogFolder();
//! Today as "year-month-day" without leading zeros (2024-3-7).
std::string& InstallLogDate();
//! Today in that form.
std::string FormatInstallLogDate();

//! Appends "[mm/dd/yy hh:nn:ss] <text>" to InstallLogFileName (nothing when it is empty).
void InstallLog(std::string_view text);

//! Set by any file operation postponed to the next restart, or by a failed uninstaller copy.
bool& RebootRequired();
//! Set during the install when the program file or the application key existed before.
bool& InstalledBefore();

//! The pause the sequences make between steps; tests replace it with one that returns at once.
using TRVLSleep = std::function<void(std::chrono::milliseconds)>;
void SetRVLSleep(TRVLSleep sleep);
void RVLSleep(std::chrono::milliseconds duration);

//! Unit start: today's date, the logs folder as InstallLogFolder and a fresh "Setup Log
//! <date>.txt" there as InstallLogFileName; the flags cleared.
void InitInstallLog();

}  // namespace nimbrel
