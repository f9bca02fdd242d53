/*
 * Reads and writes the product's registry records: installation keys, flags, brand ids, repair
 * date and repair counter. Most values live under the application key, whose path is itself looked
 * up in the "AppKey" value of the installed-products key, so that value steers nearly every other
 * method. Brand ids sit in the "id" subkey, one value per brand type, and a fixed precedence among
 * them yields the effective brand. The repair counter stands apart, under HKEY_CLASSES_ROOT.
 */
#include "helpers/talvoNBLRegistryHelper.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>

#include "helpers/talvoFileToolVersionHelpers.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

constexpr bool kView64 = false;  // always the default (32-bit) view
constexpr const char* kFormerKey64 = "software\\talvo";
constexpr const char* kFormerKey32 = "software\\Wow6432Node\\talvo\\";

// Indexed by the numeric value of TtalvoNBLRegHelperBrandType, so the order must follow that enum.
// The texts are also the registry value names under the id key; renaming one would leave ids
// already stored under the old name unread.
const char* const kBrandNames[] = {"None",  "Binary",   "ScanOnly", "Full",       "iScanOnly",
                                   "iFull", "Licensed", "Current",  "Overridden", "YKB"};

// Looks the path up anew on each call, so a changed "AppKey" value takes effect with the next
// access.
std::string appKey() {
  std::string key;
  TtalvoNBLRegistryHelper::GetNBLAppKey(key);
  return key;
}

std::string idKey() { return appKey() + "\\id"; }

// An empty text stands for a brand that is not set; the callers below treat a missing value and a
// stored empty one alike.
std::string brand(TtalvoNBLRegHelperBrandType type) {
  std::string id;
  TtalvoNBLRegistryHelper::GetNBLBrandIDFromReg(type, id);
  return id;
}

// Compared without regard to case under the user's locale.
bool sameBrand(std::string_view a, std::string_view b) { return platform::iequals(a, b); }

}  // namespace

const char* NBLBrandValueName(TtalvoNBLRegHelperBrandType type) {
  auto i = static_cast<size_t>(type);
  // A type beyond the table falls back to "None" instead of reading past its end.
  return i < std::size(kBrandNames) ? kBrandNames[i] : "None";
}

// Accepts "True" and "False" in any case, or a text that is a number from first to last character:
// "0" is false, "1", "-1" and "0.5" are true. Everything else throws ENBLConvertError.
bool NBLStrToBool(std::string_view text) {
  std::string_view t = text;
  if (platform::iequals(t, "True")) return true;
  if (platform::iequals(t, "False")) return false;
  std::string s(t);
  size_t used = 0;
  try {
    double v = std::stod(s, &used);
    // std::stod stops at the first character it cannot use and skips leading blanks, so both are
    // checked here: "1x" fails on the length and " 1" on the blank.
    if (used == s.size() && !s.empty() && !std::isspace(static_cast<unsigned char>(s[0])))
      return v != 0.0;
  } catch (const std::exception&) {
  }
  // Reached when std::stod threw, for no number or one out of range, and also when it read only
  // part of the text.
  throw ENBLConvertError("'" + s + "' is not a valid boolean value");
}

// ---- Keys ----------------------------------------------------------------------------------

void TtalvoNBLRegistryHelper::GetNBLInstalledProdsKey(std::string& key) {
  key = std::string(InstalledProductsParentKey) + "\\" + ProductGUID;
}

// An existing key is left as it is and counts as success; otherwise the result is that of the
// creation.
bool TtalvoNBLRegistryHelper::CreateNBLInstalledProdsKey() {
  std::string key;
  GetNBLInstalledProdsKey(key);
  if (RegistryKeyExists(HKEY_LOCAL_MACHINE, key, kView64)) return true;
  return RegCreateKeyPath(HKEY_LOCAL_MACHINE, InstalledProductsParentKey, ProductGUID, kView64);
}

