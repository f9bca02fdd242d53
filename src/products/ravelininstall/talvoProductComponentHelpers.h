// What is installed: the registry keys of the maker's products (Installed Products, application,
// uninstall and installer keys) looked up by product GUID, and the two family tests the
// uninstall and the stand-alone removal ask before they touch the maker's shared folders and
// keys. Every key is in HKEY_LOCAL_MACHINE, in the default (32-bit) view.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

//! Removes every "{" and "}".
std::string StripBraces(std::string_view guid);
//! Adds "{" in front and "}" at the end when missing; an empty text stays empty.
std::string EnsureBraces(std::string_view guid);

class TtalvoProductsHelper {
 public:
  TtalvoProductsHelper() = delete;
  //! "software\talvo\installer\<GUID without braces>".
  static std::string GetProdInstallerKeyName(std::string_view guid);
  //! "software\talvo\Installed Products\{GUID}".
  static std::string GetProdInstalledProdsKeyName(std::string_view guid);
  //! The Installed Products key + "\Components".
  static std::string GetProdInstalledProdComponentsKeyName(std::string_view guid);
  //! "software\talvo\webupdate\{GUID}".
  static std::string GetProdWebUpdateKeyName(std::string_view guid);
  //! "...\CurrentVersion\Uninstall\{GUID}", with "_is1" when withIs1.
  static std::string GetProdUninstallKeyName(std::string_view guid, bool withIs1);
  //! The product's Installed Products key exists.
  static bool GetIsProductInstalled(std::string_view guid);
  //! "AppKey" of the Installed Products key; empty when missing.
  static std::string GetProdAppRegKey(std::string_view guid);
  //! "AppPath" of the product's application key; empty when missing.
  static std::string GetProdAppPath(std::string_view guid);
  //! The folder of "AppPath" with a trailing backslash when it exists; else empty.
  static std::string GetProdAppFolder(std::string_view guid);
  //! "Version" of the application key, "0.0.0.0" when missing.
  static std::string GetProdVersion(std::string_view guid);
  //! The text of a version before its first dot; the previous major version is one less when
  //! it is above 1.
  static std::string GetProdMajorVersion(std::string_view version);
  static std::string GetProdPrevMajorVersion(std::string_view version);
  //! One of the suite GUIDs (braces ignored, case ignored).
  static bool GetProductIsSuiteProduct(std::string_view guid);
};

//! One of the seven family products is installed (each try logged).
bool IsCVNInstalled();
//! A family product or one of the three further maker products is installed. The installer
//! product itself and the stand-alone checkup product do not count.
bool IsOtherTalvoProductInstalled();

}  // namespace nimbrel
