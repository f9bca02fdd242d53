/*
 * Finds Windows folders, decides which folders may be wiped, and removes or writes installer files
 * within those limits. A folder to wipe is put in normal form, compared with a list of shared
 * folders and with the maker's own roots, and checked for links before its content is removed.
 * What cannot be deleted at once is scheduled for the next restart, and the caller learns of it
 * through an out parameter or the shared RebootRequired flag. A write picks a root for its path
 * first, then checks and creates the folders below that root, and writes the file last.
 */
#include "products/ravelininstall/talvoRVLFileTools.h"

#include <algorithm>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoWindowTools.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/ipc/named_objects.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLLayout.h"

namespace nimbrel {

namespace {

constexpr const char* kCurrentVersionKey = "\\Software\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

std::string withBackslash(std::string text) {
  // An empty text stays empty. A lone backslash would name the root of the current drive, and
  // callers use the empty text as the sign that there is no folder.
  if (!text.empty() && text.back() != '\\') text += '\\';
  return text;
}

// The normal form of a folder with a trailing backslash ("." and ".." resolved); empty when the
// text is not a usable path.
std::string normalFolder(std::string_view folder) {
  const std::string trimmed(platform::trimText(folder));
  if (trimmed.empty()) return {};
  auto normal = platform::normalizeWinPath(trimmed);
  // The folder checks compare plain text, so both sides need this form: "C:\A\..\B" and "C:\B\"
  // have to come out the same.
  return normal ? withBackslash(*normal) : std::string();
}

std::string registryFolder(std::string_view value, bool view64) {
  std::string text;
  ReadRegistryString(kCurrentVersionKey, value, HKEY_LOCAL_MACHINE, text, view64, "");
  return withBackslash(text);
}

std::string specialFolder(int csidl) {
  return withBackslash(platform::specialFolderPath(csidl).value_or(""));
}

// True when the folder or one of the folders above it (below the drive root) is a link.
bool passesThroughLink(std::string_view folder) {
  std::string path(folder);
  // Climbs from the folder to the drive: "C:\A\B\" tests "C:\A\B", then "C:\A", and stops at the
  // root, whose text has at most 3 characters.
  while (path.size() > 3) {
    if (path.back() == '\\') path.pop_back();
    const uint32_t attributes = platform::fileAttributes(path);
    // Invalid means that the attributes could not be read and is no set of flags, so it is ruled
    // out before a bit is tested. A folder that does not exist is passed over and the ones above
    // it are still tested.
    if (attributes != platform::fileattr::Invalid &&
        (attributes & platform::fileattr::ReparsePoint) != 0)
      return true;
    path = platform::winParentPath(path);
  }
  return false;
}

bool isDriveRoot(std::string_view folder) {
  return folder.size() == 3 && folder[1] == ':' && folder[2] == '\\';
}

bool startsWithFolder(std::string_view folder, std::string_view root) {
  // An empty root would be a prefix of every path. The roots end in a backslash, which keeps
  // "C:\X\talvo2\" from matching "C:\X\talvo\". A folder equal to the root matches too.
  return !root.empty() && platform::istartsWith(folder, root);
}

}  // namespace

namespace {

constexpr const char* kUserShellFolders =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const char* kShellFolders =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Gives the text as stored, without adding a backslash, so that callers can test for an empty
// value or an existing folder first.
std::string currentVersionValue(std::string_view value, bool view64) {
  std::string text;
  ReadRegistryString(kCurrentVersionKey, value, HKEY_LOCAL_MACHINE, text, view64, "");
  return text;
}

// A startup folder from User Shell Folders when the value is there, else from Shell Folders,
// with the environment variables expanded; fallback when neither key can be opened.
std::string startupFolder(HKEY root, std::string_view value, std::string fallback) {
  bool opened = false;
  for (const char* key : {kUserShellFolders, kShellFolders}) {
    if (!RegistryKeyExists(root, key, false)) continue;
    opened = true;
    // A key without the value passes the search on to the next key. The first value found ends it,
    // even if its text is empty.
    if (!RegistryValueExists(root, key, value, false)) continue;
    std::string text;
    ReadRegistryString(key, value, root, text, false, "");
    // User Shell Folders usually stores texts such as "%USERPROFILE%\...", which are no usable
    // path until the variables are filled in.
    return platform::expandEnvironmentStrings(text);
  }
  // If at least one key exists but neither holds the value, the answer is empty. The fallback is
  // kept for the case that both keys are missing.
  return opened ? std::string() : fallback;
}

}  // namespace

std::string GetDriversFolder() { return withBackslash(platform::systemDirectory()) + "drivers\\"; }

std::string GetSystemConfigFolder() {
  return withBackslash(platform::systemDirectory()) + "config\\";
}

std::string GetProgramFilesFolder() {
  std::string folder = currentVersionValue("ProgramFilesDir", false);
  // The registry text counts only if its folder exists; otherwise the shell is asked for the
  // folder.
  if (folder.empty() || !platform::directoryExists(folder))
    folder = platform::specialFolderPath(platform::csidl::ProgramFiles).value_or("");
  return withBackslash(folder);
}

std::string GetCommonFilesFolder() {
  if (!RegistryKeyExists(HKEY_LOCAL_MACHINE, kCurrentVersionKey, false)) return {};
  return withBackslash(currentVersionValue("CommonFilesDir", false));
}

std::string GetCommonFilesX86Folder() {
  // On 64-bit Windows the 64-bit view holds both folders: the plain value name stands for the
  // 64-bit one and the name with "(x86)" for the 32-bit one. Hence the true for the view here and
  // in the three functions that follow.
  return IsWindows64Bit() ? currentVersionValue("CommonFilesDir (x86)", true)
                          : GetCommonFilesFolder();
}

std::string GetCommonFiles64Folder() {
  return IsWindows64Bit() ? currentVersionValue("CommonFilesDir", true) : GetCommonFilesFolder();
}

std::string GetProgramFilesX86Folder() {
  return IsWindows64Bit() ? currentVersionValue("ProgramFilesDir (x86)", true)
                          : GetProgramFilesFolder();
}

std::string GetProgramFiles64Folder() {
  // On 32-bit Windows there is no such folder and the answer is empty, whereas
  // GetCommonFiles64Folder falls back to the ordinary folder.
  return IsWindows64Bit() ? currentVersionValue("ProgramFilesDir", true) : std::string();
}

std::string GetUserStartupFolder() { return startupFolder(HKEY_CURRENT_USER, "Startup", ""); }

std::string GetCommonStartupFolder() {
  // Callers have to expect the word ERROR in place of a path when neither shell folder key exists
  // under the machine root. The user's startup folder answers empty in that case.
  return startupFolder(HKEY_LOCAL_MACHINE, "Common Startup", "ERROR");
}

std::string GetProfilesFolder() {
  std::string profile = platform::specialFolderPath(platform::csidl::Profile).value_or("");
  while (!profile.empty() && profile.back() == '\\') profile.pop_back();
  if (profile.empty()) return {};
  // "C:\Users\x" becomes "C:\Users\x.txt", whose parent is "C:\Users". The trailing backslashes
  // had to go first: "C:\Users\x\.txt" would have the profile itself as its parent.
  const std::string parent = withBackslash(platform::winParentPath(profile + ".txt"));
  return platform::directoryExists(parent) ? parent : std::string();
}

// These folders may not be wiped themselves, while folders below them still may: the install roots
// lie inside several of them. The caller therefore has to compare for equality and not by prefix.
std::vector<std::string> UnsafeFolders() {
  std::vector<std::string> list;
  auto add = [&list](std::string folder) {
    // A folder this Windows does not have comes as an empty text and is dropped, so the calls
    // below need no tests of their own. Duplicates do no harm in a list that is just searched.
    folder = normalFolder(folder);
    if (!folder.empty()) list.push_back(std::move(folder));
  };
  add(GetBaseProgramFilesPath());
  add(specialFolder(platform::csidl::ProgramFiles));
  add(registryFolder("CommonFilesDir", false));
  if (IsWindows64Bit()) {
    add(registryFolder("ProgramFilesDir (x86)", true));
    add(registryFolder("ProgramFilesDir", true));
    add(registryFolder("CommonFilesDir (x86)", true));
    add(registryFolder("CommonFilesDir", true));
  }
  const std::string system = withBackslash(platform::systemDirectory());
  add(system);
  add(platform::systemWow64Directory());
  add(platform::windowsDirectory());
  add(system + "drivers\\");
  add(system + "config\\");
  add(specialFolder(platform::csidl::Startup));
  add(specialFolder(platform::csidl::CommonStartup));
  add(platform::winParentPath(specialFolder(platform::csidl::Profile)));
  add(specialFolder(platform::csidl::Profile));
  add(specialFolder(platform::csidl::DesktopDirectory));
  add(specialFolder(platform::csidl::CommonDesktopDirectory));
  add(specialFolder(platform::csidl::AppData));
  add(specialFolder(platform::csidl::CommonAppData));
  add(specialFolder(platform::csidl::Personal));
  add(platform::tempPath());
  return list;
}

std::vector<std::string> InstallLayoutRoots() {
  std::vector<std::string> roots;
  auto add = [&roots](std::string folder) {
    folder = normalFolder(folder);
    // Base Program Files and the shell's Program Files can be the same folder, perhaps in
    // different case, so a root already listed is skipped.
    if (!folder.empty() && std::none_of(roots.begin(), roots.end(), [&](const std::string& r) {
          return platform::iequals(r, folder);
        }))
      roots.push_back(std::move(folder));
  };
  add(GetBaseProgramFilesPath() + "talvo\\");
  if (auto programFiles = platform::specialFolderPath(platform::csidl::ProgramFiles))
    add(withBackslash(*programFiles) + "talvo\\");
  // Tested before the name is added: with no such folder, "talvo\" alone would be left, a path
  // relative to the current folder.
  if (!specialFolder(platform::csidl::CommonAppData).empty())
    add(specialFolder(platform::csidl::CommonAppData) + "talvo\\");
  if (!specialFolder(platform::csidl::AppData).empty())
    add(specialFolder(platform::csidl::AppData) + "talvo\\");
  const std::string temp = withBackslash(platform::tempPath());
  // Of the temporary folder only these two subfolders count as roots; other programs keep their
  // files beside them.
  add(temp + "Nimbrel\\");
  add(temp + rvl::kTempUninstallerFolder + "\\");
  return roots;
}

bool IsFolderSafeToClean(std::string_view folder) {
  // Resolving ".." comes first. If Program Files is "C:\Program Files\", then "C:\Program
  // Files\talvo\.." turns into that folder and is refused as a shared one, although its text
  // begins with an install root.
  const std::string normal = normalFolder(folder);
  if (normal.empty() || isDriveRoot(normal)) return false;
  for (const std::string& unsafe : UnsafeFolders())
    if (platform::iequals(unsafe, normal)) return false;
  const auto roots = InstallLayoutRoots();
  const bool inLayout = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return startsWithFolder(normal, root);
  });
  // The comparison with the roots sees text only. A link inside a root could lead the wipe to
  // another place, so the real folders are looked at last, for a path that has passed the other
  // tests.
  return inLayout && !passesThroughLink(normal);
}

