#include "tools/registry/talvoRegistryFileTests.h"

#include <cctype>

#include "helpers/talvoFileTools.h"
#include "tools/registry/talvoRegistryFileReference.h"

namespace nimbrel {

const char* const kKeyIsEmptyText = "Key is empty";

std::string FileDoesNotExistText(const std::string& text) {
  return "File \"" + text + "\" does not exist";
}

namespace {

using D = TDiagnosisResult;

constexpr const char* kWow = "SOFTWARE\\Wow6432Node\\";

std::string FileOrFolderDoesNotExistText(const std::string& text) {
  return "File or folder \"" + text + "\" does not exist";
}

bool IsMissing(const std::string& text) { return !RegistryPathExists(text, false); }

bool IsValueItem(const TRegistryItem& item) { return !item.ValueName().empty(); }

bool BeginsWithDriveLetter(const std::string& text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
         text[1] == ':';
}

// The drive part of a path ("C:" or "\\server\share"); empty when it has none.
bool HasDrivePart(const std::string& path) {
  return (path.size() >= 2 && path[1] == ':') ||
         (path.size() >= 2 && path[0] == '\\' && path[1] == '\\');
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return IncludeTrailingBackslashW(folder) + name;
}

// Runs one verdict, ignoring any error it raises (the item is then skipped).
template <typename Fn>
void IgnoringErrors(Fn&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

// Each verdict asks whether the user may change the key (a key that is read-only for the user is
// never reported) only once it would report it: the question costs an open of the key.

// ---- Application folders -----------------------------------------------------------------------

TInvalidApplicationFolders::TInvalidApplicationFolders() {
  FTestName = "Invalid Application Folders";
  FDescription =
      "Find references to installed software folders that no longer exist or have been moved";
  FDrawValue = false;
  AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths", "",
                  false, false, true, 1);
  const std::string compat =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility Assistant\\";
  AddPathToSearch(HKEY_CURRENT_USER, compat + "Persisted", "", false, true, true, 3);
  AddPathToSearch(HKEY_CURRENT_USER, compat + "Store", "", false, true, true, 3);
}

void TInvalidApplicationFolders::TestItem(TRegistryItem& item, bool& cancel) {
  TtalvoRegistryTest::TestItem(item, cancel);
  IgnoringErrors([&] {
    if (item.Stage() == 1 && !IsValueItem(item)) {
      if (item.IsKeyEmpy()) {
        if (!item.ReadOnly()) AddInvalidItem(item, kKeyIsEmptyText, D::drEmptyKey, TestIndex(), "");
        return;
      }
      const std::string path =
          ExpandEnvironmentVars(ReadKeyString(item.RootKey(), item.KeyName(), ""));
      if (BeginsWithDriveLetter(path) && IsMissing(path) && !item.ReadOnly())
        AddInvalidItem(item, FileDoesNotExistText(path), D::drInvalidKey, TestIndex(), "");
    } else if (item.Stage() == 3 && IsValueItem(item) && IsMissing(item.ValueName()) &&
               !item.ReadOnly()) {
      AddInvalidItem(item, FileOrFolderDoesNotExistText(item.ValueName()), D::drInvalidValueName,
                     TestIndex(), "");
    }
  });
}

// ---- Uninstallers ------------------------------------------------------------------------------

TInvalidUninstallers::TInvalidUninstallers() {
  FTestName = "Invalid Uninstallers";
  FDescription = "Find references to software uninstallers that no longer exist or have been moved";
  FDrawValue = false;
  const std::string uninstall = "Microsoft\\Windows\\CurrentVersion\\Uninstall";
  const std::string folders = "Microsoft\\Windows\\CurrentVersion\\Installer\\Folders";
  AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + uninstall, "", false, false, true, 1);
  if (Use64BitView())
    AddPathToSearch(HKEY_LOCAL_MACHINE, kWow + uninstall, "", false, false, true, 1);
  AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + folders, "", false, true, true, 2);
  if (Use64BitView()) AddPathToSearch(HKEY_LOCAL_MACHINE, kWow + folders, "", false, true, true, 2);
}

void TInvalidUninstallers::TestItem(TRegistryItem& item, bool& cancel) {
  TtalvoRegistryTest::TestItem(item, cancel);
  if (item.Stage() == 1 && !IsValueItem(item)) {
    if (item.IsKeyEmpy() && !item.ReadOnly())
      AddInvalidItem(item, kKeyIsEmptyText, D::drEmptyKey, TestIndex(), "");
  } else if (item.Stage() == 2 && IsValueItem(item) && IsMissing(item.ValueName()) &&
             !item.ReadOnly()) {
    AddInvalidItem(item, FileOrFolderDoesNotExistText(item.ValueName()), D::drInvalidValueName,
                   TestIndex(), "");
  }
}

// ---- Help files --------------------------------------------------------------------------------

