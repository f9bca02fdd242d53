// Where the installer puts things: the program file and folder, the uninstaller and its temporary
// copy, the data, support and temporary folders, the shortcuts, the product keys, and the
// installer's additions to the product registry helper (brand resolution, the install-exists
// test, the event-log key). Folders end with a backslash; all paths are Windows paths.
#pragma once

#include <string>
#include <string_view>

#include "products/ravelininstall/RVLDefinitions.h"

namespace nimbrel {

//! The Program Files folder as the 32-bit program reads ProgramFilesDir, with a backslash.
std::string GetBaseProgramFilesPath();
//! The installer product's "AppPath" when it names a "Nimbrel.exe"; else empty.
std::string GetRVLAppPathFromReg();
//! GetRVLAppPathFromReg when not empty; else GetInstalledRVLFolder(folder) + "Nimbrel.exe".
std::string GetInstalledRVLExePath(std::string_view folder);
//! The folder of GetRVLAppPathFromReg when it exists, else Program Files + "talvo\Nimbrel\";
//! a given folder (trimmed) that exists wins over both.
std::string GetInstalledRVLFolder(std::string_view folder);
std::string GetDefaultRVLTargetPath();
//! CommonDataFolder + "uninstrvl.exe".
std::string GetRVLUninstallerPath();
//! The common application-data folder + "talvo\NBL\".
std::string GetRVLDataFolder();
//! CommonDataFolder + "NBL\".
std::string GetRVLCommonDataFolder();
//! The system's temporary path + "Nimbrel\": where the engine library lands.
std::string GetRVLSupportFolder();
//! The program's temporary folder + "NBL\".
std::string GetRVLTempDataFolder();
//! The system's temporary path + "talvoinstall\uninstrvl.exe".
std::string GetTempRVLUninstallerPath();
std::string GetDesktopShortcutPath();
//! The common Programs menu + "Nimbrel\" / + "Nimbrel.lnk".
std::string GetStartMenuFolder();
std::string GetStartMenuShortcutPath();
std::string GetQuickLaunchShortcutPath();

//! True when key lies below "software\talvo\" (a leading backslash and case ignored).
bool IsMakerProductKey(std::string_view key);
//! True when key is a key directly below "software\talvo\": the only keys an "AppKey" may name,
//! since the uninstall removes the tree it names.
bool IsAcceptedAppKey(std::string_view key);
//! The installer product's application key ("AppKey"), "\Software\talvo\Nimbrel" when empty or
//! when it is no key directly below "software\talvo\" (logged).
std::string GetRVLAppRegKey();
std::string GetRVLInstalledProdsKey();
//! The same for the stand-alone checkup product; its "AppKey" may be empty (then empty), and one
//! that is no key directly below "software\talvo\" gives the default (logged).
std::string GetNBLInstalledProdsKey();
std::string GetNBLAppRegKey();
std::string GetNBLAppFolder();

//! The installed brand by the rules of the product registry helper: Licensed, else Overridden,
//! else by model (Full; ScanOnly; Full then iFull), else defaultBrand.
std::string GetRVLBrandIDFromReg(rvl::TtalvoRVLModelType model, std::string_view defaultBrand);
//! The brand now in force, stored: Licensed, else Overridden, else by model (None: brand, as
//! "iFull"; ScanOnly: brand, as "ScanOnly"; Full: Full or brand, as "Full"; IScanOnly: ScanOnly
//! or brand, as "iScanOnly"; IFull: Full, iFull or brand, as "iFull"; IOverride: brand, as
//! "Overridden"); the result goes to "Current" and brand to "Binary" of the "\id" subkey.
std::string SetRVLCurrentBrandID(std::string_view brand, rvl::TtalvoRVLModelType model);
//! The Users group's localized name for the language short name "mlugn" of the application key
//! (default "en"); "Users" for a name not in the language table.
std::string GetLocalizedUsersGroupName();
//! True when an installation of another brand is present.
bool GetRVLInstallExists(rvl::TtalvoRVLModelType model, std::string_view brand);
//! Deletes HKLM "...\EventLog\talvo Applications" with its subkeys when it exists.
void RemovetalvoAppEventLogKey();

}  // namespace nimbrel
