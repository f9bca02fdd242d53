/*
 * Works out where the program, its uninstaller, its data and its shortcuts lie, which registry
 * keys belong to it, and which brand is in effect. Paths come from the product's registry entries
 * first and from shell folders or fixed names otherwise. Nothing is cached here: each call looks
 * again, so an answer can change once the registry entries are written or removed, and a sequence
 * that deletes them must fetch the paths it still needs beforehand. Application keys read from the
 * registry pass the check in belowMaker before they are handed out.
 */
#include "products/ravelininstall/talvoRVLLayout.h"

#include <optional>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoNBLRegistryHelper.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/ravelininstall/talvoProductComponentHelpers.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"

namespace nimbrel {

namespace {

// Empty text stays empty, so a folder that was not found does not turn into "\", the root of the
// current drive. Callers append names directly to the result.
std::string withBackslash(std::string text) {
  if (!text.empty() && text.back() != '\\') text += '\\';
  return text;
}

// The key without leading and trailing backslashes, the maker's part cut off; nullopt when the
// key does not lie below "software\talvo\".
std::optional<std::string_view> belowMaker(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  constexpr std::string_view kMaker = "software\\talvo\\";
  // The size test also refuses the maker's key itself: "\Software\talvo\" is trimmed to 14
  // characters, one fewer than kMaker. "\Software\talvo\Foo\" passes and yields "Foo". The result
  // is a view into the caller's text and must not outlive it.
  if (key.size() <= kMaker.size() || !platform::istartsWith(key, kMaker)) return std::nullopt;
  key.remove_prefix(kMaker.size());
  // The cast matters where char is signed: without it the bytes of non-ASCII letters would be
  // negative and count as control characters.
  for (char c : key)
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  // Refuses empty path components. front() has a character to read because the size test above
  // left at least one.
  if (key.front() == '\\' || key.find("\\\\") != std::string_view::npos) return std::nullopt;
  return key;
}

// An empty key is passed through rather than replaced, which leaves the choice to the caller:
// GetRVLAppRegKey puts the default in its place, GetNBLAppRegKey returns it empty.
std::string acceptedAppKey(std::string key, std::string_view product) {
  if (key.empty() || IsAcceptedAppKey(key)) return key;
  InstallLog("GetAppRegKey : The AppKey \"" + key + "\" of product " + std::string(product) +
             " is no key directly below software\\talvo\\; using \"" +
             TtalvoNBLRegistryHelper::DefaultAppKey + "\".");
  return TtalvoNBLRegistryHelper::DefaultAppKey;
}

std::string specialFolder(int csidl) {
  return withBackslash(platform::specialFolderPath(csidl).value_or(""));
}

}  // namespace

std::string GetBaseProgramFilesPath() {
  std::string folder;
  ReadRegistryString("\\Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
                     HKEY_LOCAL_MACHINE, folder, false, "");
  if (folder.empty())
    folder = platform::specialFolderPath(platform::csidl::ProgramFiles).value_or("");
  return withBackslash(folder);
}

std::string GetRVLAppPathFromReg() {
  std::string path = TtalvoProductsHelper::GetProdAppPath(rvl::kInstallerProductGUID);
  path = std::string(platform::trimText(path));
  // Only a path to the program itself is taken: a value naming anything else would make the
  // install write, and the uninstall wipe, a folder that is not the program's.
  if (path.empty() || !platform::iequals(platform::winFileName(path), rvl::kMainExeName)) return {};
  return path;
}

// A registered program path wins over folder here, while in GetInstalledRVLFolder an existing
// folder wins over the registered one. The two can therefore name different places when both are
// present.
std::string GetInstalledRVLExePath(std::string_view folder) {
  if (std::string path = GetRVLAppPathFromReg(); !path.empty()) return path;
  return GetInstalledRVLFolder(folder) + rvl::kMainExeName;
}

// Later steps override earlier ones: the registered program's folder if it exists on disk, else
// the default below Program Files, and finally the given folder. A given folder that is blank or
// does not exist is ignored.
std::string GetInstalledRVLFolder(std::string_view folder) {
  std::string result;
  if (std::string path = GetRVLAppPathFromReg(); !path.empty()) {
    std::string parent = withBackslash(platform::winParentPath(path));
    if (platform::directoryExists(parent)) result = parent;
  }
  if (result.empty()) result = GetBaseProgramFilesPath() + "talvo\\Nimbrel\\";
  const std::string given(platform::trimText(folder));
  if (!given.empty() && platform::directoryExists(given)) result = withBackslash(given);
  return result;
}

std::string GetDefaultRVLTargetPath() { return GetInstalledRVLFolder(""); }

std::string GetRVLUninstallerPath() { return CommonDataFolder() + rvl::kUninstallerName; }

std::string GetRVLDataFolder() {
  return specialFolder(platform::csidl::CommonAppData) + "talvo\\" + rvl::kDataFolderName + "\\";
}

std::string GetRVLCommonDataFolder() { return CommonDataFolder() + rvl::kDataFolderName + "\\"; }

std::string GetRVLSupportFolder() { return withBackslash(platform::tempPath()) + "Nimbrel\\"; }

std::string GetRVLTempDataFolder() { return ProgramTempFolder2() + rvl::kDataFolderName + "\\"; }

std::string GetTempRVLUninstallerPath() {
  return withBackslash(platform::tempPath()) + rvl::kTempUninstallerFolder + "\\" +
         rvl::kUninstallerName;
}

std::string GetDesktopShortcutPath() {
  return specialFolder(platform::csidl::DesktopDirectory) + rvl::kShortcutName;
}

std::string GetStartMenuFolder() {
  return specialFolder(platform::csidl::CommonPrograms) + "Nimbrel\\";
}

std::string GetStartMenuShortcutPath() { return GetStartMenuFolder() + rvl::kShortcutName; }

std::string GetQuickLaunchShortcutPath() {
  std::string folder =
      specialFolder(platform::csidl::AppData) + "Microsoft\\Internet Explorer\\Quick Launch\\";
  const TOSVersion os = GetOSVersion();
  // These Windows versions keep the shortcuts pinned to the taskbar in a subfolder of Quick
  // Launch; for other versions the plain Quick Launch folder is used.
  if (os == TOSVersion::osWin7 || os == TOSVersion::osWin8 || os == TOSVersion::osWin81 ||
      os == TOSVersion::osWin10)
    folder += "User Pinned\\TaskBar\\";
  return folder + rvl::kShortcutName;
}

bool IsMakerProductKey(std::string_view key) { return belowMaker(key).has_value(); }

// Exactly one component may follow the maker's part: "software\talvo\Foo" is accepted and
// "software\talvo\Foo\id" is not, although IsMakerProductKey takes both.
bool IsAcceptedAppKey(std::string_view key) {
  auto rest = belowMaker(key);
  // The maker's product registry is every product's, never one product's application key.
  return rest && rest->find('\\') == std::string_view::npos &&
         !platform::iequals(*rest, "Installed Products");
}

std::string GetRVLAppRegKey() {
  std::string key =
      acceptedAppKey(TtalvoProductsHelper::GetProdAppRegKey(rvl::kInstallerProductGUID),
                     rvl::kInstallerProductGUID);
  return key.empty() ? std::string(TtalvoNBLRegistryHelper::DefaultAppKey) : key;
}

std::string GetRVLInstalledProdsKey() {
  return TtalvoProductsHelper::GetProdInstalledProdsKeyName(rvl::kInstallerProductGUID);
}

std::string GetNBLInstalledProdsKey() {
  return TtalvoProductsHelper::GetProdInstalledProdsKeyName(rvl::kStandaloneProductGUID);
}

std::string GetNBLAppRegKey() {
  return acceptedAppKey(TtalvoProductsHelper::GetProdAppRegKey(rvl::kStandaloneProductGUID),
                        rvl::kStandaloneProductGUID);
}

std::string GetNBLAppFolder() {
  return TtalvoProductsHelper::GetProdAppFolder(rvl::kStandaloneProductGUID);
}

std::string GetRVLBrandIDFromReg(rvl::TtalvoRVLModelType model, std::string_view defaultBrand) {
  // The two programs share the application key and its "\id" brand values, and the model
  // numbers agree, so the product registry helper's rules answer for the installer too.
  std::string brand;
  TtalvoNBLRegistryHelper::GetNBLBrandIDFromReg(static_cast<TtalvoNBLModelType>(model),
                                                defaultBrand, brand);
  return brand;
}

// Settles the brand in effect, stores it as "Current" and returns it, while "Binary" keeps the
// brand passed in. "Licensed" wins over "Overridden", and both win over the model's rules. With
// brand "A", model rvlmtFull and only "Full" set to "B", the result is "B": "Full" and "Current"
// receive "B", "Binary" receives "A".
std::string SetRVLCurrentBrandID(std::string_view brand, rvl::TtalvoRVLModelType model) {
  using M = rvl::TtalvoRVLModelType;
  const std::string idKey = GetRVLAppRegKey() + "\\id";
  auto read = [&idKey](const char* name) {
    std::string value;
    ReadRegistryString(idKey, name, HKEY_LOCAL_MACHINE, value, false, "");
    return value;
  };
  // All values are read before the first write, so the choice rests on what earlier calls left
  // behind.
  const std::string licensed = read("Licensed"), overridden = read("Overridden"),
                    full = read("Full"), iFull = read("iFull"), scanOnly = read("ScanOnly");
  std::string result(brand);
  // Stays null when a licensed or overriding brand decides, so the per-model values are then left
  // untouched.
  const char* storedAs = nullptr;
  if (!licensed.empty()) {
    result = licensed;
  } else if (!overridden.empty()) {
    result = overridden;
  } else {
    switch (model) {
      case M::rvlmtNone:
        storedAs = "iFull";
        break;
      case M::rvlmtScanOnly:
        storedAs = "ScanOnly";
        break;
      case M::rvlmtFull:
        if (!full.empty()) result = full;
        storedAs = "Full";
        break;
      case M::rvlmtIScanOnly:
        if (!scanOnly.empty()) result = scanOnly;
        storedAs = "iScanOnly";
        break;
      case M::rvlmtIFull:
        if (!full.empty())
          result = full;
        else if (!iFull.empty())
          result = iFull;
        storedAs = "iFull";
        break;
      // Reached only while "Overridden" is empty. Once written, it decides later calls for every
      // model unless "Licensed" is set.
      case M::rvlmtIOverride:
        storedAs = "Overridden";
        break;
    }
    if (storedAs) WriteRegistryString(idKey, storedAs, result, false, HKEY_LOCAL_MACHINE);
  }
  WriteRegistryString(idKey, "Current", result, false, HKEY_LOCAL_MACHINE);
  WriteRegistryString(idKey, "Binary", brand, false, HKEY_LOCAL_MACHINE);
  return result;
}

std::string GetLocalizedUsersGroupName() {
  // The Users group's name in the order of the language table's short names.
  static constexpr const char* kUsersGroup[] = {
      "Users", "Utilisateurs", "Users", "Gebruikers", "Benutzer", "Usuarios", "Users", "Users",
      "Users", "Usuários",     "Users", "Usuários",   "Users",    "Users",    "Users", "Users"};
  std::string shortName;
  ReadRegistryString(GetRVLAppRegKey(), "mlugn", HKEY_LOCAL_MACHINE, shortName, false, "en");
  const auto& languages = LanguageTable();
  // The two tables are matched by position, so reordering the language table would pick the wrong
  // group name. A short name found at index 4 gives "Benutzer"; one that is not found gives
  // "Users".
  for (size_t i = 0; i < languages.size() && i < std::size(kUsersGroup); ++i)
    if (platform::iequals(languages[i].Code, shortName)) return kUsersGroup[i];
  return kUsersGroup[0];
}

// The brand passed in doubles as the lookup's default, so only a different answer counts as an
// existing installation. A stored brand equal to it, case ignored, gives false.
bool GetRVLInstallExists(rvl::TtalvoRVLModelType model, std::string_view brand) {
  return !platform::iequals(GetRVLBrandIDFromReg(model, brand), brand);
}

void RemovetalvoAppEventLogKey() {
  if (RegistryKeyExists(HKEY_LOCAL_MACHINE, rvl::kEventLogKey, false))
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", rvl::kEventLogKey);
}

}  // namespace nimbrel
