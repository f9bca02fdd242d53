/*
 * Looks up and edits what the registry records about the maker's products and their shared
 * components. A product GUID leads to an Installed Products entry, whose AppKey value names the
 * application key that holds path, version, sequence number and installation ID; the uninstall
 * keys are searched separately. A component has a key of its own with a shared count, and taking
 * it off a product's list also lowers that count and deletes the key at 0. Nothing is cached, so
 * results follow the registry as it is at the time of the call. GUID texts are checked before a
 * key is opened or written, because a bad one would address another key.
 */
#include "products/ravelininstall/talvoProductComponentHelpers.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/ravelininstall/RVLConfig.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLLayout.h"

namespace nimbrel {

namespace {

// Passed to every registry call here, so that reads, writes and deletes meet in the same view.
// Changing it for one call alone would make that call miss what the others wrote.
constexpr bool kView64 = false;
constexpr const char* kInstalledComponentsKey = "software\\talvo\\Installed Components";

// The maker's data components: "{GUID}=name".
constexpr std::array<const char*, 10> kDataComponents = {
    "{E888DE68-9B81-4D49-813C-F23BA2285271}=Registry Cleaner Definitions",
    "{4C34AE01-F522-43AD-ABAF-84244A017664}=Registry Cleaner Exclusions",
    "{88C7829A-1701-4E64-AA54-905B7CDA8EC1}=Junk File Definitions",
    "{097343A1-75FB-4D8B-8408-A7AB52F383B6}=Privacy Cleaner Definitions",
    "{21A1180F-C530-4CE7-8C35-EFEC2044603B}=Startup Optimizer Definitions",
    "{E5A42BB8-42F3-4AEC-858F-0A900637C27F}=Startup Optimizer Crowd Data",
    "{A7995586-D852-4A96-96C0-67E69031A21E}=Security Optimizer Definitions",
    "{2931F2A1-90F2-4724-BC8F-3078F2560E4D}=Security Optimizer Exclusions",
    "{BF5A7C55-1542-4CB1-A6ED-8959DB9FCA55}=Network Optimizer Profiles",
    "{9FC092F2-6901-4553-B763-4BF54E16FA63}=Disk Defrag Profiles",
};

// Cuts at the first "=", so a name may hold further ones. The row needs that "=": without it, npos
// + 1 wraps to 0 and both halves would be the whole row. The views point into the row and live as
// long as it does.
std::pair<std::string_view, std::string_view> splitRow(std::string_view row) {
  const size_t at = row.find('=');
  return {row.substr(0, at), row.substr(at + 1)};
}

std::string readString(std::string_view key, std::string_view name, std::string_view fallback) {
  std::string value;
  ReadRegistryString(key, name, HKEY_LOCAL_MACHINE, value, kView64, fallback);
  return value;
}

// The empty test matters because altUninstallKey answers an empty text for a product without a
// name, and callers hand that straight to this check.
bool keyExists(std::string_view key) {
  return !key.empty() && RegistryKeyExists(HKEY_LOCAL_MACHINE, key, kView64);
}

// A GUID that names a key of its own: not empty without its braces, no backslash (which would
// name a key below another one) and no control character.
bool namesOneKey(std::string_view guid) {
  // EnsureBraces leaves an empty GUID empty, so a key built from it would end at the parent, such
  // as "Installed Products\", and a delete would aim at the entries of all products.
  if (StripBraces(guid).empty()) return false;
  // The cast keeps bytes from 0x80 up out of the control range: where char is signed they would be
  // negative and so below 0x20.
  for (char c : guid)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The subkey or value names of a key; empty when the key is missing or its lists are damaged.
std::vector<std::string> namesOf(std::string_view key, bool values) {
  std::vector<std::string> names;
  TtalvoRegistry reg(KEY_READ, kView64);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(key)) return names;
  try {
    if (values)
      reg.GetValueNames(names);
    else
      reg.GetKeyNames(names);
  } catch (const ERegistryException&) {
    // Names read before the exception are dropped, so a caller gets the full list or none and does
    // not act on a part of it.
    names.clear();
  }
  return names;
}

std::string joinCSV(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

std::string altUninstallKey(std::string_view guid, const std::string& major) {
  const std::string name = TtalvoProductsHelper::GetProductName(guid);
  if (name.empty()) return {};
  return std::string(rvl::kUninstallParentKey) + "\\" + name + " " + major + "_is1";
}

}  // namespace

std::string StripBraces(std::string_view guid) {
  std::string out;
  for (char c : guid)
    if (c != '{' && c != '}') out += c;
  return out;
}

// Looks just at the first and last character: "AB", "{AB" and "AB}" all become "{AB}", and a text
// already in braces is unchanged.
std::string EnsureBraces(std::string_view guid) {
  if (guid.empty()) return {};
  std::string out(guid);
  if (out.front() != '{') out.insert(out.begin(), '{');
  if (out.back() != '}') out += '}';
  return out;
}

// Without a dot, find gives npos and the whole text is kept: "7.2.1" and "7" both give "7".
std::string MajorVersionOf(std::string_view version) {
  return std::string(version.substr(0, version.find('.')));
}

std::string PrevMajorVersionOf(std::string_view version) {
  const std::string major = MajorVersionOf(version);
  int number = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), number);
  // The whole text must be a number that fits an int. "10.4" gives "9", while "1.5" gives "1" and
  // "12b.0" gives "12b", unchanged.
  if (ec != std::errc() || end != major.data() + major.size() || number <= 1) return major;
  return std::to_string(number - 1);
}

