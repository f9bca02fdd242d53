#include "tools/registry/talvoRegistryAssocTests.h"

#include "helpers/talvoSystemInfo.h"
#include "tools/registry/talvoRegistryFileTests.h"

namespace nimbrel {

namespace {

using D = TDiagnosisResult;

}  // namespace

bool HKCRKeyExists(TtalvoRegistry& reg, const std::string& path) {
  if (path.empty()) return false;
  reg.CloseKey();
  const HKEY root = reg.RootKey();
  reg.SetRootKey(HKEY_CLASSES_ROOT);
  const bool opened = reg.OpenKeyReadOnly(path);
  reg.CloseKey();
  reg.SetRootKey(root);
  return opened;
}

// ---- Unused software keys ----------------------------------------------------------------------

TUnusedSoftwareKeys::TUnusedSoftwareKeys() {
  FTestName = "Unused Software Keys";
  FDescription =
      "Find registry keys created by software that is no longer installed and contain no "
      "information";
  FIsQuickTest = false;
  FDrawValue = false;
  AddPathToSearch(HKEY_CURRENT_USER, "SOFTWARE", "", false, false, true, 0);
  AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE", "", false, false, true, 0);
  if (Use64BitView())
    AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node", "", false, false, true, 0);
  TRegExclusions& ex = TestExclusions();
  ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Microsoft", true, "", false);
  ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft", true, "", false);
  ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Secure", true, "", false);
  ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Classes", true, "", false);
  ex.AddExclusion("HKEY_CURRENT_USER\\Software\\Classes", true, "", false);
  ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\ProcessLasso", true, "", false);
  if (Use64BitView()) {
    ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Classes", true, "", false);
    ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\ProcessLasso", true, "", false);
  }
  ex.AddExclusion("HKEY_LOCAL_MACHINE\\Software\\Qurb", true, "", false);
}

void TUnusedSoftwareKeys::TestItem(TRegistryItem& item, bool& /*cancel*/) {
  if (item.IsKeyEmpy() && !item.ReadOnly())
    AddInvalidItem(item, kKeyIsEmptyText, D::drEmptyKey, TestIndex(), "");
}

// ---- File type associations --------------------------------------------------------------------

TInvalidFileAssoc::TInvalidFileAssoc() {
  FTestName = "Invalid File Type Associations";
  FDescription = "Find invalid Windows file type associations";
  FDrawValue = false;
  AddPathToSearch(HKEY_CLASSES_ROOT, "", "", false, false, true, 2);
  AddPathToSearch(HKEY_CURRENT_USER,
                  "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts", "", false,
                  false, true, 3);
}

void TInvalidFileAssoc::TestItem(TRegistryItem& item, bool& /*cancel*/) {
  try {
    if (!item.ValueName().empty()) return;
    if (item.IsKeyEmpy()) {
      if (item.ReadOnly()) return;
      AddInvalidItem(item.RootKey(), item.KeyName(), "", "", item.TimeStamp(), kKeyIsEmptyText,
                     D::drEmptyKey, TestIndex(), "");
      return;
    }
    if (item.Stage() == 2) {
      JudgeClassesExtension(item);
    } else if (item.Stage() == 3) {
      JudgeUserExtension(item);
    }
  } catch (...) {
    // A verdict that fails skips the item.
  }
}

void TInvalidFileAssoc::JudgeClassesExtension(TRegistryItem& item) {
  const std::string name = FileNamePart(item.KeyName());
  if (name.empty() || name.front() != '.' || item.KeysNumber() != 0 || !item.DefExists() ||
      item.ValuesNumber() != 1)
    return;
  const std::string progId = ReadKeyString(item.RootKey(), item.KeyName(), "");
  if (!HKCRKeyExists(FRegInternal, progId) && !item.ReadOnly())
    AddInvalidItem(item, "Reference to invalid program ID (ProgID) \"" + progId + "\"",
                   D::drInvalidKey, TestIndex(), "");
}

void TInvalidFileAssoc::JudgeUserExtension(TRegistryItem& item) {
  const std::string extension = FileNamePart(item.KeyName());
  if (extension.empty() || extension.front() != '.') return;
  TtalvoRegistry& reg = FRegInternal;
  reg.CloseKey();
  reg.SetRootKey(HKEY_CURRENT_USER);
  const std::string base = "\\" + item.KeyName() + "\\";
  auto valid = [&] {
    if (reg.OpenKeyReadOnly(base + "OpenWithList")) {
      std::vector<std::string> names;
      reg.GetValueNames(names);
      if (!names.empty()) return true;
    }
    if (reg.OpenKeyReadOnly(base + "OpenWithProgids")) {
      std::vector<std::string> names;
      reg.GetValueNames(names);
      for (const std::string& progId : names) {
        if (HKCRKeyExists(reg, progId)) return true;
      }
    }
    if (reg.OpenKeyReadOnly(base + "UserChoice")) {
      const std::string progId = OpenKeyText(reg, "ProgID");
      if (HKCRKeyExists(reg, progId)) return true;
    }
    reg.CloseKey();
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    if (reg.OpenKeyReadOnly("\\" + extension)) {
      TRegKeyInfo info;
      if (reg.GetKeyInfo(info) && (info.NumValues > 0 || info.NumSubKeys > 0)) return true;
    }
    return false;
  };
  const bool ok = valid();
  reg.CloseKey();
  if (!ok && !item.ReadOnly())
    AddInvalidItem(item, "Invalid file type association for extension \"" + extension + "\"",
                   D::drInvalidKey, TestIndex(), "");
}

}  // namespace nimbrel
