/*
 * Checks how the browser helpers find programs and folders from profiles.ini, the registry and the
 * process list. The parser of profiles.ini is tested on plain text; the other tests set up a
 * simulated machine with files, registry keys and processes and then ask the helpers. The state
 * builds up within a test, so later checks often depend on keys written earlier. Much of it is
 * about refusing: paths that lead elsewhere, incomplete keys and programs of the same name in
 * another place.
 */
#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"

#include "platform/text.h"
#include "privacy_test_support.h"

namespace nimbrel {
namespace {

using test::kInetCache;
using test::kLocal;
using test::kRoaming;

// Sections named Profile and a number count, in any case of letters. Slashes become backslashes, a
// closing backslash is added, and a relative path is put below the base folder.
TEST(ProfilesIni, ProfileSectionsGiveTheirFolders) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> folders;
  };
  const std::string base = "C:\\Base\\";
  // IsRelative is read as a number: 0x1 is 1, so "a" goes below the base, while "true" is no
  // number and leaves "b" as it stands. A relative path that climbs above the base with ".." is
  // dropped. Without a UTF-8 mark the byte E9 is read as ANSI and becomes C3 A9; with the mark the
  // bytes C3 A9 are kept.
  const std::vector<Case> cases = {
      {"relative with slashes",
       "[General]\r\nStartWithLastProfile=1\r\n\r\n[Profile0]\r\nName=default\r\nIsRelative=1\r\n"
       "Path=Profiles/abcd.default\r\nDefault=1\r\n",
       {"C:\\Base\\Profiles\\abcd.default\\"}},
      {"absolute with slashes",
       "[Profile0]\nIsRelative=0\nPath=D:/Firefox Profiles/work\n",
       {"D:\\Firefox Profiles\\work\\"}},
      {"two profiles, numbered and lower-case",
       "[profile1]\nPath=Profiles/one\nIsRelative=1\n[Profile2]\nPath=Profiles/two/"
       "\nIsRelative=1\n",
       {"C:\\Base\\Profiles\\one\\", "C:\\Base\\Profiles\\two\\"}},
      {"not relative without the key", "[Profile0]\nPath=E:\\p\n", {"E:\\p\\"}},
      {"IsRelative as hex and text",
       "[Profile0]\nPath=a\nIsRelative=0x1\n[Profile1]\nPath=b\nIsRelative=true\n",
       {"C:\\Base\\a\\", "b\\"}},
      {"empty path and other sections",
       "[Profile0]\nPath=\n[General]\nPath=Profiles/general\n[Install308046B0AF4A39CB]\nDefault=x\n"
       "; [Profile9]\n",
       {}},
      {"a path that climbs out",
       "[Profile0]\nIsRelative=1\nPath=Profiles/../../../../Windows\n",
       {}},
      {"quoted and padded",
       "  [ Profile0 ]  \n  Path = \"Profiles/q\" \n IsRelative = 1\n",
       {"C:\\Base\\Profiles\\q\\"}},
      {"a section named twice reads its first values",
       "[Profile0]\nPath=first\n[Profile0]\nPath=second\n",
       {"first\\"}},
      {"ANSI text", "[Profile0]\nPath=C:/Users/Ren\xE9/ff\n", {"C:\\Users\\Ren\xC3\xA9\\ff\\"}},
      {"UTF-8 with a mark",
       "\xEF\xBB\xBF[Profile0]\nPath=C:/Users/Ren\xC3\xA9/ff\n",
       {"C:\\Users\\Ren\xC3\xA9\\ff\\"}},
      {"nothing", "", {}},
  };
  // The folders are compared in order, so they must come in the order of their sections.
  for (const Case& c : cases) EXPECT_EQ(ParseFirefoxProfilesIni(c.text, base), c.folders) << c.name;
}

// Adds nothing to PrivacyMachine but the suite name.
class BrowserHelpers : public test::PrivacyMachine {};