TInvalidHelpFiles::TInvalidHelpFiles() {
  FTestName = "Invalid Help Files";
  FDescription = "Find references to help files that no longer exist or have been moved";
  for (const char* key : {"Microsoft\\Windows\\Help", "Microsoft\\Windows\\HTML Help"}) {
    AddPathToSearch(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\") + key, "", false, true, true, 0);
    if (Use64BitView())
      AddPathToSearch(HKEY_LOCAL_MACHINE, kWow + std::string(key), "", false, true, true, 0);
  }
}

void TInvalidHelpFiles::TestItem(TRegistryItem& item, bool& cancel) {
  TtalvoRegistryTest::TestItem(item, cancel);
  if (!IsValueItem(item)) return;
  const std::string path = JoinPath(item.ValueData(), item.ValueName());
  if (IsMissing(path) && !item.ReadOnly())
    AddInvalidItem(item, FileDoesNotExistText(DequotedText(path)), D::drInvalidValueData,
                   TestIndex(), "");
}

// ---- Shared libraries --------------------------------------------------------------------------

TInvalidSharedDLL::TInvalidSharedDLL() {
  FTestName = "Invalid Shared Dynamic Link Libraries";
  FDescription = "Find references to shared .dll files that no longer exist or have been moved";
  const std::string key = "Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
  AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + key, "", false, true, true, 0);
  if (Use64BitView()) AddPathToSearch(HKEY_LOCAL_MACHINE, kWow + key, "", false, true, true, 0);
}

void TInvalidSharedDLL::TestItem(TRegistryItem& item, bool& cancel) {
  TtalvoRegistryTest::TestItem(item, cancel);
  if (!IsValueItem(item)) return;
  if (!StartsWithWindowsFolder(item.ValueName()) && IsMissing(item.ValueName()) && !item.ReadOnly())
    AddInvalidItem(item, FileDoesNotExistText(DequotedText(item.ValueName())),
                   D::drInvalidValueName, TestIndex(), "");
}

// ---- Fonts -------------------------------------------------------------------------------------

TInvalidFonts::TInvalidFonts() : fFontPath(GetFontsFolder()) {
  FTestName = "Invalid Fonts";
  FDescription = "Find references to installed fonts that no longer exist or have been moved";
  AddPathToSearch(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", "",
                  false, true, true, 0);
}

void TInvalidFonts::TestItem(TRegistryItem& item, bool& cancel) {
  TtalvoRegistryTest::TestItem(item, cancel);
  if (!IsValueItem(item)) return;
  std::string path = item.ValueData();
  if (!HasDrivePart(path)) path = JoinPath(fFontPath, path);
  if (IsMissing(path) && !item.ReadOnly())
    AddInvalidItem(item, FileDoesNotExistText(DequotedText(path)), D::drInvalidValueData,
                   TestIndex(), "");
}

// ---- Sounds ------------------------------------------------------------------------------------

TInvalidSounds::TInvalidSounds() {
  FTestName = "Invalid Sounds";
  FDescription = "Find invalid system and application sound event references";
  AddPathToSearch(HKEY_CURRENT_USER, "AppEvents\\Schemes\\Apps", "", true, false, true, 0);
}

void TInvalidSounds::TestItem(TRegistryItem& item, bool& /*cancel*/) {
  if (IsValueItem(item) || item.KeysNumber() != 0) return;
  if (IsMissing(item.ValueData()) && !item.ReadOnly())
    AddInvalidItem(item, FileDoesNotExistText(DequotedText(item.ValueData())),
                   D::drInvalidValueData, TestIndex(), "");
}

// ---- Programs started with Windows -------------------------------------------------------------

TInvalidAutoRun::TInvalidAutoRun() {
  FTestName = "Invalid Auto-Run Programs";
  FDescription =
      "Find references to programs intended to start with Windows that no longer exist or have "
      "been moved";
  const std::string version = "Microsoft\\Windows\\CurrentVersion\\";
  AddPathToSearch(HKEY_CURRENT_USER, "Software\\" + version + "Run", "", false, true, true, 0);
  AddPathToSearch(HKEY_CURRENT_USER, "Software\\" + version + "RunOnce", "", false, true, true, 0);
  for (const char* key : {"Run", "RunOnce", "RunOnceEx", "RunServices"})
    AddPathToSearch(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + version + key, "", false, true, true, 0);
  if (Use64BitView()) {
    for (const char* key : {"Run", "RunOnce", "RunOnceEx"})
      AddPathToSearch(HKEY_LOCAL_MACHINE, kWow + version + key, "", false, true, true, 0);
  }
}

void TInvalidAutoRun::TestItem(TRegistryItem& item, bool& /*cancel*/) {
  IgnoringErrors([&] {
    if (!IsValueItem(item)) return;
    // Only text values are judged; any other type reads as "" and so counts as existing.
    const std::string text = ReadKeyString(item.RootKey(), item.KeyName(), item.ValueName());
    if (IsMissing(text) && !item.ReadOnly())
      AddInvalidItem(item, FileDoesNotExistText(DequotedText(text)), D::drInvalidValueData,
                     TestIndex(), "");
  });
}

// ---- Services ----------------------------------------------------------------------------------

TInvalidServices::TInvalidServices() {
  FTestName = "Invalid Services and Device Drivers";
  FDescription =
      "Find references to installed Windows services and device drivers that no longer exist or "
      "have been moved";
  AddPathToSearch(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", "", false, false, true,
                  0);
}

void TInvalidServices::TestItem(TRegistryItem& item, bool& cancel) {
  TtalvoRegistryTest::TestItem(item, cancel);
  if (IsValueItem(item)) return;
  const int32_t type = ReadRegistryInteger(item.KeyName(), "Type", item.RootKey(), false, 0);
  if (type != 16 && type != 32) return;
  std::string imagePath;
  ReadRegistryString(item.KeyName(), "ImagePath", item.RootKey(), imagePath, false, "");
  if (RegistryPathExists(imagePath, true) || item.ReadOnly()) return;
  AddInvalidItem(item.RootKey(), item.KeyName(), "ImagePath", imagePath, item.TimeStamp(),
                 FileDoesNotExistText(DequotedText(imagePath)), D::drInvalidKey, TestIndex(), "");
}

}  // namespace nimbrel
