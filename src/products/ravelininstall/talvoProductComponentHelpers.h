// What is installed: the registry keys and values of the maker's products (Installed Products,
// application, uninstall and installer keys, components lists) looked up by product GUID, the
// shared components of those products by component GUID, and the two family tests the uninstall
// and the stand-alone removal ask before they touch the maker's shared folders and keys. Every
// key is in HKEY_LOCAL_MACHINE, in the default (32-bit) view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

//! Removes every "{" and "}".
std::string StripBraces(std::string_view guid);
//! Adds "{" in front and "}" at the end when missing; an empty text stays empty.
std::string EnsureBraces(std::string_view guid);

//! The text of a version before its first dot.
std::string MajorVersionOf(std::string_view version);
//! MajorVersionOf less one when that number is above 1; else MajorVersionOf itself.
std::string PrevMajorVersionOf(std::string_view version);

//! The products of the maker, by product GUID (with or without braces). Lookups of a product
//! answer their empty default when the GUID is empty or holds a backslash or a control
//! character (such a text names no key of its own), and the writes refuse it.
class TtalvoProductsHelper {
 public:
  TtalvoProductsHelper() = delete;
  //! "software\talvo\installer\<GUID without braces>".
  static std::string GetProdInstallerKeyName(std::string_view guid);
  //! "software\talvo\Installed Products\{GUID}".
  static std::string GetProdInstalledProdsKeyName(std::string_view guid);
  //! The Installed Products key + "\Components": the product's components list.
  static std::string GetProdInstalledProdComponentsKeyName(std::string_view guid);
  //! "software\talvo\webupdate\{GUID}".
  static std::string GetProdWebUpdateKeyName(std::string_view guid);
  //! "...\CurrentVersion\Uninstall\{GUID}", with "_is1" when withIs1.
  static std::string GetProdUninstallKeyName(std::string_view guid, bool withIs1);
  //! "...\CurrentVersion\Uninstall\<product name> <major version>_is1"; empty when the
  //! product has no name.
  static std::string GetProdAltUninstallKeyName(std::string_view guid);
  //! The same with the previous major version.
  static std::string GetProdAltPrevVerUninstallKeyName(std::string_view guid);
  //! The first of the uninstall key (with "_is1") and the two alternative keys that exists;
  //! else empty.
  static std::string GetActualProdUninstallKeyPath(std::string_view guid);
  //! The product's Installed Products key exists.
  static bool GetIsProductInstalled(std::string_view guid);
  //! One of the three uninstall keys exists.
  static bool GetProductHasUninstallKey(std::string_view guid);
  //! The product's components list holds a value named by the component GUID in braces.
  static bool GetProductHasComponent(std::string_view guid, std::string_view componentGuid);
  //! "AppKey" of the Installed Products key; empty when missing.
  static std::string GetProdAppRegKey(std::string_view guid);
  //! "AppPath" of the product's application key; empty when missing.
  static std::string GetProdAppPath(std::string_view guid);
  //! The folder of "AppPath" with a trailing backslash when it exists; else empty.
  static std::string GetProdAppFolder(std::string_view guid);
  //! Program Files + "talvo\" + GetProductAppName + "\"; empty when that name is empty or no
  //! single Windows name (a display name may hold "..\" or "\").
  static std::string GetProdDefaultAppFolder(std::string_view guid);
  //! The program of the "UninstallString" of the uninstall key (with "_is1"), else of the
  //! alternative key, the first of the two that exists; empty when none does.
  static std::string GetProdUninstallerPath(std::string_view guid);
  //! "Version" of the installer key, "0.0.0.0" when missing.
  static std::string GetProdInstallerVersion(std::string_view guid);
  //! "Version" of the application key, "0.0.0.0" when missing.
  static std::string GetProdVersion(std::string_view guid);
  //! MajorVersionOf / PrevMajorVersionOf the product's GetProdVersion.
  static std::string GetProdMajorVersion(std::string_view guid);
  static std::string GetProdPrevMajorVersion(std::string_view guid);
  //! "SeqNum" of the application key, "0" when missing.
  static std::string GetProdSequenceNum(std::string_view guid);
  //! The name of a product this installer knows (the installer product and the stand-alone
  //! product: "Nimbrel"); empty for any other.
  static std::string GetProductName(std::string_view guid);
  //! GetProductName; but when an uninstall key exists and its "DisplayName" is not empty, the
  //! part of it after the first "<company>' " (the "company" setting, case ignored), empty when
  //! the display name does not hold it.
  static std::string GetProductAppName(std::string_view guid);
  //! "InstallationID" of the application key when the key and the value exist; else empty.
  static std::string GetProductInstallationID(std::string_view guid);
  //! One of the suite GUIDs (braces ignored, case ignored).
  static bool GetProductIsSuiteProduct(std::string_view guid);
  //! The value names of the components list, comma-separated.
  static std::string GetProductComponentCSVList(std::string_view guid);
  //! The subkey names of "software\talvo\Installed Products" / those of them that are suite
  //! products, comma-separated (no GUID argument: they list every product).
  static std::string GetInstalledProductsCSVList();
  static std::string GetInstalledSuiteProductsCSVList();
  //! Writes an empty text value named by the component GUID in braces into the components list.
  static bool ProductAddComponent(std::string_view guid, std::string_view componentGuid);
  //! Deletes that value and, only when it was there and is gone, releases the component
  //! (TtalvoComponentsHelper::RemoveFromInstalledComponents); true when both succeed.
  static bool ProductRemoveComponent(std::string_view guid, std::string_view componentGuid);
  //! ProductRemoveComponent for every value of the components list, stopping at the first
  //! failure; true when all succeeded.
  static bool ProductRemoveComponents(std::string_view guid);
};