void TtalvoFileToolFileRemoveHelpers::DeleteFileOnReboot(std::string_view path) {
  if (platform::pathExists(path))
    platform::moveFile(path, "", platform::movefile::DelayUntilReboot);
}

bool TtalvoFileToolFileRemoveHelpers::IsFileScheduledForDeleteOnReboot(std::string_view path) {
  std::vector<std::string> pairs;
  TtalvoRegistry registry(false);
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!registry.OpenKeyReadOnly(kSessionManagerKey)) return false;
  if (!registry.ReadMultiString("PendingFileRenameOperations", &pairs)) return false;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (pairs[i].find(path) != std::string::npos && pairs[i + 1].empty()) return true;
  return false;
}

bool TtalvoFileToolFileRemoveHelpers::talvoDeleteFileW(std::string_view path, uint32_t& lastError) {
  lastError = 0;
  const uint32_t attributes = platform::fileAttributes(path);
  // A path whose attributes cannot be read counts as already gone: the answer is true and
  // lastError stays 0.
  if (attributes == platform::fileattr::Invalid) return true;
  const std::error_code ec = platform::deleteFile(path);
  lastError = ec ? platform::toWin32Error(ec) : 0;
  return !ec;
}

bool TtalvoFileToolFileRemoveHelpers::talvoDeleteFileW(std::string_view path) {
  uint32_t lastError = 0;
  return talvoDeleteFileW(path, lastError);
}

