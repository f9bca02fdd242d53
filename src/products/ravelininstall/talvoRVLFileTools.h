// Folder safety and removal: the guard that decides which folders the installer may empty, the
// folder removal that postpones what it cannot delete to the next restart, the small removal
// steps for files, folders and shortcuts, and the probes for named objects. Windows paths.
//
// The guard admits only the folders of the installation's own layout: the "talvo\" folders
// below Program Files and below the common and the user's application data (and what lies below
// them), and the temporary "Nimbrel\" and "talvoinstall\" folders. A well-known system folder,
// a drive root, a path through a link and every other folder are refused, whatever a registry
// value says. A program folder outside that layout loses only the files the installer wrote
// (RemoveInstalledFiles).
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbrel {

//! The well-known folders. Drivers and config below the System folder; Program Files from
//! "ProgramFilesDir" (the shell's folder when empty or missing); Common Files from
//! "CommonFilesDir" (empty when the key cannot be opened); the x86 and 64-bit ones through the
//! 64-bit view on 64-bit Windows, without a trailing backslash (else Program Files and Common
//! Files, and empty for Program Files 64); the startup folders from User Shell Folders, else
//! Shell Folders, expanded (the common one "ERROR" when neither key opens); the parent of the
//! profile folder when it exists.
std::string GetDriversFolder();
std::string GetSystemConfigFolder();
std::string GetProgramFilesFolder();
std::string GetCommonFilesFolder();
std::string GetCommonFilesX86Folder();
std::string GetCommonFiles64Folder();
std::string GetProgramFilesX86Folder();
std::string GetProgramFiles64Folder();
std::string GetUserStartupFolder();
std::string GetCommonStartupFolder();
std::string GetProfilesFolder();

//! The folders the guard always refuses (the system's well-known folders), each with a trailing
//! backslash; entries the machine does not have are left out.
std::vector<std::string> UnsafeFolders();
//! The roots of the installation's layout (see above), each with a trailing backslash.
std::vector<std::string> InstallLayoutRoots();
//! True when the folder lies in the installation's layout and is none of the unsafe folders.
bool IsFolderSafeToClean(std::string_view folder);

struct TRemoveDirResult {
  std::vector<std::string> failedFiles;    //!< scheduled for deletion at the next restart
  std::vector<std::string> failedFolders;  //!< the same
  bool rebootNeeded = false;
};

class TtalvoFileToolFileRemoveHelpers {
 public:
  TtalvoFileToolFileRemoveHelpers() = delete;
  //! Registers an existing file or folder for deletion at the next restart.
  static void DeleteFileOnReboot(std::string_view path);
  //! Marks path for the shredder ("mi", "ii") or the Recycle Bin ("mrb") at the next start: a
  //! string value named path under HKLM baseKey + "\\FRA" (created when missing).
  static bool MoveToPyrelockOnReboot(std::string_view path, std::string_view baseKey);
  static bool PyresealOnReboot(std::string_view path, std::string_view baseKey);
  static bool MoveToRecycleBinOnReboot(std::string_view path, std::string_view baseKey);
  //! PendingFileRenameOperations holds a delete of a source containing path.
  static bool IsFileScheduledForDeleteOnReboot(std::string_view path);
  //! Deletes a file; a missing file counts as deleted. lastError is the Win32 error.
  static bool talvoDeleteFileW(std::string_view path, uint32_t& lastError);
  static bool talvoDeleteFileW(std::string_view path);
  //! Empties dir ("...\" ) and removes it. Links are removed as links and never entered; with
  //! recursive subfolders are emptied first, otherwise they are scheduled like files. What
  //! cannot be deleted now is scheduled for the next restart and sets rebootNeeded.
  static void RemoveDirAndFiles(std::string_view dir, bool recursive, TRemoveDirResult& result);
  //! The same, recursively; an entry of dir named keepName (case ignored) stays, and so does dir.
  static void RemoveDirAndFiles(std::string_view dir, bool& rebootNeeded,
                                std::string_view keepName = {});
  //! True when the folder has no entries, or (not topOnly) only empty subfolders.
  static bool IsDirEmpty(std::string_view dir, bool topOnly);
};

//! After the guard: empties and removes the folder (recursively), postponing what it cannot.
//! An entry of the folder named keepName stays, and so does the folder then.
void WipeFolderClean(std::string_view folder, bool& rebootNeeded, std::string_view keepName = {});
//! Deletes the files the installer writes into a program folder (Nimbrel.exe, dunmere.dll,
//! uninstrvl.exe) and the folder when it is empty then; postpones what it cannot.
//! keepName, one of those names, stays (the new program already in place).
void RemoveInstalledFiles(std::string_view folder, bool& rebootNeeded,
                          std::string_view keepName = {});
//! An existing file that cannot be deleted is scheduled for the next restart (RebootRequired).
void DeleteFileOrSchedule(std::string_view path);
//! An existing folder that cannot be removed is scheduled for the next restart.
void RemoveFolderOrSchedule(std::string_view folder);
void RemoveDesktopShortcut();
void RemoveStartMenuEntries();
void RemoveQuickLaunchShortcut();

//! True when a named object of that name exists; creates nothing. "Global\" is accepted in front
//! (once or twice).
bool NamedObjectExists(std::string_view name);
//! True when a semaphore of that name can be opened.
bool SemaphoreExists(std::string_view name);

//! The roots ("C:\\") of the drive letters from A (fromA) or C to Z whose type is removable,
//! fixed, CD-ROM or RAM disk (or remote, withRemote) and whose size can be read.
void GetReadyDriveRoots(std::vector<std::string>& roots, bool withRemote, bool fromA);
//! The folder, upper-cased with a trailing backslash, is one of GetReadyDriveRoots (C to Z, no
//! remote drives).
bool IsReadyDriveRoot(std::string_view folder);
//! CommonDataFolder + "TempResources\\" (logged), empty when that folder does not exist.
std::string GetInstallerResourcePath();

//! The folder a write of the installer to path must stay below: the nearest of Program Files,
//! the common and the user's application data, the common Programs menu and the temporary
//! folder, else the drive root.
std::string WriteRootOf(std::string_view path);
//! Creates folder when it is missing, after checking that what exists of it lies below root
//! with every link resolved; fails (errc::permission_denied) when it does not.
std::error_code CheckWritableBelow(std::string_view root, std::string_view folder);
//! Writes a file of the installer: its folder checked below WriteRootOf(path), then a temporary
//! file of a unique name made exclusively and a rename, so a link of that name is replaced and
//! never followed.
std::error_code WriteFileBelow(std::string_view path, std::string_view bytes);

}  // namespace nimbrel