//! The shared components of the maker's products, by component GUID, under
//! "software\talvo\Installed Components\{GUID}": "Name", "Path", "Version" and the shared count
//! "sc" (REG_DWORD). A GUID that is empty or holds a backslash or a control character names no
//! component: lookups answer their default, writes and removals refuse it.
class TtalvoComponentsHelper {
 public:
  TtalvoComponentsHelper() = delete;
  //! "software\talvo\Installed Components\{GUID}".
  static std::string GetComponentInstalledComponentsKeyName(std::string_view guid);
  //! The component's key exists.
  static bool IsComponentInstalled(std::string_view guid);
  static std::string GetComponentName(std::string_view guid);
  static bool SetComponentName(std::string_view guid, std::string_view name);
  static std::string GetComponentPath(std::string_view guid);
  static bool SetComponentPath(std::string_view guid, std::string_view path);
  //! The folder of "Path" with a trailing backslash; empty when "Path" names no folder.
  static std::string GetComponentFolder(std::string_view guid);
  static std::string GetComponentVersion(std::string_view guid);
  static bool SetComponentVersion(std::string_view guid, std::string_view version);
  //! "sc"; 0 when missing or not a REG_DWORD, and a negative count counts as 0.
  static int32_t GetComponentSharedCount(std::string_view guid);
  //! "sc" plus one (never past the largest count) / minus one (never below 0); true when written.
  static bool IncComponentSharedCount(std::string_view guid);
  static bool DecComponentSharedcount(std::string_view guid);
  //! Writes "Name", "Version" and "Path" and, when the component was not installed before,
  //! raises "sc"; true when all of it was written.
  static bool AddToInstalledComponents(std::string_view guid, std::string_view name,
                                       std::string_view version, std::string_view path);
  //! When the component is installed: lowers "sc" and, when it is 0, deletes the component's key.
  //! True when that succeeded or the component was not installed.
  static bool RemoveFromInstalledComponents(std::string_view guid);
  //! The built-in table of the maker's ten data components: the name of a GUID (braces and case
  //! ignored) / the GUID (in braces) of a name (case ignored); empty when not in the table.
  static std::string GetDefaultComponentNameFromID(std::string_view guid);
  static std::string GetComponentIDFromName(std::string_view name);
  //! Every name of the table, each in double quotes, comma-separated.
  static std::string GetDefaultComponentNameCSVList();
};

//! One of the seven family products is installed (each try logged).
bool IsCVNInstalled();
//! A family product or one of the three further maker products is installed. The installer
//! product itself and the stand-alone checkup product do not count.
bool IsOtherTalvoProductInstalled();

}  // namespace nimbrel
