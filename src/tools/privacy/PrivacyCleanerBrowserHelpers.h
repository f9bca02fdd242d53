// Which browsers and whether Outlook the machine has, whether they run, and where their profiles
// and caches are: free functions that read the registry, the user's well-known folders, Firefox's
// profiles.ini and the process list afresh at every call. A missing browser gives empty texts and
// false; nothing here raises.
//
// Registry views: "the 32-bit view" adds no 64-bit flag (Wow6432Node on 64-bit Windows), "the
// native view" adds it on 64-bit Windows. Firefox's keys are read in both, native first, since a
// 32-bit Firefox on 64-bit Windows keeps them under Wow6432Node.
//
// A program runs when machine.json lists a process of it: looked up by full path when the name
// holds a backslash, else by file name (any case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

//! The folders named by the profile sections of a profiles.ini text: every section whose name
//! starts with "profile" (any case), in file order, with a non-empty "Path": "/" becomes "\", a
//! backslash is added, and a path with "IsRelative" set gets base in front (base ends with a
//! backslash). A path with a ".." component is left out (it would lead out of the profile
//! folders). The text is UTF-8, or the ANSI code page when it is not.
std::vector<std::string> ParseFirefoxProfilesIni(std::string_view text, const std::string& base,
                                                 uint32_t codePage = 1252);

//! Roaming app data + "Mozilla\Firefox\profiles.ini".
std::string GetFirefoxProfilesIniPath();
//! The profile folders of profiles.ini, relative ones below its folder; false (and an empty
//! list) when there is none; false for a null list.
bool GetFirefoxProfileFolders(std::vector<std::string>* list);
//! The same, relative ones below local app data + "Mozilla\Firefox\" (where a profile's cache is).
bool GetFirefoxLocalProfileFolders(std::vector<std::string>* list);
//! "CurrentVersion" of HKLM "SOFTWARE\Mozilla\Mozilla Firefox", the part before a "(" (a blank
//! before it stays); empty when missing.
std::string GetFirefoxVersion();
//! The number before the first "." of the version is 3 or more.
bool IsFirefox3OrLater();
//! "PathToExe" of "SOFTWARE\Mozilla\Mozilla Firefox\<CurrentVersion>\Main" (the version text as
//! it stands), read in the view that holds the version; empty when missing or blank.
std::string GetFirefoxExePath();
//! GetFirefoxExePath names an existing file whose program runs.
bool IsFirefoxRunning();

//! Google Update's client key of Chrome in HKCU (32-bit view), else HKLM (32-bit, then native).
bool IsChromeInstalled();
//! The default value of HKLM "...\App Paths\chrome.exe" (native view); empty when missing.
std::string GetChromeExePath();
//! That program runs; when it names no existing file, whether a "Chrome.exe" runs.
bool IsChromeRunning();
//! Local app data + "Google\Chrome\User Data\Default\".
std::string GetChromeDefaultProfileFolder();
std::string GetChromeCacheFolder();

//! HKLM "SOFTWARE\Apple Computer, Inc.\Safari" opens (32-bit view) and has "BrowserExe".
bool IsSafariInstalled();

//! The machine runs Windows 10.
bool IsWindows10();
bool IsEdgeRunning();
bool IsOperaRunning();

//! The first "Software\Microsoft\Office\<version>\Outlook\Security" key of HKCU, in the order
//! the registry lists the versions.
bool FindOutlookSecurityKey(std::string& key);
bool IsOutlookInstalled();
//! The temporary internet files folder + "Content.Outlook\".
std::string GetOutlookStandardTempFolder();
//! path is the standard folder (any case; both empty counts).
bool IsStandardOutlookTempFolder(const std::string& path);
//! The folder that holds a folder given with a trailing backslash (with its own backslash);
//! any other path unchanged.
std::string GetParentFolder(const std::string& path);
//! The standard folder when Outlook's "OutlookSecureTempFolder" names an existing folder that is
//! the standard folder or lies right in it; empty otherwise, so that a folder pointed elsewhere
//! is never handed to a cleaner.
std::string GetOutlookSecureTempFolder();

//! Whether machine.json lists a process of program (a full path or a file name).
bool IsProgramRunning(std::string_view program);

}  // namespace nimbrel