using P = TtalvoProductsHelper;
using C = TtalvoComponentsHelper;

// This key takes the GUID without braces, unlike the other product keys, which take it with them.
// The key builders do not check the GUID; their callers do that before touching the registry.
std::string P::GetProdInstallerKeyName(std::string_view guid) {
  return std::string(rvl::kMakerKey) + "\\installer\\" + StripBraces(guid);
}

std::string P::GetProdInstalledProdsKeyName(std::string_view guid) {
  return std::string(rvl::kInstalledProductsKey) + "\\" + EnsureBraces(guid);
}

std::string P::GetProdInstalledProdComponentsKeyName(std::string_view guid) {
  return GetProdInstalledProdsKeyName(guid) + "\\Components";
}

std::string P::GetProdWebUpdateKeyName(std::string_view guid) {
  return std::string(rvl::kMakerKey) + "\\webupdate\\" + EnsureBraces(guid);
}

std::string P::GetProdUninstallKeyName(std::string_view guid, bool withIs1) {
  return std::string(rvl::kUninstallParentKey) + "\\" + EnsureBraces(guid) +
         (withIs1 ? "_is1" : "");
}

std::string P::GetProdAltUninstallKeyName(std::string_view guid) {
  return altUninstallKey(guid, GetProdMajorVersion(guid));
}

std::string P::GetProdAltPrevVerUninstallKeyName(std::string_view guid) {
  return altUninstallKey(guid, GetProdPrevMajorVersion(guid));
}

// The GUID key wins over the two keys built from name and version. All three names are built
// before the loop starts, so the version is read from the registry even when the first key exists.
// With a major version of 1 or less, the last two names are the same.
std::string P::GetActualProdUninstallKeyPath(std::string_view guid) {
  if (!namesOneKey(guid)) return {};
  for (const std::string& key :
       {GetProdUninstallKeyName(guid, true), GetProdAltUninstallKeyName(guid),
        GetProdAltPrevVerUninstallKeyName(guid)})
    if (keyExists(key)) return key;
  return {};
}

bool P::GetIsProductInstalled(std::string_view guid) {
  return namesOneKey(guid) && keyExists(GetProdInstalledProdsKeyName(guid));
}

bool P::GetProductHasUninstallKey(std::string_view guid) {
  return !GetActualProdUninstallKeyPath(guid).empty();
}

// The value's name carries the information and its text is not looked at. EnsureBraces makes a
// component GUID match with or without its braces.
bool P::GetProductHasComponent(std::string_view guid, std::string_view componentGuid) {
  return namesOneKey(guid) && namesOneKey(componentGuid) &&
         RegistryValueExists(HKEY_LOCAL_MACHINE, GetProdInstalledProdComponentsKeyName(guid),
                             EnsureBraces(componentGuid), kView64);
}

// The step from the Installed Products entry to the application key. Path, version, sequence
// number and installation ID depend on it, so a product without AppKey gets their defaults.
std::string P::GetProdAppRegKey(std::string_view guid) {
  if (!namesOneKey(guid)) return {};
  return readString(GetProdInstalledProdsKeyName(guid), "AppKey", "");
}