namespace {

// The folder wipe below the guard's root (the folder given): a name from the folder never
// reaches past it, and what the guard refuses is neither removed nor scheduled for the restart.
void removeBelow(const platform::TreeGuard& guard, std::string_view dir, bool recursive,
                 TRemoveDirResult& result, const platform::FileId& seen,
                 std::string_view keepName = {}) {
  const std::string folder = withBackslash(std::string(dir));
  // Reports the path as failed and schedules it in one step. Windows works through scheduled
  // entries in their order, so content must be postponed before its folder, which the loop and the
  // last step below ensure.
  auto postpone = [&result](const std::string& path, std::vector<std::string>& list) {
    result.rebootNeeded = true;
    list.push_back(path);
    TtalvoFileToolFileRemoveHelpers::DeleteFileOnReboot(path);
  };
  std::vector<platform::FindData> entries;
  // The whole listing is taken before anything is deleted, so the deletes do not disturb it.
  platform::findFiles(folder + "*", entries);
  bool kept = false;
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    // Applies to the top folder alone, since the recursive call does not pass the name on: a file
    // of the same name deeper down is removed. Once something is kept, the folder has to stay as
    // well.
    if (!keepName.empty() && platform::iequals(entry.name, keepName)) {
      kept = true;
      continue;
    }
    const std::string path = folder + entry.name;
    const bool isFolder = (entry.attributes & platform::fileattr::Directory) != 0;
    if (auto refused = guard.check(path, entry.id)) {
      // An entry that has vanished since the listing is what the wipe wants and is no failure. Any
      // other refusal is reported but neither deleted nor scheduled, because the restart would act
      // without the guard.
      if (refused != std::errc::no_such_file_or_directory) result.failedFiles.push_back(path);
      continue;
    }
    if ((entry.attributes & platform::fileattr::ReparsePoint) != 0) {
      // A link goes as a link: what it points at is never entered or touched.
      const std::error_code ec =
          isFolder ? guard.removeDirectory(path, entry.id) : guard.deleteFile(path, entry.id);
      if (ec) postpone(path, result.failedFiles);
      continue;
    }
    if (isFolder && recursive) {
      // The ID from the listing goes down with the call and is given to the guard again when the
      // emptied subfolder is removed.
      removeBelow(guard, path, true, result, entry.id);
      continue;
    }
    if (isFolder) {
      // A flat removal does not enter subfolders. The subfolder is noted among the failed files
      // and scheduled, so the parent folder cannot be emptied in this run.
      postpone(path, result.failedFiles);
      continue;
    }
    if (guard.deleteFile(path, entry.id)) postpone(path, result.failedFiles);
  }
  // Runs after all entries. If one of them is still there, the removal fails and the folder is
  // scheduled behind its content.
  if (!kept && platform::directoryExists(folder) && guard.removeDirectory(folder, seen))
    postpone(folder, result.failedFolders);
}

}  // namespace