// This value decides where appKey() points, so it has to be written before the values that belong
// under the application key.
void TtalvoNBLRegistryHelper::WriteNBLInstalledProdsRegAppKeyVal(std::string_view value) {
  std::string key;
  GetNBLInstalledProdsKey(key);
  WriteRegistryString(key, "AppKey", value, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::WriteNBLInstalledProdsRegAppVerVal(std::string_view value) {
  std::string key;
  GetNBLInstalledProdsKey(key);
  WriteRegistryString(key, "Version", value, kView64, HKEY_LOCAL_MACHINE);
}

// The "AppKey" value goes with this key, after which appKey() works with DefaultAppKey. If another
// path was stored, RemoveNBLAppKey has to run first to reach it.
void TtalvoNBLRegistryHelper::RemoveNBLInstalledProdsKey() {
  std::string key;
  GetNBLInstalledProdsKey(key);
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", key);
}

void TtalvoNBLRegistryHelper::GetNBLAppKey(std::string& key) {
  std::string prods;
  GetNBLInstalledProdsKey(prods);
  // DefaultAppKey is the default for a missing value, so the methods below have a path to work
  // with before anything was registered.
  ReadRegistryString(prods, "AppKey", HKEY_LOCAL_MACHINE, key, kView64, DefaultAppKey);
}

bool TtalvoNBLRegistryHelper::CreateNBLAppKey() {
  if (RegistryKeyExists(HKEY_LOCAL_MACHINE, appKey(), kView64)) return true;
  return RegCreateKeyPath(HKEY_LOCAL_MACHINE, AppKeyParent, AppKeyName, kView64);
}

void TtalvoNBLRegistryHelper::WriteNBLAppKeyRegAppPathVal(std::string_view value) {
  WriteRegistryString(appKey(), "AppPath", value, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::WriteNBLAppKeyRegAppVerVal(std::string_view value) {
  WriteRegistryString(appKey(), "Version", value, kView64, HKEY_LOCAL_MACHINE);
}

// Takes the whole tree: flags, version, path and the brand ids in the "id" subkey.
void TtalvoNBLRegistryHelper::RemoveNBLAppKey() {
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", appKey());
}

void TtalvoNBLRegistryHelper::GetNBLUninstallerKey(std::string& key) {
  // CreateNBLUninstallerKey passes parent and last component separately, so it has to build the
  // same "_is1" name as this line.
  key = std::string(UninstallParentKey) + "\\" + ProductGUID + "_is1";
}

bool TtalvoNBLRegistryHelper::CreateNBLUninstallerKey() {
  std::string key;
  GetNBLUninstallerKey(key);
  if (RegistryKeyExists(HKEY_LOCAL_MACHINE, key, kView64)) return true;
  return RegCreateKeyPath(HKEY_LOCAL_MACHINE, UninstallParentKey, std::string(ProductGUID) + "_is1",
                          kView64);
}

void TtalvoNBLRegistryHelper::WriteUninstallerKeyRegCommentsVal(std::string_view value) {
  std::string key;
  GetNBLUninstallerKey(key);
  WriteRegistryString(key, "Comments", value, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::WriteUninstallerKeyRegContactURLVal(std::string_view value) {
  std::string key;
  GetNBLUninstallerKey(key);
  WriteRegistryString(key, "Contact", value, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::WriteUninstallerKeyRegURLInfoAboutVal(std::string_view value) {
  std::string key;
  GetNBLUninstallerKey(key);
  WriteRegistryString(key, "URLInfoAbout", value, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::RemoveNBLUninstallerKey() {
  std::string key;
  GetNBLUninstallerKey(key);
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", key);
}

// ---- Flags and values ------------------------------------------------------------------------

void TtalvoNBLRegistryHelper::WriteSentInstallReportFlag() {
  // Only the presence of "sirpt" matters, not its content: CanSendInstallReport tests for
  // existence. A stored false would still block the report, so resetting means deleting the value.
  WriteRegistryBool(appKey(), "sirpt", true, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::ClearSentInstallReportFlag() {
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, appKey(), "sirpt", kView64);
}

bool TtalvoNBLRegistryHelper::CanSendInstallReport() {
  return !RegistryValueExists(HKEY_LOCAL_MACHINE, appKey(), "sirpt", kView64);
}

void TtalvoNBLRegistryHelper::WriteInstallTypeFlag(int32_t value) {
  WriteRegistryInteger(appKey(), "sitype", value, kView64, HKEY_LOCAL_MACHINE);
}

int32_t TtalvoNBLRegistryHelper::GetInstallTypeFlag() {
  // Without a stored value the install type is 1, so clearing the flag is the same as setting it
  // to 1.
  return ReadRegistryInteger(appKey(), "sitype", HKEY_LOCAL_MACHINE, kView64, 1);
}

void TtalvoNBLRegistryHelper::ClearInstallTypeFlag() {
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, appKey(), "sitype", kView64);
}

void TtalvoNBLRegistryHelper::WriteShowUninstallSurveyFlag(bool value) {
  WriteRegistryBool(appKey(), "suis", value, kView64, HKEY_LOCAL_MACHINE);
}

bool TtalvoNBLRegistryHelper::ReadShowUninstallSurveyFlag() {
  // A missing value reads as false, so for this reader clearing the flag equals writing false.
  return ReadRegistryBool(appKey(), "suis", HKEY_LOCAL_MACHINE, kView64, false);
}

void TtalvoNBLRegistryHelper::ClearShowUninstallSurveyFlag() {
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, appKey(), "suis", kView64);
}

void TtalvoNBLRegistryHelper::WriteUninstallSuveyPageID(std::string_view value) {
  WriteRegistryString(appKey(), "uispid", value, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::ReadUninstallSurveyPageID(std::string& value) {
  ReadRegistryString(appKey(), "uispid", HKEY_LOCAL_MACHINE, value, kView64, "");
}

void TtalvoNBLRegistryHelper::ClearUninstallSurveyPageID() {
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, appKey(), "uispid", kView64);
}

// The acceptance is kept as text. A missing value counts as not accepted, while a text that
// NBLStrToBool cannot read makes this method throw.
bool TtalvoNBLRegistryHelper::GetEULAAccepted() {
  std::string text;
  ReadRegistryString(appKey(), "License", HKEY_LOCAL_MACHINE, text, kView64, "False");
  return NBLStrToBool(text);
}

void TtalvoNBLRegistryHelper::SetEULAAccepted(bool value) {
  WriteRegistryString(appKey(), "License", value ? "True" : "False", kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::GetNBLVersionFromReg(std::string& version) {
  ReadRegistryString(appKey(), "Version", HKEY_LOCAL_MACHINE, version, kView64, "0.0.0.0");
}

void TtalvoNBLRegistryHelper::GetNBLAppPathFromReg(std::string& path) {
  ReadRegistryString(appKey(), "AppPath", HKEY_LOCAL_MACHINE, path, kView64, "");
}

void TtalvoNBLRegistryHelper::WriteNBLAppKeyRegUpdThrottleIDVal() {
  std::string key = appKey();
  // The number is drawn once and then kept, so an installation stays in the same group; a new draw
  // needs the value deleted first.
  if (RegistryValueExists(HKEY_LOCAL_MACHINE, key, "wugroupid", kView64)) return;
  // The generator takes a 32-bit seed, hence the mask on the clock count. The draw covers 0 to
  // 999, both ends included.
  std::mt19937 random(static_cast<uint32_t>(
      std::chrono::system_clock::now().time_since_epoch().count() & 0xFFFFFFFF));
  std::uniform_int_distribution<int32_t> draw(0, 999);
  WriteRegistryInteger(key, "wugroupid", draw(random), kView64, HKEY_LOCAL_MACHINE);
}

int32_t TtalvoNBLRegistryHelper::GetNBLUpdateThrottleIDFromReg() {
  // Draws a number first if there is none yet, so even the first read returns a stored one. A
  // result of 0 may be a drawn number or the default.
  WriteNBLAppKeyRegUpdThrottleIDVal();
  return ReadRegistryInteger(appKey(), "wugroupid", HKEY_LOCAL_MACHINE, kView64, 0);
}

bool TtalvoNBLRegistryHelper::IsBrandIDInReg() {
  return RegistryValueExists(HKEY_LOCAL_MACHINE, appKey(), "Brand", kView64);
}

TDateTime TtalvoNBLRegistryHelper::GetLastRepairDate(TDateTime defaultValue) {
  // A date still under the former key has to be carried over first, or the read below would miss
  // it and return defaultValue.
  ConvertLastRepairKey();
  return ReadRegistryDateTime(appKey(), "last_repair", HKEY_LOCAL_MACHINE, kView64, defaultValue);
}

void TtalvoNBLRegistryHelper::WriteLastRepairDate(TDateTime value) {
  WriteRegistryDateTime(appKey(), "last_repair", HKEY_LOCAL_MACHINE, kView64, value);
}

// ---- Brand IDs -------------------------------------------------------------------------------

void TtalvoNBLRegistryHelper::GetNBLBrandIDFromReg(TtalvoNBLRegHelperBrandType brandType,
                                                   std::string& brandID) {
  ReadRegistryString(idKey(), NBLBrandValueName(brandType), HKEY_LOCAL_MACHINE, brandID, kView64,
                     "");
}

void TtalvoNBLRegistryHelper::WriteNBLAppKeyRegBrandIDVal(std::string_view brandID,
                                                          TtalvoNBLRegHelperBrandType brandType) {
  WriteRegistryString(idKey(), NBLBrandValueName(brandType), brandID, kView64, HKEY_LOCAL_MACHINE);
}

void TtalvoNBLRegistryHelper::GetNBLBrandIDFromReg(TtalvoNBLModelType modelType,
                                                   std::string_view defaultBrand,
                                                   std::string& brandID) {
  using B = TtalvoNBLRegHelperBrandType;
  // The default stands unless a stored id that is not empty replaces it.
  brandID = std::string(defaultBrand);
  // Licensed outranks Overridden, and both outrank the ids of the model, whatever modelType is.
  if (std::string id = brand(B::nblhbtLicensed); !id.empty()) {
    brandID = id;
    return;
  }
  if (std::string id = brand(B::nblhbtOverridden); !id.empty()) {
    brandID = id;
    return;
  }
  switch (modelType) {
    case TtalvoNBLModelType::nblmtFull:
      if (std::string id = brand(B::nblhbtFull); !id.empty()) brandID = id;
      break;
    case TtalvoNBLModelType::nblmtIScanOnly:
      if (std::string id = brand(B::nblhbtScanOnly); !id.empty()) brandID = id;
      break;
    case TtalvoNBLModelType::nblmtIFull:
      // A Full id wins over an iFull id: with Full "A" and iFull "B" the result is "A"; with only
      // iFull stored it is "B".
      if (std::string id = brand(B::nblhbtFull); !id.empty())
        brandID = id;
      else if (std::string id2 = brand(B::nblhbtiFull); !id2.empty())
        brandID = id2;
      break;
    // The remaining models, nblmtScanOnly among them, have no id of their own here and keep the
    // default.
    default:
      break;
  }
}

// Settles which brand is in force and returns it in brandID. A licensed or overridden id wins;
// otherwise the model decides whether an id already stored is kept or newBrand is stored under the
// model's type. Current and Binary are written in either case.
void TtalvoNBLRegistryHelper::SetNBLCurrentBrandID(std::string_view newBrand,
                                                   TtalvoNBLModelType modelType,
                                                   std::string& brandID) {
  using B = TtalvoNBLRegHelperBrandType;
  using M = TtalvoNBLModelType;
  // Read before any write, since Current is overwritten below and the old value is needed for the
  // comparison at the end.
  const std::string formerCurrent = brand(B::nblhbtCurrent);
  const std::string licensed = brand(B::nblhbtLicensed);
  const std::string overridden = brand(B::nblhbtOverridden);
  brandID = std::string(newBrand);
  // Stores newBrand, which brandID already holds, so the branches that call this leave brandID
  // alone.
  auto storeAs = [&](B type) { WriteNBLAppKeyRegBrandIDVal(newBrand, type); };
  if (!licensed.empty()) {
    brandID = licensed;
  } else if (!overridden.empty()) {
    brandID = overridden;
  } else {
    switch (modelType) {
      case M::nblmtNone:
        storeAs(B::nblhbtiFull);
        break;
      case M::nblmtScanOnly:
        storeAs(B::nblhbtScanOnly);
        break;
      case M::nblmtFull:
        // The first Full id stays: with "A" stored and "B" passed, brandID becomes "A" and Full is
        // not rewritten.
        if (std::string id = brand(B::nblhbtFull); !id.empty())
          brandID = id;
        else
          storeAs(B::nblhbtFull);
        break;
      case M::nblmtIScanOnly:
        if (std::string id = brand(B::nblhbtScanOnly); !id.empty())
          brandID = id;
        else
          storeAs(B::nblhbtiScanOnly);
        break;
      case M::nblmtIFull:
        // Full is asked before iFull, the same precedence as in GetNBLBrandIDFromReg; newBrand is
        // stored only when both are empty.
        if (std::string id = brand(B::nblhbtFull); !id.empty())
          brandID = id;
        else if (std::string id2 = brand(B::nblhbtiFull); !id2.empty())
          brandID = id2;
        else
          storeAs(B::nblhbtiFull);
        break;
      // Once stored, a non-empty override wins in later calls for every model, until a licensed id
      // appears.
      case M::nblmtIOverride:
        storeAs(B::nblhbtOverridden);
        break;
      // No id is stored for this model; newBrand reaches only Current and Binary.
      case M::nblmtYKB:
        break;
    }
  }
  // Current records the brand in force, Binary the one passed in. They differ when a stored id
  // won: with Full "A" and newBrand "B", Current is "A" and Binary "B".
  WriteNBLAppKeyRegBrandIDVal(brandID, B::nblhbtCurrent);
  WriteNBLAppKeyRegBrandIDVal(newBrand, B::nblhbtBinary);
  // The file is dropped only when the brand in force changed; a difference in case does not count.
  // On a first run Current is empty, so any non-empty brand counts as a change.
  if (!sameBrand(formerCurrent, brandID)) {
    std::string file = GetCommonDataFolder() + "NBL\\config.dll";
    if (auto path = platform::toLinuxPath(file)) {
      std::error_code ec;
      // symlink_status does not follow links, so a link with this name is not a regular file and
      // stays. Errors land in ec and are ignored: a file that cannot be removed does not stop the
      // brand change.
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, ec)))
        std::filesystem::remove(*path, ec);
    }
  }
}

// Writes the model's own id without looking at stored ones, and leaves Current and Binary alone,
// unlike SetNBLCurrentBrandID. Models without a case are ignored.
void TtalvoNBLRegistryHelper::SetNBLBrandID(TtalvoNBLModelType modelType,
                                            std::string_view brandID) {
  using B = TtalvoNBLRegHelperBrandType;
  switch (modelType) {
    case TtalvoNBLModelType::nblmtScanOnly:
      WriteNBLAppKeyRegBrandIDVal(brandID, B::nblhbtScanOnly);
      break;
    case TtalvoNBLModelType::nblmtFull:
      WriteNBLAppKeyRegBrandIDVal(brandID, B::nblhbtFull);
      break;
    case TtalvoNBLModelType::nblmtIScanOnly:
      WriteNBLAppKeyRegBrandIDVal(brandID, B::nblhbtiScanOnly);
      break;
    case TtalvoNBLModelType::nblmtIFull:
      WriteNBLAppKeyRegBrandIDVal(brandID, B::nblhbtiFull);
      break;
    default:
      break;
  }
}

bool TtalvoNBLRegistryHelper::GetNBLInstallExists(TtalvoNBLModelType modelType,
                                                  std::string_view defaultBrand) {
  std::string id;
  GetNBLBrandIDFromReg(modelType, defaultBrand, id);
  // With nothing stored the lookup returns defaultBrand itself, so equality means no install was
  // found. A stored id equal to the default, ignoring case, gives the same answer.
  return !sameBrand(id, defaultBrand);
}

// ---- Repair counter --------------------------------------------------------------------------

void TtalvoNBLRegistryHelper::CheckTDRRepairsMade() {
  // An existing key is left alone, so the count is never reset here; only a missing key is set up
  // with 0.
  if (RegistryKeyExists(HKEY_CLASSES_ROOT, RepairCounterKey, kView64)) return;
  TtalvoRegistry reg(KEY_ALL_ACCESS, kView64);
  reg.SetRootKey(HKEY_CLASSES_ROOT);
  if (reg.OpenKey(RepairCounterKey, true)) reg.WriteInteger("repaired", 0);
}

void TtalvoNBLRegistryHelper::IncrementTDRRepairsMade(int32_t delta) {
  // Makes sure the counter key exists before the count is read and written back: 3 with a delta of
  // 2 becomes 5.
  CheckTDRRepairsMade();
  int32_t count = ReadRegistryInteger(RepairCounterKey, "repaired", HKEY_CLASSES_ROOT, kView64, 0);
  WriteRegistryInteger(RepairCounterKey, "repaired", count + delta, kView64, HKEY_CLASSES_ROOT);
}

// ---- Last repair date ------------------------------------------------------------------------

void TtalvoNBLRegistryHelper::ConvertLastRepairKey() {
  const char* former = IsWindows64Bit() ? kFormerKey64 : kFormerKey32;
  // Without a former date nothing happens, so GetLastRepairDate can call this every time. Where
  // the former value stays in place, the test on the application key keeps later calls from
  // copying it again.
  if (RegistryValueExists(HKEY_LOCAL_MACHINE, former, "last_repair", kView64)) {
    // The application key's own date is newer than the former one: never overwrite it.
    if (!RegistryValueExists(HKEY_LOCAL_MACHINE, appKey(), "last_repair", kView64)) {
      // Copied before the former key is removed, since the removal takes the date with it.
      TDateTime date = ReadRegistryDateTime(former, "last_repair", HKEY_LOCAL_MACHINE, kView64, 0);
      WriteLastRepairDate(date);
    }
    // 32-bit Windows loses the former key; 64-bit Windows keeps its value where it is.
    if (!IsWindows64Bit()) RemoveLastRepairKey();
  }
}

void TtalvoNBLRegistryHelper::RemoveLastRepairKey() {
  // Repeats the caller's test so that a direct call on 64-bit Windows leaves the former key alone
  // as well.
  if (IsWindows64Bit()) return;
  if (RegistryKeyExists(HKEY_LOCAL_MACHINE, kFormerKey32, kView64))
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", kFormerKey32);
}

// ---- Flash Player ------------------------------------------------------------------------------

bool TtalvoNBLRegistryHelper::DoesInstalledFlashMatchMajorMinorVersion(
    std::string_view majorMinor) {
  std::string version;
  ReadRegistryString("SOFTWARE\\Macromedia\\FlashPlayerActiveX", "Version", HKEY_LOCAL_MACHINE,
                     version, kView64, "0.0.0.0");
  // Both sides are compared as major and minor parts only, so the rest of the installed version
  // does not count.
  std::string installed = TtalvoFileToolVersionHelpers::GetFileMajorMinorVerStrFromStrVer(version);
  // Two empty texts match, while one empty side never does.
  if (installed.empty() && majorMinor.empty()) return true;
  if (installed.empty() || majorMinor.empty()) return false;
  // Compared as text, not as numbers: "11.2" and "11.20" are different versions here.
  return platform::iequals(installed, majorMinor);
}

}  // namespace nimbrel
