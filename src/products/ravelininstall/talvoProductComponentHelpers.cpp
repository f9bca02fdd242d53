#include "products/ravelininstall/talvoProductComponentHelpers.h"

#include <charconv>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"

namespace nimbrel {

namespace {

constexpr bool kView64 = false;

std::string readString(std::string_view key, std::string_view name, std::string_view fallback) {
  std::string value;
  ReadRegistryString(key, name, HKEY_LOCAL_MACHINE, value, kView64, fallback);
  return value;
}

}  // namespace

std::string StripBraces(std::string_view guid) {
  std::string out;
  for (char c : guid)
    if (c != '{' && c != '}') out += c;
  return out;
}

std::string EnsureBraces(std::string_view guid) {
  if (guid.empty()) return {};
  std::string out(guid);
  if (out.front() != '{') out.insert(out.begin(), '{');
  if (out.back() != '}') out += '}';
  return out;
}

std::string TtalvoProductsHelper::GetProdInstallerKeyName(std::string_view guid) {
  return std::string(rvl::kMakerKey) + "\\installer\\" + StripBraces(guid);
}

std::string TtalvoProductsHelper::GetProdInstalledProdsKeyName(std::string_view guid) {
  return std::string(rvl::kInstalledProductsKey) + "\\" + EnsureBraces(guid);
}

std::string TtalvoProductsHelper::GetProdInstalledProdComponentsKeyName(std::string_view guid) {
  return GetProdInstalledProdsKeyName(guid) + "\\Components";
}

std::string TtalvoProductsHelper::GetProdWebUpdateKeyName(std::string_view guid) {
  return std::string(rvl::kMakerKey) + "\\webupdate\\" + EnsureBraces(guid);
}

std::string TtalvoProductsHelper::GetProdUninstallKeyName(std::string_view guid, bool withIs1) {
  return std::string(rvl::kUninstallParentKey) + "\\" + EnsureBraces(guid) +
         (withIs1 ? "_is1" : "");
}

bool TtalvoProductsHelper::GetIsProductInstalled(std::string_view guid) {
  return RegistryKeyExists(HKEY_LOCAL_MACHINE, GetProdInstalledProdsKeyName(guid), kView64);
}

std::string TtalvoProductsHelper::GetProdAppRegKey(std::string_view guid) {
  return readString(GetProdInstalledProdsKeyName(guid), "AppKey", "");
}

std::string TtalvoProductsHelper::GetProdAppPath(std::string_view guid) {
  const std::string key = GetProdAppRegKey(guid);
  return key.empty() ? std::string() : readString(key, "AppPath", "");
}

std::string TtalvoProductsHelper::GetProdAppFolder(std::string_view guid) {
  const std::string path = GetProdAppPath(guid);
  if (path.empty()) return {};
  const std::string folder = platform::winParentPath(path);
  if (folder.empty() || !platform::directoryExists(folder)) return {};
  return folder.ends_with('\\') ? folder : folder + "\\";
}

std::string TtalvoProductsHelper::GetProdVersion(std::string_view guid) {
  const std::string key = GetProdAppRegKey(guid);
  return key.empty() ? std::string("0.0.0.0") : readString(key, "Version", "0.0.0.0");
}

std::string TtalvoProductsHelper::GetProdMajorVersion(std::string_view version) {
  return std::string(version.substr(0, version.find('.')));
}

std::string TtalvoProductsHelper::GetProdPrevMajorVersion(std::string_view version) {
  const std::string major = GetProdMajorVersion(version);
  int number = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), number);
  if (ec != std::errc() || end != major.data() + major.size() || number <= 1) return major;
  return std::to_string(number - 1);
}

bool TtalvoProductsHelper::GetProductIsSuiteProduct(std::string_view guid) {
  const std::string bare = StripBraces(guid);
  for (const char* suite : rvl::kSuiteProductGUIDs)
    if (platform::iequals(bare, suite)) return true;
  return false;
}

bool IsCVNInstalled() {
  bool installed = false;
  for (const char* guid : rvl::kFamilyProductGUIDs) {
    InstallLog(std::string("Checking installed prods for \"{") + guid + "}\".");
    if (TtalvoProductsHelper::GetIsProductInstalled(guid)) {
      installed = true;
      break;
    }
  }
  InstallLog(std::string("IsCVNInstalled = ") + (installed ? "True" : "False") + ".");
  return installed;
}

bool IsOtherTalvoProductInstalled() {
  if (IsCVNInstalled()) return true;
  InstallLog(
      "IsOtherTalvoProductInstalled : CVN not installed, checking for other talvo products.");
  bool installed = false;
  for (const char* guid : rvl::kOtherMakerProductGUIDs) {
    if (TtalvoProductsHelper::GetIsProductInstalled(guid)) {
      installed = true;
      break;
    }
  }
  InstallLog(std::string("IsOtherTalvoProductInstalled : Result = ") +
             (installed ? "True" : "False") + ".");
  return installed;
}

}  // namespace nimbrel
