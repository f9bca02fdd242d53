// Small file-system services of the whole program: folders of Windows, file facts, the 64-bit
// file-system redirection of a 32-bit process, environment strings, drive lists, path
// compaction; and (talvoFileTools_process.cpp) process start and wait, command-line splitting
// and shell operations. Every path is a Windows path of the current machine.
//
// File-system redirection: the machine's files are seen as a 32-bit process sees them with
// redirection switched off: "System32" names the real system folder, and on 64-bit Windows
// "Sysnative" is another name for it. Disable/RevertWow64Redirection therefore only report
// whether the system has redirection at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoFileToolShortcutHelpers.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"

namespace nimbrel {

//! WIN32_FIND_DATA of the program: attributes, the three times, 64-bit size and name.
using TWin32FindData = platform::FindData;

// --- special folders ---

//! The path of a shell special folder (CSIDL number), without a trailing backslash; empty when
//! the shell has no such folder.
std::string GetSpecialFolderPath(int folder);
//! The Fonts folder (CSIDL 20), without a trailing backslash.
std::string GetFontsFolder();
//! The common application-data folder with a backslash, then "talvo\" (computed anew, not
//! created); "talvo\" alone when the machine has no such folder.
std::string GetCommonDataFolder();
//! CommonDataFolder + "TempResources\" when that folder exists, else empty (never created).
std::string GetTempResourcesFolder();
//! The Program Files folder with a backslash + "talvo\common\Lib\"; empty when Program Files is
//! unknown (no assertion is raised then).
std::string GetCommonLibPath();
//! The user's temporary folder (GetTempPath, with a trailing backslash).
std::string GetTempFolder();
//! Appends the user's temporary folder and, for an administrator, "%SystemRoot%\TEMP" expanded.
void AddTempFolders(std::vector<std::string>& list);
//! The Windows folder with a backslash ("C:\Windows\"); fallbacks "c:\windows\", "c:\winnt\",
//! "c:\".
std::string GetWindowsFolder();
//! The System folder with a backslash ("C:\Windows\system32\"); fallbacks "c:\windows\system\",
//! "c:\windows\system32\", "c:\winnt\system32\", "c:\winnt\system\", "c:\".
std::string GetSystemFolder();
//! On Vista or later 64-bit Windows GetWindowsFolder() + "Sysnative\", else GetSystemFolder().
std::string GetNativeSystemFolder();
//! On 64-bit Windows GetWindowsFolder() + "SysWOW64\", else GetSystemFolder().
std::string GetWow64SystemFolder();

// --- file facts ---

//! True when a directory entry matches path (which may hold wildcards in its last component);
//! data receives the first match.
bool FindFileData(std::string_view path, TWin32FindData& data);
//! A FILETIME (UTC) as a local FILETIME (the machine's time-zone bias taken off); nullopt when
//! the local time falls outside what a FILETIME holds (FileTimeToLocalFileTime's failure).
std::optional<platform::FileTime> FileTimeToLocalFileTime(platform::FileTime fileTime);
//! The same with the machine's time-zone bias (LocalTimeBiasMinutes) read once by the caller.
std::optional<platform::FileTime> FileTimeToLocalFileTime(platform::FileTime fileTime,
                                                          int64_t biasMinutes);
//! A FILETIME (UTC) as a local date-time with the two-second grain of DOS times; 0 when a
//! conversion fails (times before 1980 or after 2107).
TDateTime FileTimeToLocalDateTime(platform::FileTime fileTime);
//! The same with the machine's time-zone bias (LocalTimeBiasMinutes) read once by the caller,
//! for loops over many files.
TDateTime FileTimeToLocalDateTime(platform::FileTime fileTime, int64_t biasMinutes);
//! The machine's time-zone bias in minutes (UTC = local time + bias).
int64_t LocalTimeBiasMinutes();
//! The creation time (local, as above) and the size of path; both 0 when it does not exist.
//! True when the path exists.
bool GetFileCreationTimeAndSize(std::string_view path, TDateTime& time, uint64_t& size);
//! The 64-bit size from the find record; 0 when the file does not exist.
uint64_t GetFileSize64(std::string_view path);
uint64_t GetFileSize64ByFind(std::string_view path);
//! True when the path's attributes can be read and include the directory attribute.
bool IsDirectory(std::string_view path);
//! True when the folder holds no entry other than "." and ".."; a folder that cannot be listed
//! counts as empty.
bool IsFolderEmpty(std::string_view folder);
//! The shell's type name of a file ("File folder" for a folder); when the shell knows nothing
//! and useFallback is true, the upper-cased extension without its dot + " File".
std::string GetFileTypeName(std::string_view path, bool useFallback);
//! Where type names come from: the registry layer installs a source that reads the file class
//! of an extension (".txt" -> "txtfile" -> "Text Document"); empty answer = unknown.
using FileTypeNameSource = std::function<std::string(const std::string& extension)>;
void SetFileTypeNameSource(FileTypeNameSource source);
//! True when path names an existing file (not a folder); on 64-bit Windows retried with every
//! "System32" replaced by "sysnative".
bool FileExistsWithSysnative(std::string_view path);
//! Deletes the file; on failure on 64-bit Windows retried with "System32" -> "sysnative".
bool DeleteFileWithSysnative(std::string_view path);
//! Like FindFileData without the record; noRedirect switches redirection off around the test.
bool PathExistsNoRedirect(std::string_view path, bool noRedirect);
//! True when the size of the drive (a letter) can be read.
bool IsDriveReady(char driveLetter);
//! The file's version text (TtalvoFileToolVersionHelpers::GetFileVersionStr).
std::string GetFileVersionText(std::string_view fileName);
//! A shortcut's properties (TtalvoFileToolShortcutHelpers::GetShortcutInformation).
bool GetShortcutInfo(std::string_view linkFileName, TShellLinkInfo& info);
//! Renames a file or folder (TtalvoFileToolFileRenameHelpers::talvoRenameFileW).
bool RenameFileOrFolder(std::string_view oldName, std::string_view newName);

// --- redirection ---

//! Switches the file-system redirection off; false when the system has none (32-bit Windows).
bool DisableWow64Redirection(void*& oldValue);
//! Restores it; false when the system has none.
bool RevertWow64Redirection(void* oldValue);

// --- environment strings ---

//! %VAR% expansion for the machine's user; on failure the text comes back unchanged.
std::string ExpandEnvironmentVars(std::string_view text);
//! The same, limited to 32,767 characters like a fixed buffer of 32,768; a longer expansion
//! fails and returns the text unchanged.
std::string ExpandEnvironmentVarsLong(std::string_view text);
//! Replaces a leading folder by its variable ("%APPDATA%\x"); unchanged when none fits.
std::string UnExpandEnvironmentVars(std::string_view path);

// --- paths ---

//! Adds a backslash when the last character is not one (also to an empty text).
std::string IncludeTrailingBackslashW(std::string_view path);

//! Width in pixels of a text as drawn with some font (a canvas's TextWidth).
using TextWidthFn = std::function<int(std::string_view text)>;
//! The fixed measure used when no canvas is at hand: 7 pixels for every character, the average
//! character width of the 8-point UI font at 96 dpi.
int AverageCharTextWidth(std::string_view text);
//! Shortens a path with "..." so that it fits width pixels under measure: the folder part is cut
//! back first ("C:\Program Fi...\file.txt"), then the file name ("...\fil..."); the path is first
//! cut to 259 characters. A path that fits comes back unchanged; a width of 8 or less gives " ".
std::string CompactPathToWidth(const TextWidthFn& measure, int width, std::string_view path);

// --- drives ---

//! Appends the letter of every logical drive, A to Z, to letters and sets count; false (nothing
//! appended) when there are none.
bool GetLogicalDriveLetters(std::string& letters, int& count);
//! Clears list when clearFirst, then adds "X:\" for each drive A to Z whose type is in types.
//! A missing list is a programming error (raises EAssertionFailed "Assertion failure").
void GetDrivesOfTypes(std::vector<std::string>* list, const std::set<platform::DriveType>& types,
                      bool clearFirst);

// --- processes and shell operations (talvoFileTools_process.cpp) ---
// Programs are started through the command runner of platform/process.h: the program's own
// executables run for real, Windows commands are emulated, every command line is logged.

//! A started process (the role of a process handle); closing it does not end the process.
using TProcessHandle = std::unique_ptr<platform::Process>;

//! Starts a process (applicationName may be empty) and returns without waiting; a failure is not
//! reported.
void StartProcess(std::string_view applicationName, std::string_view commandLine,
                  uint32_t showMode);
//! Starts a process and waits without time limit; its exit code, or -1 when it could not be
//! started. A non-empty outputFile (created anew, its folder made when missing) receives the
//! child's standard output and standard error; when it cannot be created the output is not
//! redirected.
int RunProcessAndWait(std::string_view applicationName, std::string_view commandLine,
                      uint32_t showMode, std::string_view outputFile);
//! Waits for the process while the main loop's messages keep flowing (on the main thread), then
//! returns its exit code and closes the handle; -1 for no process.
int WaitForProcessWithMessages(TProcessHandle process);
//! Splits a command line into its program and its parameters: a quoted program runs to its
//! closing quote; an unquoted program path is grown blank by blank until it names an existing
//! file (FileExistsWithSysnative); a path that never does makes program the whole line. A line
//! of more than one character that ends with a backslash is a folder: program is the whole line.
void SplitCommandLine(std::string_view commandLine, std::string& program, std::string& parameters);
//! Replaces the program path of a command line by its short (8.3) form, joined to the
//! parameters with one blank; unchanged when the short form cannot be had.
void GetShortCommandLine(std::string& commandLine);
//! GetShortPathName: the 8.3 form of an existing path. The machine's folders keep no short
//! names, so they are made as Windows makes them (first six characters, "~N", first three of the
//! extension; N counts the folder's names that share the alias, in name order); a component that
//! is already a valid 8.3 name is kept. Empty when the path does not exist.
std::string GetShortPathNameOf(std::string_view path);
//! A shell move without confirmations, with undo and folder creation allowed: source (a file,
//! a folder, or a wildcard pattern of files) goes to destination (a folder it goes into, or with
//! multipleDestinations the target's own path). True when everything moved.
bool ShellMoveFile(std::string_view source, std::string_view destination,
                   std::string_view progressTitle, bool multipleDestinations);
//! Opens Explorer on a folder, or on the folder of a file with the file selected.
void OpenFolderInExplorer(std::string_view path);
//! Opens a file in Notepad.
void OpenInNotepad(std::string_view fileName);
//! Opens the shell's properties dialog of a file; true when the shell accepted the request.
bool ShowFileProperties(std::string_view path, platform::TargetId ownerWindow = 0);
// --- end of processes and shell operations ---

}  // namespace nimbrel