std::string P::GetProdAppPath(std::string_view guid) {
  const std::string key = GetProdAppRegKey(guid);
  return key.empty() ? std::string() : readString(key, "AppPath", "");
}

std::string P::GetProdAppFolder(std::string_view guid) {
  const std::string path = GetProdAppPath(guid);
  if (path.empty()) return {};
  const std::string folder = platform::winParentPath(path);
  // A recorded path whose folder is gone from the disk answers empty, so a caller that gets a
  // folder here knows it existed at the time of the call.
  if (folder.empty() || !platform::directoryExists(folder)) return {};
  return folder.ends_with('\\') ? folder : folder + "\\";
}

std::string P::GetProdDefaultAppFolder(std::string_view guid) {
  const std::string name = GetProductAppName(guid);
  if (!platform::isWindowsName(name)) return {};
  return GetBaseProgramFilesPath() + "talvo\\" + name + "\\";
}

std::string P::GetProdUninstallerPath(std::string_view guid) {
  if (!namesOneKey(guid)) return {};
  for (const std::string& key :
       {GetProdUninstallKeyName(guid, true), GetProdAltUninstallKeyName(guid)}) {
    // The first key that exists decides. If its UninstallString is empty, the alternative key is
    // not tried. The key of the previous major version is left out here, although
    // GetActualProdUninstallKeyPath accepts it.
    if (!keyExists(key)) continue;
    const std::string line = readString(key, "UninstallString", "");
    // UninstallString is a command line, and just its program part is returned. The split is given
    // a file test, so that it can ask the disk where the program's path ends.
    return platform::splitProgram(line, [](std::string_view p) { return platform::fileExists(p); })
        .program;
  }
  return {};
}

std::string P::GetProdInstallerVersion(std::string_view guid) {
  if (!namesOneKey(guid)) return "0.0.0.0";
  return readString(GetProdInstallerKeyName(guid), "Version", "0.0.0.0");
}

std::string P::GetProdVersion(std::string_view guid) {
  const std::string key = GetProdAppRegKey(guid);
  return key.empty() ? std::string("0.0.0.0") : readString(key, "Version", "0.0.0.0");
}

std::string P::GetProdMajorVersion(std::string_view guid) {
  return MajorVersionOf(GetProdVersion(guid));
}

std::string P::GetProdPrevMajorVersion(std::string_view guid) {
  return PrevMajorVersionOf(GetProdVersion(guid));
}

std::string P::GetProdSequenceNum(std::string_view guid) {
  const std::string key = GetProdAppRegKey(guid);
  return key.empty() ? std::string("0") : readString(key, "SeqNum", "0");
}

std::string P::GetProductName(std::string_view guid) {
  const std::string bare = StripBraces(guid);
  if (platform::iequals(bare, rvl::kInstallerProductGUID) ||
      platform::iequals(bare, rvl::kStandaloneProductGUID))
    return "Nimbrel";
  return {};
}

std::string P::GetProductAppName(std::string_view guid) {
  const std::string key = GetActualProdUninstallKeyPath(guid);
  const std::string display = key.empty() ? std::string() : readString(key, "DisplayName", "");
  // GetProductName is the fallback for a missing display name alone. A display name that is there
  // but lacks the company text gives an empty result, which GetProdDefaultAppFolder then turns
  // into no folder.
  if (display.empty()) return GetProductName(guid);
  // With company "Abc", the display name "Abc' Tool 2" gives "Tool 2". Whatever stands before the
  // match is dropped and everything after it is kept.
  const std::string company = RVLConfigValue("company") + "' ";
  const size_t at = platform::ifind(display, company);
  return at == std::string::npos ? std::string() : display.substr(at + company.size());
}

std::string P::GetProductInstallationID(std::string_view guid) {
  const std::string key = GetProdAppRegKey(guid);
  // AppKey may name an application key that has since been deleted, and an empty AppKey gives no
  // key either. keyExists covers both cases.
  return keyExists(key) ? readString(key, "InstallationID", "") : std::string();
}

