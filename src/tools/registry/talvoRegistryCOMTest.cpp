#include "tools/registry/talvoRegistryCOMTest.h"

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/text.h"
#include "tools/registry/talvoRegistryFileReference.h"
#include "tools/registry/talvoRegistryFileTests.h"

namespace nimbrel {

namespace {

using D = TDiagnosisResult;

constexpr const char* kInvalidTypeLibText = "Invalid type library (TypeLib) reference";
constexpr const char* kInvalidCLSIDText = "Invalid COM class identifier (CLSID) reference";
constexpr const char* kInvalidAppIDText = "Invalid application ID (AppID) reference";

}  // namespace

bool IsGuidText(std::string_view text) {
  auto dashesAt = [&](size_t a, size_t b, size_t c, size_t d) {
    return text[a - 1] == '-' && text[b - 1] == '-' && text[c - 1] == '-' && text[d - 1] == '-';
  };
  if (text.size() == 38)
    return text.front() == '{' && text.back() == '}' && dashesAt(10, 15, 20, 25);
  if (text.size() == 36) return dashesAt(9, 14, 19, 24);
  return false;
}

bool HasZeroPrefix(std::string_view text) { return platform::istartsWith(text, "{000"); }

TInvalidCOM::TInvalidCOM() {
  FTestName = "Invalid COM References";
  FDescription =
      "Find references to installed COM/ActiveX components that no longer exist or have been "
      "moved";
  FDrawValue = false;
  AddPathToSearch(HKEY_CLASSES_ROOT, "TypeLib", "", false, false, true, 1);
  AddPathToSearch(HKEY_CLASSES_ROOT, "Interface", "", false, false, true, 2);
  if (Use64BitView())
    AddPathToSearch(HKEY_CLASSES_ROOT, "Wow6432Node\\Interface", "", false, false, true, 2);
  AddPathToSearch(HKEY_CLASSES_ROOT, "CLSID", "", false, false, true, 3);
  if (Use64BitView())
    AddPathToSearch(HKEY_CLASSES_ROOT, "Wow6432Node\\CLSID", "", false, false, true, 3);
  AddPathToSearch(HKEY_CLASSES_ROOT, "", "", false, false, true, 4);
  if (Use64BitView()) AddPathToSearch(HKEY_CLASSES_ROOT, "Wow6432Node", "", false, false, true, 4);

  TRegExclusions& ex = TestExclusions();
  ex.AddExclusion("HKEY_CLASSES_ROOT\\TskTCShm.CoMcTaskScheduler", true, "", true);
  ex.AddExclusion("HKEY_CLASSES_ROOT\\Qurb.QAddIn64", true, "", true);
  for (const char* iid :
       {"{BBE0386D-0846-4FE8-9540-DC7C75076FDC}", "{B87040E2-074A-48a6-A69A-8B7FCB3C243E}",
        "{B5E14530-5BCE-4221-8294-5130649D0F6D}", "{600B8BE5-3136-43E3-9E22-5BAE5AE9263A}",
        "{5E828A63-0327-40CC-861E-0C1508853487}", "{5E7C64AB-BA36-440c-B77D-4326B0427BA9}",
        "{0E3F57A9-BFD0-40B1-B922-225A66BCDA81}"})
    ex.AddExclusion(std::string("HKEY_CLASSES_ROOT\\Interface\\") + iid, false, "", false);
  if (IsWindows64Bit()) ex.AddExclusion("HKEY_CLASSES_ROOT\\Wow6432Node", false, "", false);
}

void TInvalidCOM::DoTestBegin() {
  TtalvoRegistryTest::DoTestBegin();
  FTypeLibs.clear();
  FLIBIDList.clear();
}

std::string TInvalidCOM::DefaultText(const std::string& path, bool& opened) {
  opened = FRegInternal.OpenKeyReadOnly("\\" + path);
  std::string text = opened ? OpenKeyText(FRegInternal, "") : std::string();
  FRegInternal.CloseKey();
  return text;
}

void TInvalidCOM::TestItem(TRegistryItem& item, bool& /*cancel*/) {
  if (!item.ValueName().empty() || item.KeyName().empty()) return;
  TtalvoRegistry* key = nullptr;
  try {
    // In the 64-bit view one open with full access both finds the key and tells whether the
    // user may change it (a read-only key is judged only as a type library).
    bool readOnly = false;
    const std::string path = "\\" + item.KeyName();
    FRegReadWrite.SetRootKey(item.RootKey());
    FRegInternal.SetRootKey(item.RootKey());  // the reader of the keys below
    if (Use64BitView() && FRegReadWrite.OpenKey(path, false)) {
      key = &FRegReadWrite;
    } else {
      readOnly = item.ReadOnly();
      if (readOnly && item.Stage() != 1) return;
      if (!FRegInternal.OpenKeyReadOnly(path)) return;
      key = &FRegInternal;
    }
    const std::string name = FileNamePart(item.KeyName());
    switch (item.Stage()) {
      case 1:
        JudgeTypeLibrary(item, name, *key, readOnly);
        break;
      case 2:
        JudgeInterface(item, name);
        break;
      case 3:
        JudgeClass(item, name, *key);
        break;
      case 4:
        JudgeProgramID(item, name);
        break;
      default:
        break;
    }
  } catch (...) {
    // A verdict that fails skips the item.
  }
  if (key) key->CloseKey();
  FRegInternal.CloseKey();
}

void TInvalidCOM::JudgeTypeLibrary(TRegistryItem& item, const std::string& libId,
                                   TtalvoRegistry& key, bool readOnly) {
  std::vector<std::string> versions;
  key.GetKeyNames(versions);
  const std::string upper = platform::toUpper(libId);
  std::string lastMissing;
  size_t invalidVersions = 0;
  for (const std::string& version : versions) {
    const std::string versionKey = item.KeyName() + "\\" + version;
    if (!FRegInternal.OpenKeyReadOnly("\\" + versionKey)) continue;
    std::vector<std::string> locales;
    FRegInternal.GetKeyNames(locales);
    FRegInternal.CloseKey();
    bool invalid = true;
    lastMissing.clear();
    for (const std::string& locale : locales) {
      for (const char* platformKey : {"win32", "win64"}) {
        bool opened = false;
        const std::string file =
            DefaultText(versionKey + "\\" + locale + "\\" + platformKey, opened);
        if (!opened) continue;
        if (RegistryPathExists(file, true)) {
          invalid = false;
          break;
        }
        lastMissing = file;
      }
      if (!invalid) break;
    }
    if (!invalid || readOnly) {
      FLIBIDList[upper] = false;
      continue;
    }
    ++invalidVersions;
    FTypeLibs[libId] = TpLib{item.RootKey(), versionKey, lastMissing};
    FLIBIDList.try_emplace(upper, true);
  }
  if (invalidVersions == versions.size())
    FTypeLibs[libId] = TpLib{item.RootKey(), item.KeyName(), lastMissing};
}

void TInvalidCOM::JudgeInterface(TRegistryItem& item, const std::string& iid) {
  if (HasZeroPrefix(iid)) return;
  if (item.IsKeyEmpy()) AddInvalidItem(item, kKeyIsEmptyText, D::drEmptyKey, kCOMGroupID, "");
  bool opened = false;
  const std::string libId = DefaultText(item.KeyName() + "\\TypeLib", opened);
  if (libId.empty() || !IsGuidText(libId) || !IsGuidText(iid)) return;
  auto it = FLIBIDList.find(platform::toUpper(libId));
  if (it == FLIBIDList.end() || !it->second) return;
  AddInvalidItem(item.RootKey(), item.KeyName() + "\\TypeLib", "", "", item.TimeStamp(),
                 std::string(kInvalidTypeLibText) + " " + libId, D::drInvalidKey, kCOMGroupID, "");
}

void TInvalidCOM::JudgeClass(TRegistryItem& item, const std::string& clsid, TtalvoRegistry& key) {
  if (!IsGuidText(clsid)) return;
  // The class key's own AppID is read while key is open: without the 64-bit view key is the
  // reader that the server and program-ID lookups below open and close again.
  std::string appId;
  if (key.GetDataTypeEx("AppID") == TRegDataTypeEx::erdString) appId = key.ReadString("AppID");
  std::vector<std::string> subKeys;
  key.GetKeyNames(subKeys);
  std::string server;
  for (const char* wanted : {"inprocserver32", "localserver32"}) {
    for (const std::string& sub : subKeys) {
      if (platform::toLowerAscii(sub) == wanted) {
        server = sub;
        break;
      }
    }
    if (!server.empty()) break;
  }
  if (server.empty()) return;
  if (!FRegInternal.OpenKeyReadOnly("\\" + item.KeyName() + "\\" + server)) return;
  std::vector<std::string> values;
  FRegInternal.GetValueNames(values);
  for (const std::string& value : values) {
    for (const char* marker : {"LocalServer32", "InprocServer32", "CodeBase", "Assembly"}) {
      if (platform::iequals(value, marker)) {
        FRegInternal.CloseKey();
        return;
      }
    }
  }
  const std::string serverPath = OpenKeyText(FRegInternal, "");
  FRegInternal.CloseKey();
  if (RegistryPathExists(serverPath, true)) return;

  const std::string dequoted = DequotedText(serverPath);
  const std::string caption = FileNamePart(dequoted);
  const int32_t group = kCOMGroupID + FInvalidItemIdx;
  std::vector<TtalvoInvalidRegistryItem*> found;
  found.push_back(
      AddInvalidItem(item, FileDoesNotExistText(dequoted), D::drInvalidKey, group, caption));
  const std::string stamp = item.TimeStamp();
  for (const char* sub : {"ProgID", "VersionIndependentProgID"}) {
    bool opened = false;
    const std::string progId = DefaultText(item.KeyName() + "\\" + sub, opened);
    if (progId.empty()) continue;
    const std::string backRef = DefaultText(progId + "\\CLSID", opened);
    if (opened && platform::iequals(backRef, clsid))
      found.push_back(AddInvalidItem(item.RootKey(), progId, "", "", stamp, kInvalidCLSIDText,
                                     D::drInvalidKey, group, caption));
  }
  bool opened = false;
  if (!appId.empty()) {
    const std::string other = DefaultText("AppID\\" + appId, opened);
    if (opened) {
      found.push_back(AddInvalidItem(item.RootKey(), "AppID\\" + appId, "", "", stamp,
                                     kInvalidAppIDText, D::drInvalidKey, group, caption));
      if (!other.empty()) {
        DefaultText("AppID\\" + other, opened);
        if (opened)
          found.push_back(AddInvalidItem(item.RootKey(), "AppID\\" + other, "", "", stamp,
                                         kInvalidAppIDText, D::drInvalidKey, group, caption));
      }
    }
  }
  if (found.size() < 2) {
    // A class alone is an ordinary problem of the COM group.
    for (TtalvoInvalidRegistryItem* problem : found) {
      problem->SetGroupID(kCOMGroupID);
      problem->GroupCaption.clear();
    }
  } else {
    ++FInvalidItemIdx;
  }
}

void TInvalidCOM::JudgeProgramID(TRegistryItem& item, const std::string& name) {
  if (name.empty() || name.front() == '.' ||
      platform::ifind(name, "Microsoft") != std::string::npos)
    return;
  if (item.IsKeyEmpy()) AddInvalidItem(item, kKeyIsEmptyText, D::drEmptyKey, kCOMGroupID, "");
  bool opened = false;
  std::string clsid = ExpandEnvironmentVars(DefaultText(item.KeyName() + "\\CLSID", opened));
  if (!IsGuidText(clsid)) return;
  const bool braced = clsid.size() == 36;
  const std::string bare = clsid;
  if (braced) clsid = "{" + clsid + "}";
  if (FRegInternal.OpenKeyReadOnly("\\CLSID\\" + clsid)) {
    FRegInternal.CloseKey();
    return;
  }
  if (braced && FRegInternal.OpenKeyReadOnly("\\CLSID\\" + bare)) {
    FRegInternal.CloseKey();
    return;
  }
  if (InvalidRegistryItems().IndexOf(item.RootKey(), item.KeyName(), "") >= 0) return;
  AddInvalidItem(item, kInvalidCLSIDText, D::drInvalidKey, kCOMGroupID, "");
}

void TInvalidCOM::DoTestDone() {
  for (const auto& [libId, lib] : FTypeLibs) {
    const std::string diagnosis = lib.FileName.empty()
                                      ? std::string(kInvalidTypeLibText)
                                      : FileDoesNotExistText(DequotedText(lib.FileName));
    AddInvalidItem(lib.Root, lib.Key, "", "", "", diagnosis, D::drInvalidKey, kCOMGroupID, "");
  }
  FTypeLibs.clear();
  FLIBIDList.clear();
  TtalvoRegistryTest::DoTestDone();
}

}  // namespace nimbrel
