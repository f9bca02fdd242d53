// The install and uninstall sequences of ravelininstall and what they stand on: the command
// line, the run-time settings record, the user's language, the removal of an older stand-alone
// installation and of the checkup program's tasks. Everything runs on the main thread.
//
// The install checks the payload's digests and whether the embedded program may replace the one
// on disk, writes it to a temporary file in the program folder, renames the older program aside
// and the new one into place, and only then removes an older stand-alone installation: an
// install that cannot deploy leaves what was installed as it was (exit code 10).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pe/module_resources.h"
#include "platform/registry/registry.h"
#include "platform/resources.h"
#include "products/ravelininstall/talvoRVLInstallUninstallIntf.h"

namespace nimbrel {

//! The run-time settings record. Only the command line changes the defaults.
struct TDownloadConfigInfo {
  bool SuppressEULA = false;
  bool SkipAppLaunch = false;
  int32_t DelayAppLaunch = 0;
  bool AppendTFI = false;
  bool Silent = true;
  bool LaunchOnRestart = false;
  std::string AppLaunchParams;
  std::string BrandID;
};

//! The program's arguments after argument 0 (set by main; tests set their own).
void SetRVLCommandLine(std::vector<std::string> arguments);
const std::vector<std::string>& RVLCommandLine();

//! The language short name of a Windows language identifier: the partner table first, then the
//! product table, else "en" (each comparison logged).
std::string LanguageShortNameForLCID(uint32_t lcid);

//! The names by which the per-user traces of the checkup program are recognised.
const std::vector<std::string>& NBLProgramNames();

class TRVLInstallUninstallHelper {
 public:
  TRVLInstallUninstallHelper() = delete;

  // ---- Start-up --------------------------------------------------------------------------
  //! The file name is "uninstrvl.exe" (case ignored), or "/uninstall" is an argument.
  static bool IsUninstaller(std::string_view exeName);
  //! The first argument that equals (exactMatch) or contains the switch, case ignored; value is
  //! the text after the switch (not exact).
  static bool CommandLineSwitchExists(std::string_view switchText, std::string& value,
                                      bool exactMatch);
  //! Fills the record from the defaults and the command line ("/bi=", "/silent"). A brand
  //! holding a control character is refused and logged; the brand is handed to the program as
  //! one argument ("/runembedded <brand>", quoted when it holds blanks or quotes).
  static void GetDownloaderConfigInfo(std::string_view exeName, TDownloadConfigInfo& config);
  //! The uninstaller's log: "Uninstall Log <date>.txt" in the temporary folder.
  static void SetUninstallLogFileName();
  //! The string-table text of identifier in module (block identifier / 16 + 1 of type 6),
  //! cut to at most 1024 UTF-16 characters; empty when the module has none.
  static void LoadResWideStr(const platform::pe::ModuleResources& module, uint32_t identifier,
                             std::string& text);
  //! CopyUninstallerFile.
  static bool UninstallCopyUninstaller(std::string_view source, std::string_view destination);
  //! Copies the installer's own file (a Windows path of the machine, or a host path when it
  //! runs from outside the machine) to destination; a failure sets RebootRequired.
  static bool CopyUninstallerFile(std::string_view source, std::string_view destination);

  // ---- Install ---------------------------------------------------------------------------
  //! The install sequence; the outcome goes to progress->DeployComplete: 0, 10 when the main
  //! program was not deployed, 50 when a later step failed.
  static bool InstallRVL(const platform::ResourceTable& module, std::string_view sourcePath,
                         std::string_view targetPath, const TDownloadConfigInfo& config,
                         ItalvoRVLInstallUninstallProgress* progress);
  static bool CanExtractFromResource(const platform::ResourceTable& module,
                                     std::string_view targetExe, std::string_view sourcePath);
  //! The SHA-256 digest (lower-case hex) the resource "DIGESTS" lists for a resource ("<name>
  //! <digest>" a line); empty when it lists none.
  static std::string ExpectedResourceDigest(const platform::ResourceTable& module,
                                            std::string_view resourceName);
  //! Every payload resource there is (MAINFILEEXE, DEFRAGDLL) matches its listed digest.
  static bool PayloadDigestsMatch(const platform::ResourceTable& module);
  //! Renames an existing targetExe aside (to a unique "<name>.old" name, returned in aside) and
  //! pending into its place; on any failure everything is put back and pending deleted.
  static bool PutProgramInPlace(std::string_view pending, std::string_view targetExe,
                                std::string& aside);
  //! Writes a resource to a file through a temporary file beside it and a rename, after its
  //! digest matched; the file written is read back and compared with the digest again.
  static bool ExtractAndDeployResFile(const platform::ResourceTable& module,
                                      std::string_view fileName, std::string_view resourceName);
  static bool CreateRVLStartMenuShortcut(std::string_view targetExe, std::string_view targetFolder);
  static bool CreateRVLRegKeys(std::string_view folder);
  static bool WriteRVLUninstallEntry(std::string_view folder);
  static void SetupLanguageProperties();
  static void HandleAppLaunchStep(const TDownloadConfigInfo& config, std::string_view targetExe,
                                  ItalvoRVLInstallUninstallProgress* progress);
  //! Today as yyyymmdd.
  static std::string GetInstallDateText();
  static void SendInstallReport(const TDownloadConfigInfo& config, bool installedBefore);

  // ---- Uninstall -------------------------------------------------------------------------
  static bool UninstallRVL(bool& rebootNeeded, std::string_view exeName,
                           ItalvoRVLInstallUninstallProgress* progress);
  static void OpenUninstallSurvey();
  static void RemoveFromFileSystem();
  static void RemoveRVLRegistryEntries();
  static void RemoveNBLScheduledTasks();

  // ---- The stand-alone installation --------------------------------------------------------
  //! Removes the stand-alone checkup product when it is installed. In keepFolder, the program
  //! folder of the new installation, the new program stays.
  static void HandleRemoveExistingNBL(std::string_view keepFolder = {});
  //! Removes this installer's product ({918D30D3-...}) when it is installed, as the uninstall
  //! does but for the Start-menu shortcut, logging into the removal log.
  static void HandleRemoveExistingRVL();
  //! Ends and deletes the task "talvo Ravelin Uninstall", then schedules the uninstaller: on
  //! Vista with a service pack and later Windows the task "talvo Nimbrel Uninstall" (after 10
  //! minutes idle, through the shortcut "rvlustask.lnk" in the data folder), else an AT job five
  //! minutes ahead. The commands are logged and not waited for.
  static void CreateRVLScheduledTaskUninstall();
  //! With folder given, the log folder becomes it; then both removals above.
  static void CVNRemoveInstalledNBL(std::string_view folder);
  static void RemoveNBLFromFileSystem(std::string_view keepFolder);
  static void RemoveNBLRegistryEntries();
  static void CleanPerUserProgramEntries();
  //! Deletes the values of key whose name (byName) or string data holds one of names.
  static void DeleteValuesNaming(std::string_view key, const std::vector<std::string>& names,
                                 platform::HKEY root, bool byName);
  static void RemoveNBLUninstallEntry();
  //! Ends and deletes the task, and deletes the AT jobs that start a program of the product.
  static void RemoveNBLTasks(std::string_view taskName);
};

}  // namespace nimbrel
