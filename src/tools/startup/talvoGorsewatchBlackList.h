// The black list of the startup watch: blocking a startup program puts its file on the list
// under HKLM "\software\talvo\Corvane\Bastionet\Gorsewatch\Black" (one subkey per file, named
// by a new GUID, with "FileName", "Enabled", "LastAlert" and "AlertCount"). This program only
// adds entries and reads them to avoid duplicates; a fixed list of system and product files is
// never blocked.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

//! The black list's key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kGorsewatchBlackListKey =
    "\\software\\talvo\\Corvane\\Bastionet\\Gorsewatch\\Black";

//! False when the file part of the path (trimmed, lower-cased) is one of the never-block names.
bool CanBlockFile(std::string_view filePath);
//! The path of the first enabled entry of the list at keyPath (below HKLM) whose "FileName"
//! equals fileName without regard to case, in result; result stays empty when there is none.
void FindBlacklistEntry(std::string_view keyPath, std::string_view fileName, std::string& result);
//! True when the black list holds an enabled entry for the file name.
bool IsFileBlacklisted(std::string_view fileName);
//! Adds an enabled entry for the file name; false (nothing written) when the file may not be
//! blocked or is listed already.
bool AddFileToBlacklist(std::string_view fileName);
//! The program path of a shell command (ExtractProgramFromCommand); false for an empty command.
bool ExtractBlacklistProgram(std::string_view command, bool keepPath, std::string& result);

}  // namespace nimbrel