namespace {

// Nothing is moved or deleted here. A value named by the path is written under the FRA subkey,
// with the mark as its text; the three functions below differ in that mark alone. A second mark
// for the same path replaces the first.
bool markOnReboot(std::string_view path, std::string_view baseKey, const char* mark) {
  return WriteRegistryString(std::string(baseKey) + "\\FRA", path, mark, false, HKEY_LOCAL_MACHINE);
}

}  // namespace

bool TtalvoFileToolFileRemoveHelpers::MoveToPyrelockOnReboot(std::string_view path,
                                                             std::string_view baseKey) {
  return markOnReboot(path, baseKey, "mi");
}

bool TtalvoFileToolFileRemoveHelpers::PyresealOnReboot(std::string_view path,
                                                       std::string_view baseKey) {
  return markOnReboot(path, baseKey, "ii");
}

bool TtalvoFileToolFileRemoveHelpers::MoveToRecycleBinOnReboot(std::string_view path,
                                                               std::string_view baseKey) {
  return markOnReboot(path, baseKey, "mrb");
}

void TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles(std::string_view dir, bool recursive,
                                                        TRemoveDirResult& result) {
  // The top folder comes from the caller and not from a listing, so there is no ID to pass and an
  // empty one is given.
  removeBelow(platform::TreeGuard(dir), dir, recursive, result, {});
}

void TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles(std::string_view dir, bool& rebootNeeded,
                                                        std::string_view keepName) {
  TRemoveDirResult result;
  removeBelow(platform::TreeGuard(dir), dir, true, result, {}, keepName);
  // Raised but not lowered, so one variable can collect the answer over several folders.
  if (result.rebootNeeded) rebootNeeded = true;
}

bool TtalvoFileToolFileRemoveHelpers::IsDirEmpty(std::string_view dir, bool topOnly) {
  const std::string folder = withBackslash(std::string(dir));
  std::vector<platform::FindData> entries;
  platform::findFiles(folder + "*", entries);
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    const bool isFolder = (entry.attributes & platform::fileattr::Directory) != 0 &&
                          (entry.attributes & platform::fileattr::ReparsePoint) == 0;
    // A link counts as content and is not entered. With topOnly false, a tree of nothing but empty
    // folders is empty: "A\B\" without files makes A empty, while with topOnly true the presence
    // of B already decides against it.
    if (!isFolder || topOnly || !IsDirEmpty(folder + entry.name, false)) return false;
  }
  return true;
}

void WipeFolderClean(std::string_view folder, bool& rebootNeeded, std::string_view keepName) {
  // The sleep blocks this thread, so window messages that arrived meanwhile are handled right
  // after it. The same pair closes the function whether or not the folder was wiped.
  RVLSleep(std::chrono::milliseconds(250));
  PumpWindowMessages();
  const std::string text(folder);
  InstallLog("WipeFolderClean : Checking whether folder \"" + text + "\" is okay to clean.");
  // A refused folder is left alone without an error. The caller's flag stays as it was, and the
  // log shows the check without a "Removing" line after it.
  if (IsFolderSafeToClean(folder)) {
    InstallLog("WipeFolderClean : Removing folder \"" + text + "\" and all files.");
    bool reboot = false;
    TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles(folder, reboot, keepName);
    if (reboot) rebootNeeded = true;
    InstallLog("WipeFolderClean : Removing folder \"" + text +
               "\" and all files requires reboot = " + (reboot ? "True" : "False") + ".");
  }
  RVLSleep(std::chrono::milliseconds(250));
  PumpWindowMessages();
}

