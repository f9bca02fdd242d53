// The core's first-run tasks and page libraries: on the first start the shortcuts and the
// scheduled task that later start the program with /toaster; at every start the two page
// libraries written into the data folder and the view's pages unpacked into its "home" folder;
// at the end "home" removed again.
//
//   <data folder>            CommonDataFolder() + "NBL\" (with its trailing backslash)
//     nbltstr.dll            the program's RCDATA resource TOASTERHTM (the toaster pages)
//     nblebhtml.dll          the program's RCDATA resource EMBEDDEDHTM (the view pages)
//     home\                  the HTML resources (type 23) of nblebhtml.dll, one file each
//     nbllnch.lnk            a shortcut to the program file, the scheduled task's target
//     nblststr.lnk           a shortcut to the program file with /toaster (Windows XP only)
//
// The commands run as "cmd.exe /C <command>" through the shell, hidden, without waiting for
// them; their outcome is not looked at.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

//! The scheduled task of every Windows version from Vista on.
inline constexpr std::string_view kNBLTaskOne = "talvo NBL task one";
//! The installer's second task, deleted when the user dismisses the toaster for good.
inline constexpr std::string_view kNBLTaskTwo = "talvo NBL task two";

struct TNBLPageTaskOptions {
  //! Windows path of the data folder with its trailing backslash; empty: CommonDataFolder() +
  //! "NBL\".
  std::string DataFolder;
  //! Windows path of the program file the shortcuts name; empty: RunningProgramFileName().
  std::string ProgramFile;
  //! The bytes of one of the program's RCDATA resources; empty: the program's registered
  //! resources, then the page libraries built into the core.
  std::function<std::optional<std::string>(std::string_view name)> FindResource;
  //! The pause between two "at" jobs; empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> Sleep;
};

//! The first-run tasks and page libraries of the core (INBLPageTasks).
class TNBLPageTasks final : public INBLPageTasks {
 public:
  explicit TNBLPageTasks(TNBLPageTaskOptions options = {});

  // INBLPageTasks
  void CreateFirstRunTasks() override { CreateScheduledTasks(); }
  //! ExtractToasterPages, then ExtractEmbeddedPages, into dataFolder.
  void WritePageLibraries(const std::string& dataFolder) override;
  void DeleteSecondTask() override { DeleteTaskTwo(); }
  void ClearHomeFolder(const std::string& dataFolder) override;

  //! The first-run work: nbllnch.lnk and the task "talvo NBL task one"; on Windows XP (and XP
  //! x64) nblststr.lnk, the eight "at" jobs, then nbllnch.lnk.
  void CreateScheduledTasks();
  //! The "at" jobs at 8:00, 10:00, ..., 22:00, each followed by a pause of 100 ms.
  void CreateAtTasks();
  //! Deletes the task "talvo NBL task two".
  void DeleteTaskTwo();
  //! Writes TOASTERHTM to nbltstr.dll (an old file is deleted first). Throws std::runtime_error
  //! when the resource is missing or the file cannot be created.
  void ExtractToasterPages();
  //! Writes EMBEDDEDHTM to nblebhtml.dll as above, then UnpackHomePages.
  void ExtractEmbeddedPages();
  //! Clears "home", creates it and writes every HTML resource of nblebhtml.dll into it. A
  //! resource whose name is not a plain file name (a separator, "..", a drive colon) is refused;
  //! a file that cannot be read as a PE file unpacks nothing.
  void UnpackHomePages();
  //! Deletes the files of "home" and the folder itself; folders inside stay (and so does
  //! "home"). A "home" that is a link is removed as a link, never entered.
  void ClearHomeFolder();

  const std::string& DataFolder() const { return fDataFolder; }
  std::string HomeFolder() const { return fDataFolder + "home\\"; }

 private:
  void ExtractLibrary(std::string_view resourceName, std::string_view fileName);
  void MakeShortcut(std::string_view fileName, std::string_view arguments);

  TNBLPageTaskOptions fOptions;
  std::string fDataFolder;
  std::string fProgramFile;
};

//! The page tasks the core is made with (TNBLToolServices::makePageTasks).
std::unique_ptr<INBLPageTasks> MakeNBLPageTasks(TNBLPageTaskOptions options = {});

//! Runs "cmd.exe /C <command>" through the shell with a hidden window, without waiting.
void RunHiddenCommand(const std::string& command);
//! The command of the scheduled task for a data folder (with its trailing backslash).
std::string NBLScheduledTaskCommand(std::string_view dataFolder);
//! The command of the "at" job at hour:00:00.
std::string NBLAtTaskCommand(int hour, std::string_view dataFolder);
//! True for a resource name that can be a file of "home": not empty, no "\", "/" or ":", no
//! "..", no control character.
bool IsSafeHomeFileName(std::string_view name);

}  // namespace nimbrel