bool P::GetProductIsSuiteProduct(std::string_view guid) {
  const std::string bare = StripBraces(guid);
  for (const char* suite : rvl::kSuiteProductGUIDs)
    if (platform::iequals(bare, suite)) return true;
  return false;
}

std::string P::GetProductComponentCSVList(std::string_view guid) {
  if (!namesOneKey(guid)) return {};
  return joinCSV(namesOf(GetProdInstalledProdComponentsKeyName(guid), true));
}

std::string P::GetInstalledProductsCSVList() {
  return joinCSV(namesOf(rvl::kInstalledProductsKey, false));
}

std::string P::GetInstalledSuiteProductsCSVList() {
  std::vector<std::string> suites;
  // The name is moved out of the temporary list once the suite test has read it; nothing uses the
  // list afterwards.
  for (std::string& name : namesOf(rvl::kInstalledProductsKey, false))
    if (GetProductIsSuiteProduct(name)) suites.push_back(std::move(name));
  return joinCSV(suites);
}

// Touches the product's list and not the component's shared count, which AddToInstalledComponents
// looks after. Adding the same component twice leaves one value, since the GUID is the value's
// name.
bool P::ProductAddComponent(std::string_view guid, std::string_view componentGuid) {
  if (!namesOneKey(guid) || !namesOneKey(componentGuid)) return false;
  return WriteRegistryString(GetProdInstalledProdComponentsKeyName(guid),
                             EnsureBraces(componentGuid), "", kView64, HKEY_LOCAL_MACHINE);
}

bool P::ProductRemoveComponent(std::string_view guid, std::string_view componentGuid) {
  // A product that does not hold the component releases nothing: another product's share of
  // it stays counted.
  if (!GetProductHasComponent(guid, componentGuid)) return false;
  // The list entry goes first and is looked up again to confirm it is gone. A repeated call then
  // stops at the test above and cannot lower the shared count a second time for the same product.
  if (!DeleteRegistryValue(HKEY_LOCAL_MACHINE, GetProdInstalledProdComponentsKeyName(guid),
                           EnsureBraces(componentGuid), kView64) ||
      GetProductHasComponent(guid, componentGuid))
    return false;
  return C::RemoveFromInstalledComponents(componentGuid);
}

bool P::ProductRemoveComponents(std::string_view guid) {
  if (!namesOneKey(guid)) return false;
  // The names are copied before the first delete, because removing values while they are being
  // listed would shift the ones still to come. A missing list gives no names and therefore true.
  for (const std::string& component : namesOf(GetProdInstalledProdComponentsKeyName(guid), true))
    if (!ProductRemoveComponent(guid, component)) return false;
  return true;
}

std::string C::GetComponentInstalledComponentsKeyName(std::string_view guid) {
  return std::string(kInstalledComponentsKey) + "\\" + EnsureBraces(guid);
}

bool C::IsComponentInstalled(std::string_view guid) {
  return namesOneKey(guid) && keyExists(GetComponentInstalledComponentsKeyName(guid));
}

namespace {

std::string componentValue(std::string_view guid, std::string_view name) {
  // The same check guards the writers below. With an empty GUID the value would be read from or
  // written to the parent key of all components.
  if (!namesOneKey(guid)) return {};
  return readString(C::GetComponentInstalledComponentsKeyName(guid), name, "");
}

bool setComponentValue(std::string_view guid, std::string_view name, std::string_view value) {
  return namesOneKey(guid) && WriteRegistryString(C::GetComponentInstalledComponentsKeyName(guid),
                                                  name, value, kView64, HKEY_LOCAL_MACHINE);
}

bool setSharedCount(std::string_view guid, int32_t count) {
  return namesOneKey(guid) && WriteRegistryInteger(C::GetComponentInstalledComponentsKeyName(guid),
                                                   "sc", count, kView64, HKEY_LOCAL_MACHINE);
}

}  // namespace

std::string C::GetComponentName(std::string_view guid) { return componentValue(guid, "Name"); }

bool C::SetComponentName(std::string_view guid, std::string_view name) {
  return setComponentValue(guid, "Name", name);
}

std::string C::GetComponentPath(std::string_view guid) { return componentValue(guid, "Path"); }

bool C::SetComponentPath(std::string_view guid, std::string_view path) {
  return setComponentValue(guid, "Path", path);
}