void RemoveInstalledFiles(std::string_view folder, bool& rebootNeeded, std::string_view keepName) {
  const std::string base = withBackslash(std::string(folder));
  // With an empty base the bare file names would be looked up in the current folder and deleted
  // there.
  if (base.empty()) return;
  // Rooted above the folder: a program folder that is itself a link out of its place loses
  // nothing where it leads.
  const platform::TreeGuard below(WriteRootOf(base));
  // Removes three known files by name and leaves anything else, such as files the user put there.
  // This is the narrow counterpart to WipeFolderClean.
  for (const char* name : {rvl::kMainExeName, rvl::kEngineLibraryName, rvl::kUninstallerName}) {
    if (!keepName.empty() && platform::iequals(name, keepName)) continue;
    const std::string path = base + name;
    if (platform::fileExists(path) && below.deleteFile(path)) {
      // Reached when the guarded delete reports an error; the file stays in place until the
      // restart.
      TtalvoFileToolFileRemoveHelpers::DeleteFileOnReboot(path);
      rebootNeeded = true;
    }
  }
  // A kept file, a file waiting for the restart or a foreign file makes the folder non-empty, and
  // then it stays.
  if (platform::directoryExists(base) && TtalvoFileToolFileRemoveHelpers::IsDirEmpty(base, true))
    below.removeDirectory(base);
}

void DeleteFileOrSchedule(std::string_view path) {
  // A missing file needs no work and does not ask for a restart. The guard is rooted at the file's
  // own folder, so this call puts no limit on where that folder lies.
  if (platform::fileExists(path) &&
      platform::TreeGuard(platform::winParentPath(path)).deleteFile(path)) {
    TtalvoFileToolFileRemoveHelpers::DeleteFileOnReboot(path);
    RebootRequired() = true;
  }
}

void RemoveFolderOrSchedule(std::string_view folder) {
  // RebootRequired is the shared flag for removals that have no out parameter. It is set on
  // failure and not cleared on success, so an earlier request survives.
  if (platform::directoryExists(folder) && platform::removeDirectory(folder)) {
    TtalvoFileToolFileRemoveHelpers::DeleteFileOnReboot(folder);
    RebootRequired() = true;
  }
}

void RemoveDesktopShortcut() { DeleteFileOrSchedule(GetDesktopShortcutPath()); }

void RemoveStartMenuEntries() {
  // The shortcut goes before its folder, so that the folder can be empty when its turn comes. If
  // both have to wait for the restart, they are scheduled in this order too.
  DeleteFileOrSchedule(GetStartMenuShortcutPath());
  RemoveFolderOrSchedule(GetStartMenuFolder());
}

void RemoveQuickLaunchShortcut() {
  TtalvoFileToolShortcutHelpers::RemoveQuicklaunchItem(GetQuickLaunchShortcutPath());
}

bool NamedObjectExists(std::string_view name) {
  // The probe only looks: creating a mutex of the name to test for it would hold the name for
  // as long as the handle stays open and make the real owner's creation fail.
  while (platform::istartsWith(name, "Global\\")) name.remove_prefix(7);
  // The prefix is put back exactly once, so "X", "Global\X" and "Global\Global\X" all ask for
  // "Global\X", the name seen from every session.
  return platform::namedObjectExists(std::string("Global\\") + std::string(name));
}

// Windows keeps semaphores, mutexes and events in one namespace, so the general probe serves here
// and the kind of object is not told apart.
bool SemaphoreExists(std::string_view name) { return NamedObjectExists(name); }

void GetReadyDriveRoots(std::vector<std::string>& roots, bool withRemote, bool fromA) {
  roots.clear();
  // Without fromA the search skips A and B, the usual floppy letters.
  for (char letter = fromA ? 'A' : 'C'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    const platform::DriveType type = platform::driveType(root);
    const bool local = type == platform::DriveType::Removable ||
                       type == platform::DriveType::Fixed || type == platform::DriveType::CdRom ||
                       type == platform::DriveType::RamDisk;
    if (!local && !(withRemote && type == platform::DriveType::Remote)) continue;
    std::error_code ec;
    // Asking for the free space shows whether a medium is present: an empty card reader or CD
    // drive has a letter and a type but fails here and is left out.
    if (platform::diskFreeSpace(root, ec)) roots.push_back(root);
  }
}