TEST_F(BrowserHelpers, FirefoxProfileFoldersBelowRoamingAndLocalAppData) {
  // The old entry shows that the list is emptied even when there is no profiles.ini; a caller that
  // ignores the result does not work on old folders.
  std::vector<std::string> folders{"stale"};
  EXPECT_FALSE(GetFirefoxProfileFolders(&folders));
  EXPECT_TRUE(folders.empty());
  EXPECT_FALSE(GetFirefoxProfileFolders(nullptr));
  write(kRoaming + "\\Mozilla\\Firefox\\profiles.ini",
        "[Profile0]\nIsRelative=1\nPath=Profiles/abcd.default\n[Profile1]\nIsRelative=0\n"
        "Path=D:/Elsewhere/p\n");
  // The test writes profiles.ini alone and creates no profile folder, so the folders are reported
  // without a check that they exist.
  ASSERT_TRUE(GetFirefoxProfileFolders(&folders));
  EXPECT_EQ(folders,
            (std::vector<std::string>{kRoaming + "\\Mozilla\\Firefox\\Profiles\\abcd.default\\",
                                      "D:\\Elsewhere\\p\\"}));
  // The same profiles.ini below Roaming is used, but a relative profile now goes below the Local
  // folder. The absolute one on D: has no second place and stays the same.
  ASSERT_TRUE(GetFirefoxLocalProfileFolders(&folders));
  EXPECT_EQ(folders,
            (std::vector<std::string>{kLocal + "\\Mozilla\\Firefox\\Profiles\\abcd.default\\",
                                      "D:\\Elsewhere\\p\\"}));
}

TEST_F(BrowserHelpers, FirefoxIsReadInBothViewsNativeFirst) {
  EXPECT_EQ(GetFirefoxVersion(), "");
  EXPECT_FALSE(IsFirefox3OrLater());
  EXPECT_EQ(GetFirefoxExePath(), "");
  // A 32-bit Firefox on 64-bit Windows: its keys are under Wow6432Node only.
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Mozilla\\Mozilla Firefox]\n"
      "\"CurrentVersion\"=\"52.9.0 (x86 en-US)\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Mozilla\\Mozilla Firefox\\52.9.0 (x86 "
      "en-US)\\Main]\n"
      "\"PathToExe\"=\"C:\\\\Program Files (x86)\\\\Mozilla Firefox\\\\firefox.exe\"\n");
  // The version is the text before the bracket, with the blank in front of it. The key that holds
  // the path is named after the whole value, "52.9.0 (x86 en-US)".
  EXPECT_EQ(GetFirefoxVersion(), "52.9.0 ");
  EXPECT_TRUE(IsFirefox3OrLater());
  EXPECT_EQ(GetFirefoxExePath(), "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe");
  // The native view wins when it has a version; an old one is not 3 or later.
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox]\n"
      "\"CurrentVersion\"=\"2.0.0.20 (en-US)\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox\\2.0.0.20 (en-US)\\Main]\n"
      "\"PathToExe\"=\"   \"\n");
  // Both views now have a version and the native one is taken: its major number 2 is below 3,
  // although the other view still says 52.
  EXPECT_EQ(GetFirefoxVersion(), "2.0.0.20 ");
  EXPECT_FALSE(IsFirefox3OrLater());
  // A blank path in the native view: the 32-bit view's is taken.
  EXPECT_EQ(GetFirefoxExePath(), "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe");
  // The major number is what stands before the first point; without a point the answer is false,
  // even for 10.
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox]\n\"CurrentVersion\"=\"10\"\n");
  EXPECT_FALSE(IsFirefox3OrLater());  // no "."
}

