// The scan program's per-installation record in the registry: its installed-products entry, its
// application key (path, version, update throttle ID, brand IDs, install-report and install-type
// flags, uninstall survey, licence flag, last repair date), its uninstall entry, the repair
// counter under HKEY_CLASSES_ROOT, and the installed Flash Player ActiveX version.
//
// Every operation works in the default (32-bit) view and, unless it says otherwise, under
// HKEY_LOCAL_MACHINE.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace nimbrel {

//! The edition model of an installation.
enum class TtalvoNBLModelType : uint8_t {
  nblmtNone,
  nblmtScanOnly,
  nblmtFull,
  nblmtIScanOnly,
  nblmtIFull,
  nblmtIOverride,
  nblmtYKB,
};

//! The kinds of brand ID kept under the application key's "\id" subkey.
enum class TtalvoNBLRegHelperBrandType : uint8_t {
  nblhbtNone,
  nblhbtBinary,
  nblhbtScanOnly,
  nblhbtFull,
  nblhbtiScanOnly,
  nblhbtiFull,
  nblhbtLicensed,
  nblhbtCurrent,
  nblhbtOverridden,
  nblhbtYKB,
};

//! The value name of a brand type ("None", "Binary", ... "YKB").
const char* NBLBrandValueName(TtalvoNBLRegHelperBrandType type);

//! What GetEULAAccepted raises for a "License" text that is neither a Boolean word nor a number.
class ENBLConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

//! Text to Boolean as the class library converts it: "True"/"False" in any case, or a number
//! (0 is false); anything else raises ENBLConvertError "'<text>' is not a valid boolean value".
bool NBLStrToBool(std::string_view text);

class TtalvoNBLRegistryHelper {
 public:
  TtalvoNBLRegistryHelper() = delete;

  static constexpr const char* ProductGUID = "{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}";
  static constexpr const char* InstalledProductsParentKey = "software\\talvo\\Installed Products";
  static constexpr const char* DefaultAppKey = "\\Software\\talvo\\Nimbrel";
  static constexpr const char* AppKeyParent = "software\\talvo";
  static constexpr const char* AppKeyName = "Nimbrel";
  static constexpr const char* UninstallParentKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  static constexpr const char* RepairCounterKey = "4AC7B4E7-59B7-4E48-A60D-263C486FC33A";

  // Keys.
  static void GetNBLInstalledProdsKey(std::string& key);
  static bool CreateNBLInstalledProdsKey();
  static void WriteNBLInstalledProdsRegAppKeyVal(std::string_view value);
  static void WriteNBLInstalledProdsRegAppVerVal(std::string_view value);
  static void RemoveNBLInstalledProdsKey();
  static void GetNBLAppKey(std::string& key);
  static bool CreateNBLAppKey();
  static void WriteNBLAppKeyRegAppPathVal(std::string_view value);
  static void WriteNBLAppKeyRegAppVerVal(std::string_view value);
  static void RemoveNBLAppKey();
  static void GetNBLUninstallerKey(std::string& key);
  static bool CreateNBLUninstallerKey();
  static void WriteUninstallerKeyRegCommentsVal(std::string_view value);
  static void WriteUninstallerKeyRegContactURLVal(std::string_view value);
  static void WriteUninstallerKeyRegURLInfoAboutVal(std::string_view value);
  static void RemoveNBLUninstallerKey();

  // Flags and values under the application key.
  static void WriteSentInstallReportFlag();
  static void ClearSentInstallReportFlag();
  static bool CanSendInstallReport();
  static void WriteInstallTypeFlag(int32_t value);
  static int32_t GetInstallTypeFlag();
  static void ClearInstallTypeFlag();
  static void WriteShowUninstallSurveyFlag(bool value);
  static bool ReadShowUninstallSurveyFlag();
  static void ClearShowUninstallSurveyFlag();
  static void WriteUninstallSuveyPageID(std::string_view value);
  static void ReadUninstallSurveyPageID(std::string& value);
  static void ClearUninstallSurveyPageID();
  static bool GetEULAAccepted();
  static void SetEULAAccepted(bool value);
  static void GetNBLVersionFromReg(std::string& version);
  static void GetNBLAppPathFromReg(std::string& path);
  static void WriteNBLAppKeyRegUpdThrottleIDVal();
  static int32_t GetNBLUpdateThrottleIDFromReg();
  static bool IsBrandIDInReg();
  static TDateTime GetLastRepairDate(TDateTime defaultValue);
  static void WriteLastRepairDate(TDateTime value);

  // Brand IDs.
  static void GetNBLBrandIDFromReg(TtalvoNBLRegHelperBrandType brandType, std::string& brandID);
  static void WriteNBLAppKeyRegBrandIDVal(std::string_view brandID,
                                          TtalvoNBLRegHelperBrandType brandType);
  static void GetNBLBrandIDFromReg(TtalvoNBLModelType modelType, std::string_view defaultBrand,
                                   std::string& brandID);
  static void SetNBLCurrentBrandID(std::string_view newBrand, TtalvoNBLModelType modelType,
                                   std::string& brandID);
  static void SetNBLBrandID(TtalvoNBLModelType modelType, std::string_view brandID);
  static bool GetNBLInstallExists(TtalvoNBLModelType modelType, std::string_view defaultBrand);

  // Repair counter (HKEY_CLASSES_ROOT).
  static void CheckTDRRepairsMade();
  static void IncrementTDRRepairsMade(int32_t delta);

  // The last repair date's former place.
  static void ConvertLastRepairKey();
  static void RemoveLastRepairKey();

  static bool DoesInstalledFlashMatchMajorMinorVersion(std::string_view majorMinor);
};

}  // namespace nimbrel
