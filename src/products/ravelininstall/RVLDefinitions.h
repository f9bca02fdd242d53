// The installer's constants: the product GUIDs it knows, its model and brand types, and the names
// of the files, folders, tasks and named objects it works with.
#pragma once

#include <array>
#include <cstdint>

#include "helpers/talvoNBLRegistryHelper.h"

namespace nimbrel::rvl {

//! Everything the installer registers is registered under this product (no braces).
inline constexpr const char* kInstallerProductGUID = "918D30D3-AD9B-43A8-9EF7-463075DC93CD";
//! The stand-alone checkup product: an older way of installing the same program.
inline constexpr const char* kStandaloneProductGUID = "4AC7B4E7-59B7-4E48-A60D-263C486FC33A";
//! The seven products of the family, in the order IsCVNInstalled tries them.
inline constexpr std::array<const char*, 7> kFamilyProductGUIDs = {
    "BBD3F66B-1180-4785-B679-3F91572CD3B4", "B5A3B85C-FB8E-4A4F-A303-4084969C9095",
    "ED8F147C-7306-416E-AE7D-86DBC731622A", "D7DD0370-671D-4F58-B525-4E35B6E125C2",
    "9C67F7FB-5E42-42CF-98FD-2D42514F127B", "55FD1D5A-7AEF-4DA3-8FAF-A71B2A52FFC7",
    "FCF1C18C-CD42-498E-A45D-B1443FF2D5E9"};
//! Three further products of the maker.
inline constexpr std::array<const char*, 3> kOtherMakerProductGUIDs = {
    "882362E0-C71A-411B-B16F-46D1B66E1890", "D56C7EAB-BEE6-4D51-86CF-419FFC07FF11",
    "36ED6646-A91F-4078-8781-9F2EB056D706"};
//! The suite products.
inline constexpr std::array<const char*, 3> kSuiteProductGUIDs = {
    "BBD3F66B-1180-4785-B679-3F91572CD3B4", "9C67F7FB-5E42-42CF-98FD-2D42514F127B",
    "D7DD0370-671D-4F58-B525-4E35B6E125C2"};

//! The brand a program file carries when it has no brand resource.
inline constexpr const char* kDefaultBrandID = "9DB8570D-FAB0-445E-AA3B-40549BE876F4";

//! Edition models (the "Model" of a brand resource).
enum class TtalvoRVLModelType : uint8_t {
  rvlmtNone,
  rvlmtScanOnly,
  rvlmtFull,
  rvlmtIScanOnly,
  rvlmtIFull,
  rvlmtIOverride,
};

// Files and folders.
inline constexpr const char* kMainExeName = "Nimbrel.exe";
inline constexpr const char* kEngineLibraryName = "dunmere.dll";
inline constexpr const char* kUninstallerName = "uninstrvl.exe";
inline constexpr const char* kShortcutName = "Nimbrel.lnk";
inline constexpr const char* kTempUninstallerFolder = "talvoinstall";
//! The startup optimizer's folder of disabled entries in the temporary "Nimbrel\" folder: the
//! user's, kept by the uninstall and by the removal of the stand-alone product.
inline constexpr const char* kDisabledEntriesFolder = "Disabled Entries";
//! The startup optimizer's store of the registry entries and services the user turned off
//! (HKCU), which the uninstall keeps.
inline constexpr const char* kDisabledStartupKey =
    "software\\talvo\\Corvane\\Startup Manager\\Configuration\\Disabled";
inline constexpr const char* kDataFolderName = "NBL";

// Registry: the keys of the product registry helper, which both programs share.
inline constexpr const char* kMakerKey = TtalvoNBLRegistryHelper::AppKeyParent;
inline constexpr const char* kInstalledProductsKey =
    TtalvoNBLRegistryHelper::InstalledProductsParentKey;
inline constexpr const char* kUninstallParentKey = TtalvoNBLRegistryHelper::UninstallParentKey;
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "Nimbrel";
inline constexpr const char* kEventLogKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\talvo Applications";

// Named objects (global namespace).
inline constexpr const char* kForeignWaitObject = "Global\\4A92E072-6CDD-4C64-80BD-8ED283FB4AE1";
inline constexpr const char* kCheckupProgramSemaphore =
    "Global\\{5835D87C-99C8-49C9-B674-1610EF226C0B}";
inline constexpr const char* kInstallerSemaphore = "Global\\0E4503C0-3688-4703-9197-3105BB69B79E";
inline constexpr const char* kForeignBlockSemaphore =
    "Global\\67AD6AE2-146E-461A-8FC4-9B2EF3461405";

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitNotDeployed = 10;      //!< the main program was not written
inline constexpr int kExitAnotherInstance = 20;  //!< another installer or a foreign block
inline constexpr int kExitWindowsRefused = 30;   //!< Windows older than XP
inline constexpr int kExitHandOverFailed = 40;   //!< the temporary uninstaller did not start
inline constexpr int kExitStepFailed = 50;       //!< an install or uninstall step failed

//! The window message that starts the deployment (the first user message plus 100).
inline constexpr uint32_t WM_START_DEPLOY = 1124;

}  // namespace nimbrel::rvl