// Firefox is compared by its full path from the registry, without regard to case, and its file
// must exist. Chrome has no registered path at first, so a process of that name counts wherever it
// runs.
TEST_F(BrowserHelpers, AProgramRunsWhenTheProcessListHoldsIt) {
  const std::string firefox = "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe";
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Mozilla\\Mozilla Firefox]\n"
      "\"CurrentVersion\"=\"52.9.0 (x86 en-US)\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Mozilla\\Mozilla Firefox\\52.9.0 (x86 "
      "en-US)\\Main]\n"
      "\"PathToExe\"=\"C:\\\\Program Files (x86)\\\\Mozilla Firefox\\\\firefox.exe\"\n");
  const std::string chrome = "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
  struct Case {
    const char* name;
    std::vector<std::string> processes;
    bool files;  // the programs' files exist
    bool firefox, chrome, edge, opera;
  };
  // In the last case Firefox's process is listed but its file is missing, so it does not count;
  // Chrome from D:\Portable does, by its name alone.
  const std::vector<Case> cases = {
      {"nothing runs", {"C:\\Windows\\explorer.exe"}, true, false, false, false, false},
      {"all run, paths in another case",
       {"c:\\program files (x86)\\mozilla firefox\\FIREFOX.EXE", chrome,
        "C:\\Windows\\SystemApps\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\MicrosoftEdgeCP.exe",
        "C:\\Program Files\\Opera\\opera.exe"},
       true,
       true,
       true,
       true,
       true},
      {"a firefox.exe elsewhere is another program",
       {"C:\\Other\\firefox.exe"},
       true,
       false,
       false,
       false,
       false},
      {"program files missing",
       {firefox, "D:\\Portable\\Chrome.exe"},
       false,
       false,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::deleteFile(firefox);
    // The flag concerns Firefox's file alone, which is deleted before each case so that no earlier
    // one leaves it behind. Chrome's file is first written after the loop.
    if (c.files) write(firefox, "MZ");
    processes(c.processes);
    EXPECT_EQ(IsFirefoxRunning(), c.firefox);
    EXPECT_EQ(IsChromeRunning(), c.chrome);
    EXPECT_EQ(IsEdgeRunning(), c.edge);
    EXPECT_EQ(IsOperaRunning(), c.opera);
  }
  // Chrome's own path: with App Paths naming an existing file, only that program counts.
  write(chrome, "MZ");
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe]\n"
      "@=\"C:\\\\Program Files (x86)\\\\Google\\\\Chrome\\\\Application\\\\chrome.exe\"\n");
  EXPECT_EQ(GetChromeExePath(), chrome);
  // The same process counted as Chrome in the table above. Now that the registered path is known
  // and its file exists, it is another program.
  processes({"D:\\Portable\\Chrome.exe"});
  EXPECT_FALSE(IsChromeRunning());
  processes({chrome});
  EXPECT_TRUE(IsChromeRunning());
}

TEST_F(BrowserHelpers, InstalledBrowsersFromTheirKeys) {
  EXPECT_FALSE(IsChromeInstalled());
  EXPECT_FALSE(IsSafariInstalled());
  // The cache folder is built from the user's Local folder and is returned even though Chrome is
  // not installed.
  EXPECT_EQ(GetChromeCacheFolder(), kLocal + "\\Google\\Chrome\\User Data\\Default\\Cache\\");
  // Each place is filled, checked and deleted again, so that it has to be enough by itself.
  for (const char* key :
       {"HKEY_CURRENT_USER\\Software\\Google", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Google",
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Google"}) {
    SCOPED_TRACE(key);
    reg(std::string("[") + key +
        "\\Update\\Clients\\{8A69D345-D564-463c-AFF1-A69D9E530F96}]\n\"pv\"=\"1\"\n");
    EXPECT_TRUE(IsChromeInstalled());
    // A minus sign after the bracket deletes the key with everything below it.
    reg(std::string("[-") + key + "]\n");
    EXPECT_FALSE(IsChromeInstalled());
  }
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Apple Computer, "
      "Inc.\\Safari]\n\"Version\"=\"5.1\"\n");
  EXPECT_FALSE(IsSafariInstalled());  // no BrowserExe
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Apple Computer, Inc.\\Safari]\n"
      "\"BrowserExe\"=\"C:\\\\Program Files (x86)\\\\Safari\\\\Safari.exe\"\n");
  EXPECT_TRUE(IsSafariInstalled());
  // The simulated machine starts with an older Windows, so the answer must follow the change of
  // version.
  EXPECT_FALSE(IsWindows10());
  windows(10, 0);
  EXPECT_TRUE(IsWindows10());
}