std::string C::GetComponentFolder(std::string_view guid) {
  const std::string folder = platform::winParentPath(GetComponentPath(guid));
  if (folder.empty()) return {};
  return folder.ends_with('\\') ? folder : folder + "\\";
}

std::string C::GetComponentVersion(std::string_view guid) {
  return componentValue(guid, "Version");
}

bool C::SetComponentVersion(std::string_view guid, std::string_view version) {
  return setComponentValue(guid, "Version", version);
}

int32_t C::GetComponentSharedCount(std::string_view guid) {
  if (!namesOneKey(guid)) return 0;
  const int32_t count = ReadRegistryInteger(GetComponentInstalledComponentsKeyName(guid), "sc",
                                            HKEY_LOCAL_MACHINE, kView64, 0);
  // A negative count is treated as 0, so IncComponentSharedCount continues from it with 1 and
  // RemoveFromInstalledComponents takes the component as unused.
  return count < 0 ? 0 : count;
}

bool C::IncComponentSharedCount(std::string_view guid) {
  const int32_t count = GetComponentSharedCount(guid);
  // At the largest int32 the same number is written again, because adding 1 would overflow. A
  // missing count reads as 0 and becomes 1.
  return setSharedCount(guid, count == std::numeric_limits<int32_t>::max() ? count : count + 1);
}

bool C::DecComponentSharedcount(std::string_view guid) {
  const int32_t count = GetComponentSharedCount(guid);
  return setSharedCount(guid, count == 0 ? 0 : count - 1);
}

bool C::AddToInstalledComponents(std::string_view guid, std::string_view name,
                                 std::string_view version, std::string_view path) {
  if (!namesOneKey(guid)) return false;
  // Must be asked before the writes below: they put values under the very key whose existence is
  // the test, so a new component would look like an old one.
  const bool installedBefore = IsComponentInstalled(guid);
  bool ok = SetComponentName(guid, name);
  // The write stands before "&& ok" so that it is carried out even when an earlier one failed.
  // With the operands swapped, one failure would skip the remaining values.
  ok = SetComponentVersion(guid, version) && ok;
  ok = SetComponentPath(guid, path) && ok;
  // Writing an installed component again refreshes its name, version and path without raising the
  // count.
  if (!installedBefore) ok = IncComponentSharedCount(guid) && ok;
  return ok;
}

bool C::RemoveFromInstalledComponents(std::string_view guid) {
  if (!namesOneKey(guid)) return false;
  if (!IsComponentInstalled(guid)) return true;
  if (!DecComponentSharedcount(guid)) return false;
  // The count is read back from the registry after it was lowered. From 2 it becomes 1 and the key
  // stays; from 1, or with no count at all, it is 0 and the key is deleted.
  if (GetComponentSharedCount(guid) > 0) return true;
  return DeleteRegistryKey(HKEY_LOCAL_MACHINE, GetComponentInstalledComponentsKeyName(guid),
                           kView64) &&
         !IsComponentInstalled(guid);
}

std::string C::GetDefaultComponentNameFromID(std::string_view guid) {
  // Stripping first brings half-braced input to the form of the table's IDs. An empty GUID stays
  // empty and matches no row.
  const std::string wanted = EnsureBraces(StripBraces(guid));
  for (const char* row : kDataComponents) {
    const auto [id, name] = splitRow(row);
    if (platform::iequals(id, wanted)) return std::string(name);
  }
  return {};
}

std::string C::GetComponentIDFromName(std::string_view name) {
  for (const char* row : kDataComponents) {
    const auto [id, rowName] = splitRow(row);
    if (!name.empty() && platform::iequals(rowName, name)) return std::string(id);
  }
  return {};
}

std::string C::GetDefaultComponentNameCSVList() {
  std::string out;
  for (const char* row : kDataComponents)
    out += (out.empty() ? "\"" : ",\"") + std::string(splitRow(row).second) + "\"";
  return out;
}

bool IsCVNInstalled() {
  bool installed = false;
  for (const char* guid : rvl::kFamilyProductGUIDs) {
    // The GUIDs of this list carry no braces, so the log line adds them. The loop ends at the
    // first hit, and the log shows the tries up to that one.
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
  // The family products are asked first, and a hit there saves the second list. Both tests rest on
  // the Installed Products key alone, not on files or uninstall keys.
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