bool IsReadyDriveRoot(std::string_view folder) {
  // Brings the text to the form of the list, so "c:" becomes "C:\". A folder below a root, such as
  // "C:\Temp", matches nothing. Network drives and the letters A and B are not in the list asked
  // for here.
  const std::string wanted = platform::toUpperAscii(withBackslash(std::string(folder)));
  std::vector<std::string> roots;
  GetReadyDriveRoots(roots, false, false);
  return std::find(roots.begin(), roots.end(), wanted) != roots.end();
}

std::string GetInstallerResourcePath() {
  std::string result = CommonDataFolder() + "TempResources\\";
  InstallLog("GetInstallerResourcePath : Result = " + result);
  // The folder is only looked for and not created, so an empty result tells the caller that there
  // are no resources.
  if (!platform::directoryExists(result)) {
    result.clear();
    InstallLog("GetInstallerResourcePath : Result does not exist, setting to \"\"");
  }
  return result;
}

std::string WriteRootOf(std::string_view path) {
  std::vector<std::string> roots = {
      GetBaseProgramFilesPath(),
      withBackslash(platform::specialFolderPath(platform::csidl::CommonAppData).value_or("")),
      withBackslash(platform::specialFolderPath(platform::csidl::AppData).value_or("")),
      withBackslash(platform::specialFolderPath(platform::csidl::CommonPrograms).value_or("")),
      withBackslash(platform::tempPath())};
  // The longest root wins, because one can lie inside another: the common Programs folder is
  // normally below the common application data folder, and a shortcut there should be held to the
  // narrower one. The path must be longer than the root, so a root does not match itself.
  std::string best;
  for (const std::string& root : roots)
    if (root.size() > 1 && root.size() > best.size() && path.size() > root.size() &&
        platform::istartsWith(path, root))
      best = root;
  // Outside the known roots a path with a drive letter is held to its drive: "D:\Tools\a.txt"
  // gives "D:\". A path without one, such as a network share, gets no root, and WriteFileBelow
  // refuses it.
  if (best.empty() && path.size() >= 3 && path[1] == ':') best = std::string(path.substr(0, 3));
  return best;
}

std::error_code CheckWritableBelow(std::string_view root, std::string_view folder) {
  const platform::TreeGuard guard(root);
  // The deepest folder that exists must lie below the root before anything is created in it:
  // a link on the way would make the missing folders appear elsewhere.
  std::string existing(folder);
  // If just "C:\A" exists, "C:\A\B\C" climbs to "C:\A\B" and then to "C:\A", which is the folder
  // to check.
  while (!existing.empty() && !platform::directoryExists(existing)) {
    std::string parent = platform::winParentPath(existing);
    // At the top the parent is no shorter than the path itself; without this stop a drive that is
    // not there would keep the loop running forever.
    if (parent.size() >= existing.size()) break;
    existing = std::move(parent);
  }
  if (auto ec = guard.check(existing)) return ec;
  if (auto ec = platform::createDirectories(folder)) return ec;
  // The first check could not cover folders that did not exist yet. The full path is therefore
  // checked again once it is there, before the caller writes into it.
  return guard.check(folder);
}

std::error_code WriteFileBelow(std::string_view path, std::string_view bytes) {
  const std::string root = WriteRootOf(path);
  if (root.empty()) return std::make_error_code(std::errc::permission_denied);
  // The folders are checked and created before the file is opened, so an error here leaves a file
  // of that name as it was.
  if (auto ec = CheckWritableBelow(root, platform::winParentPath(path))) return ec;
  // A temporary file of a unique name, made exclusively, and a rename: a link of the file's
  // name is replaced, never followed.
  return platform::writeWholeFile(path, bytes);
}

}  // namespace nimbrel