// The folder in the registry could be set to any place, and a cleaner that trusted it would empty
// that place. The value therefore serves as a check: either it fits the standard folder, which is
// then returned, or the result is empty.
TEST_F(BrowserHelpers, OutlookIsOnlyEverGivenItsStandardFolder) {
  const std::string standard = kInetCache + "\\Content.Outlook\\";
  EXPECT_EQ(GetOutlookStandardTempFolder(), standard);
  std::string key = "stale";
  EXPECT_FALSE(FindOutlookSecurityKey(key));
  EXPECT_EQ(key, "");
  EXPECT_FALSE(IsOutlookInstalled());
  // Several versions: the first with a Security key counts, even without the folder value.
  reg("[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\12.0\\Outlook]\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\14.0\\Outlook\\Security]\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\15.0\\Outlook\\Security]\n"
      "\"OutlookSecureTempFolder\"=\"C:\\\\Anywhere\\\\\"\n");
  // 12.0 has no Security key and 14.0 is the first that has one. 15.0 is not reached although it
  // holds the folder value, so the secure folder below stays empty.
  ASSERT_TRUE(FindOutlookSecurityKey(key));
  EXPECT_EQ(key, "Software\\Microsoft\\Office\\14.0\\Outlook\\Security");
  EXPECT_TRUE(IsOutlookInstalled());
  EXPECT_EQ(GetOutlookSecureTempFolder(), "");

  // This creates the subfolder that the accepted values name. "Missing" is not created, and so a
  // value naming it is refused.
  write(standard + "Q7R8S9T0\\attachment.docx", "doc");
  write("C:\\Anywhere\\important.docx", "mine");
  struct Case {
    const char* value;
    std::string folder;
  };
  // A value naming a subfolder gives the standard folder above it, not the subfolder itself; the
  // standard folder is accepted as a value too, and case does not matter.
  const std::vector<Case> cases = {
      {"{CACHE}\\\\Content.Outlook\\\\Q7R8S9T0\\\\", standard},
      {"{CACHE}\\\\Content.Outlook\\\\", standard},
      {"{CACHE}\\\\content.outlook\\\\Q7R8S9T0\\\\", standard},
      {"{CACHE}\\\\Content.Outlook\\\\Missing\\\\", ""},
      {"C:\\\\Anywhere\\\\", ""},
      {"{CACHE}\\\\Content.Outlook\\\\Q7R8S9T0", ""},  // without the backslash it is not the parent
  };
  std::string cache = kInetCache;
  std::string escaped;
  // The cache path has single backslashes, which must be doubled to stand in a .reg text. The
  // values in the table are already written that way.
  for (char ch : cache) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  for (const Case& c : cases) {
    std::string value = c.value;
    // 7 is the length of "{CACHE}". The value for C:\Anywhere has no such mark and is used as it
    // is.
    if (size_t at = value.find("{CACHE}"); at != std::string::npos) value.replace(at, 7, escaped);
    reg("[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\14.0\\Outlook\\Security]\n"
        "\"OutlookSecureTempFolder\"=\"" +
        value + "\"\n");
    EXPECT_EQ(GetOutlookSecureTempFolder(), c.folder) << c.value;
  }
  EXPECT_TRUE(IsStandardOutlookTempFolder(platform::toUpper(kInetCache) + "\\CONTENT.OUTLOOK\\"));
  // The closing backslash decides: with it the last folder is taken off, without it the path comes
  // back unchanged. That is why the last value in the table is refused. For a drive root just the
  // backslash goes.
  EXPECT_EQ(GetParentFolder("C:\\A\\B\\"), "C:\\A\\");
  EXPECT_EQ(GetParentFolder("C:\\A\\B"), "C:\\A\\B");
  EXPECT_EQ(GetParentFolder("C:\\"), "C:");
}

}  // namespace
}  // namespace nimbrel
