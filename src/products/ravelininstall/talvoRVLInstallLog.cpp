/*
 * Keeps the installer's process-wide state in function-local statics, so each value comes to life
 * on first use and its accessor hands out a reference that callers read or assign. InitInstallLog
 * starts a run: it sets the date and folder before the file name that is built from them.
 * InstallLog looks the name up on each call, so a changed name redirects the next line.
 */
#include "products/ravelininstall/talvoRVLInstallLog.h"

#include <thread>

#include "helpers/talvoFileToolFileRemoveAndRenameHelpers.h"
#include "helpers/talvologgingtools.h"
#include "platform/datetime.h"

namespace nimbrel {

namespace {

TRVLSleep& sleepHook() {
  static TRVLSleep hook;
  return hook;
}

}  // namespace

std::string& InstallLogFileName() {
  static std::string name;
  return name;
}

std::string& InstallLogFolder() {
  static std::string folder;
  return folder;
}

std::string& InstallLogDate() {
  static std::string date;
  return date;
}

std::string FormatInstallLogDate() {
  const TDateTimeParts now = DecodeDateTime(Now());
  return std::to_string(now.year) + "-" + std::to_string(now.month) + "-" + std::to_string(now.day);
}

void InstallLog(std::string_view text) { WriteLogLine(InstallLogFileName(), text, false); }

bool& RebootRequired() {
  static bool flag = false;
  return flag;
}

bool& InstalledBefore() {
  static bool flag = false;
  return flag;
}

// An empty function brings the real sleep back.
void SetRVLSleep(TRVLSleep sleep) { sleepHook() = std::move(sleep); }

void RVLSleep(std::chrono::milliseconds duration) {
  if (sleepHook())
    sleepHook()(duration);
  else
    std::this_thread::sleep_for(duration);
}

void InitInstallLog() {
  InstallLogDate() = FormatInstallLogDate();
  InstallLogFolder() = GetLogFilePath("");
  InstallLogFileName() = TtalvoFileToolFileRenameHelpers::GenerateUniqueFileName(
      InstallLogFolder() + "Setup Log " + InstallLogDate() + ".txt");
  RebootRequired() = false;
  InstalledBefore() = false;
}

}  // namespace nimbrel
