// The tests that look for no file: empty software keys, file type associations and COM
// references (the linked class group, the type-library ordering, program IDs).
#include <gtest/gtest.h>

#include "registry_test_support.h"
#include "tools/registry/talvoRegistryAssocTests.h"
#include "tools/registry/talvoRegistryCOMTest.h"

namespace nimbrel {
namespace {

using Problems = std::vector<std::string>;
using test::RunRegistryTest;

// Each key in the script checks one rule. NumberDefault stays out because a number as default
// value counts as content, while the empty string in EmptyDefault does not. Kept holds a subkey
// and so is not empty, and Kept\Empty and Classes\EmptyClass lie one level too deep. Under
// Wow6432Node the direct subkeys are judged as well, so Gone32 is reported with its full path.
TEST(KeyTests, UnusedSoftwareKeysAreEmptyDirectSubkeysOutsideTheExclusions) {
  test::RegistryMachine machine;
  machine.Reg(R"reg([HKEY_CURRENT_USER\SOFTWARE\OldVendor]
[HKEY_CURRENT_USER\SOFTWARE\EmptyDefault]
@=""
[HKEY_CURRENT_USER\SOFTWARE\NumberDefault]
@=dword:00000000
[HKEY_CURRENT_USER\SOFTWARE\Classes\EmptyClass]
[HKEY_CURRENT_USER\SOFTWARE\Kept\Empty]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qurb]
[HKEY_LOCAL_MACHINE\SOFTWARE\Secure]
[HKEY_LOCAL_MACHINE\SOFTWARE\Gone]
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Gone32]
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\ProcessLasso]
[HKEY_LOCAL_MACHINE\SOFTWARE\Locked]
)reg");
  // Locked is as empty as Gone, so the write protection is what keeps it out of the result: a key
  // the user may not change is not offered for deletion.
  machine.ReadOnlyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked");
  // Each text has four fields split by bars: the key path, a second field that is blank here, the
  // diagnosis and the kind of result. The comparison includes the order, with the current user
  // before the local machine and EmptyDefault before OldVendor, although the script writes them
  // the other way round.
  EXPECT_EQ(
      RunRegistryTest<TUnusedSoftwareKeys>(),
      (Problems{"HKEY_CURRENT_USER\\SOFTWARE\\EmptyDefault||Key is empty|empty key",
                "HKEY_CURRENT_USER\\SOFTWARE\\OldVendor||Key is empty|empty key",
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone||Key is empty|empty key",
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Gone32||Key is empty|empty key"}));
  // The flag is asked of a fresh object, so it has to hold without a run.
  TUnusedSoftwareKeys test;
  EXPECT_FALSE(test.IsQuickTest());
}

// The script writes to the Classes keys of both the machine and the user, and Windows merges the
// two into HKEY_CLASSES_ROOT, which is the root the extension problems are reported under. The
// program IDs txtfile and regfile are not defined in this script, yet the entries that name them
// are expected to pass.
TEST(KeyTests, FileAssociationsLeadingNowhere) {
  test::RegistryMachine machine;
  // Under FileExts one valid program ID is enough: .progids names the dead Gone.Class but also
  // txtfile, so it passes. For .gone both OpenWithProgids and UserChoice lead nowhere, so it is
  // reported. The missing program in the OpenWithList of .list is no problem here, and nodot is
  // passed over because its name has no leading dot.
  machine.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.abc]
@="Gone.Document"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.new]
@="Gone.Document"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.new\ShellNew]
"NullFile"=""
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.two]
@="Gone.Document"
"Content Type"="text/plain"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.empty]
[HKEY_CURRENT_USER\Software\Classes\.ok]
@="txtfile"
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.list]
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.list\OpenWithList]
"a"="gone.exe"
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.progids\OpenWithList]
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.progids\OpenWithProgids]
"Gone.Class"=hex(0):
"txtfile"=hex(0):
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.choice\UserChoice]
"ProgId"="regfile"
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.txt\OpenWithProgids]
"Gone.Class"=hex(0):
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.gone\OpenWithProgids]
"Gone.Class"=hex(0):
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.gone\UserChoice]
"Progid"="Gone.Choice"
[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\nodot\OpenWithProgids]
"Gone.Class"=hex(0):
)reg");
  // A FileExts problem keeps its real path under HKEY_CURRENT_USER and names the extension's key,
  // not the OpenWithProgids or UserChoice subkey that holds the dead reference.
  const std::string fileExts =
      "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\";
  // .new has a subkey and .two a second value: neither is judged; .txt has a key of its own
  // under HKEY_CLASSES_ROOT with values, so its FileExts entry is valid.
  EXPECT_EQ(RunRegistryTest<TInvalidFileAssoc>(),
            (Problems{"HKEY_CLASSES_ROOT\\.abc||Reference to invalid program ID (ProgID) "
                      "\"Gone.Document\"|invalid key",
                      "HKEY_CLASSES_ROOT\\.empty||Key is empty|empty key",
                      fileExts + ".gone||Invalid file type association for extension "
                                 "\".gone\"|invalid key"}));
}

// GoogleTest builds a new fixture for each TEST_F, so every COM test starts with a registry
// machine of its own and cannot see keys or files from another test.
class COMTest : public ::testing::Test {
 protected:
  test::RegistryMachine machine_;
  // The scripts write below HKEY_LOCAL_MACHINE\SOFTWARE\Classes, but the problems are named
  // through the merged root, so expected paths start with this prefix.
  const std::string cls_ = "HKEY_CLASSES_ROOT\\";
};

// Class 1 brings a program ID and an application ID, and all three problems must land in one
// group. Class 2 has only a server and stays single. Class 3 has a CodeBase value and class 4 a
// path in System32, and neither is reported. Class 5 has both kinds of server, and its missing
// LocalServer32 program is not reported beside the InprocServer32 entry. Class 6 shows that the
// Wow6432Node branch is searched too.
TEST_F(COMTest, AClassWithAMissingServerFormsALinkedGroupWithItsProgramAndApplicationIDs) {
  machine_.Reg(
      R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{11111111-2222-3333-4444-555555555555}]
"AppID"="{AAAAAAAA-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{11111111-2222-3333-4444-555555555555}\InprocServer32]
@="\"C:\\Gone\\linked.dll\""
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{11111111-2222-3333-4444-555555555555}\ProgID]
@="Linked.Class.1"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Linked.Class.1\CLSID]
@="{11111111-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID\{AAAAAAAA-2222-3333-4444-555555555555}]
@="Linked"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{22222222-2222-3333-4444-555555555555}\LocalServer32]
@="C:\\Gone\\alone.exe"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{33333333-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Gone\\managed.dll"
"CodeBase"="file:///C:/Gone/managed.dll"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{44444444-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Windows\\System32\\gone.dll"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{55555555-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Windows\\System32\\present.dll"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{55555555-2222-3333-4444-555555555555}\LocalServer32]
@="C:\\Gone\\ignored.exe"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Wow6432Node\CLSID\{66666666-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Gone32\\status.dll"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{77777777-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Gone\\locked.dll"
)reg");
  // The protection is set on the class key, which is the key a problem would name, and not on the
  // InprocServer32 subkey that holds the path.
  machine_.ReadOnlyKey(HKEY_LOCAL_MACHINE,
                       "SOFTWARE\\Classes\\CLSID\\{77777777-2222-3333-4444-555555555555}");
  // A named run is used because the checks below need the filled problem list as well as the
  // texts.
  test::TestRun<TInvalidCOM> run;
  EXPECT_EQ(run.problems,
            (Problems{cls_ + "CLSID\\{11111111-2222-3333-4444-555555555555}||File "
                             "\"C:\\Gone\\linked.dll\" does not exist|invalid key",
                      cls_ + "Linked.Class.1||Invalid COM class identifier (CLSID) reference|"
                             "invalid key",
                      cls_ + "AppID\\{AAAAAAAA-2222-3333-4444-555555555555}||Invalid application "
                             "ID (AppID) reference|invalid key",
                      cls_ + "CLSID\\{22222222-2222-3333-4444-555555555555}||File "
                             "\"C:\\Gone\\alone.exe\" does not exist|invalid key",
                      cls_ + "Wow6432Node\\CLSID\\{66666666-2222-3333-4444-555555555555}||File "
                             "\"C:\\Gone32\\status.dll\" does not exist|invalid key"}))
      << "the linked program ID is not reported a second time by the program-ID stage, a key "
         "the user may not change not at all";
  // The shared list has the same order as the texts above, so entries 0 to 2 are the class, its
  // program ID and its application ID, and entry 3 is the class with alone.exe.
  TtalvoInvalidRegistryItems& list = InvalidRegistryItems();
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.Items(i)->GroupID(), 100001) << i;
    // The caption is the bare file name, although the registry data is a quoted full path.
    EXPECT_EQ(list.Items(i)->GroupCaption, "linked.dll");
    EXPECT_TRUE(list.Items(i)->Linked());
    EXPECT_FALSE(list.Items(i)->GetCheckVisible()) << "a linked problem shows no check box";
  }
  // A class that pulls in no other key stays in the test's general group, 100000, without a
  // caption. The linked group has the next number, 100001.
  EXPECT_EQ(list.Items(3)->GroupID(), 100000);
  EXPECT_EQ(list.Items(3)->GroupCaption, "");
  EXPECT_EQ(list.GetGroupName(100001), "Invalid COM References: \"linked.dll\"");
  // GetTextItem wants a group's position, not its ID, so the ID must go through
  // TranslateGroupIDToIndex first. The number in brackets counts the three linked problems.
  EXPECT_EQ(list.GetTextItem(0, 0, list.TranslateGroupIDToIndex(100001), 0),
            "Invalid COM References: \"linked.dll\" [3]*");
  EXPECT_EQ(list.GetGroupName(100000), "Invalid COM References");
}

// Without the 64-bit view (Windows XP, any 32-bit Windows) the class key is read through the
// reader that the server and program-ID lookups open and close again: its AppID is read first.
TEST_F(COMTest, AClassesApplicationIDIsReportedWithoutThe64BitView) {
  // The Windows version is set before the keys are written and before the test runs, so the whole
  // test sees a system without the 64-bit view.
  machine_.SetWindows(5, 1, false);
  // The default value of application ID A names application ID B. The reference is followed, so
  // one missing server yields four problems.
  machine_.Reg(
      R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{11111111-2222-3333-4444-555555555555}]
"AppID"="{AAAAAAAA-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{11111111-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Gone\\xp.dll"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{11111111-2222-3333-4444-555555555555}\ProgID]
@="Xp.Class.1"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Xp.Class.1\CLSID]
@="{11111111-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID\{AAAAAAAA-2222-3333-4444-555555555555}]
@="{BBBBBBBB-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID\{BBBBBBBB-2222-3333-4444-555555555555}]
)reg");
  // The order follows the links: class, program ID, then the application ID named by the class,
  // and last the one that this application ID names.
  EXPECT_EQ(RunRegistryTest<TInvalidCOM>(),
            (Problems{cls_ + "CLSID\\{11111111-2222-3333-4444-555555555555}||File "
                             "\"C:\\Gone\\xp.dll\" does not exist|invalid key",
                      cls_ + "Xp.Class.1||Invalid COM class identifier (CLSID) reference|"
                             "invalid key",
                      cls_ + "AppID\\{AAAAAAAA-2222-3333-4444-555555555555}||Invalid application "
                             "ID (AppID) reference|invalid key",
                      cls_ + "AppID\\{BBBBBBBB-2222-3333-4444-555555555555}||Invalid application "
                             "ID (AppID) reference|invalid key"}));
}

// Library A1 has one good version and one dead one, so just its 2.0 key is reported. In A2 no file
// exists, so the whole library is reported, with the win64 file in the text. A3 has no version at
// all and is reported as an invalid reference.
TEST_F(COMTest, TypeLibrariesAreJudgedBeforeTheInterfacesThatNameThem) {
  // This is the one type library file the script names that exists, and it keeps A1 alive.
  machine_.File("C:\\App\\one.tlb");
  // Interface B1 names A1, which still has a good version, and passes. B2 names the dead A2 and is
  // reported at its TypeLib subkey. The interface starting with 00020000 names A2 as well but is
  // left alone. B3 is empty and reported as such, while the last interface is just as empty and is
  // not.
  machine_.Reg(
      R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{A1000000-0000-0000-0000-000000000001}\1.0\0\win32]
@="C:\\App\\one.tlb"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{A1000000-0000-0000-0000-000000000001}\2.0\0\win32]
@="C:\\Gone\\two.tlb"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{A2000000-0000-0000-0000-000000000002}\1.0\409\win32]
@="C:\\Gone\\all32.tlb"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{A2000000-0000-0000-0000-000000000002}\1.0\409\win64]
@="C:\\Gone\\all64.tlb"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{A3000000-0000-0000-0000-000000000003}]
@="No versions"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{B1000000-0000-0000-0000-000000000001}\TypeLib]
@="{A1000000-0000-0000-0000-000000000001}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{B2000000-0000-0000-0000-000000000002}\TypeLib]
@="{A2000000-0000-0000-0000-000000000002}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{00020000-0000-0000-0000-000000000002}\TypeLib]
@="{A2000000-0000-0000-0000-000000000002}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{B3000000-0000-0000-0000-000000000003}]
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{5E828A63-0327-40CC-861E-0C1508853487}]
)reg");
  const Problems problems = RunRegistryTest<TInvalidCOM>();
  // The interfaces are recorded as they are judged; the type libraries when the test ends.
  EXPECT_EQ(problems,
            (Problems{cls_ + "Interface\\{B2000000-0000-0000-0000-000000000002}\\TypeLib||Invalid "
                             "type library (TypeLib) reference "
                             "{A2000000-0000-0000-0000-000000000002}|invalid key",
                      cls_ + "Interface\\{B3000000-0000-0000-0000-000000000003}||Key is "
                             "empty|empty key",
                      cls_ + "TypeLib\\{A1000000-0000-0000-0000-000000000001}\\2.0||File "
                             "\"C:\\Gone\\two.tlb\" does not exist|invalid key",
                      cls_ + "TypeLib\\{A2000000-0000-0000-0000-000000000002}||File "
                             "\"C:\\Gone\\all64.tlb\" does not exist|invalid key",
                      cls_ + "TypeLib\\{A3000000-0000-0000-0000-000000000003}||Invalid type "
                             "library (TypeLib) reference|invalid key"}));
}

// Dangling.Class and Microsoft.Gone point to the same missing class, so only the name makes the
// second one exempt. A class identifier without braces counts as found whether the class key is
// written without braces (Bare.Class) or with them (Braced.Class). Text that is no GUID is not
// judged. The problem names the program ID's key, not its CLSID subkey.
TEST_F(COMTest, ProgramIDsWhoseClassDoesNotExist) {
  machine_.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Dangling.Class\CLSID]
@="{77777777-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Bare.Class\CLSID]
@="88888888-2222-3333-4444-555555555555"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\88888888-2222-3333-4444-555555555555]
@="Written without braces"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Braced.Class\CLSID]
@="99999999-2222-3333-4444-555555555555"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{99999999-2222-3333-4444-555555555555}]
@="Written with braces"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Microsoft.Gone\CLSID]
@="{77777777-2222-3333-4444-555555555555}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\NotAGuid.Class\CLSID]
@="not a guid"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Wow6432Node\Dangling32.Class\CLSID]
@="{77777777-2222-3333-4444-555555555555}"
)reg");
  EXPECT_EQ(RunRegistryTest<TInvalidCOM>(),
            (Problems{cls_ + "Dangling.Class||Invalid COM class identifier (CLSID) reference|"
                             "invalid key",
                      cls_ + "Wow6432Node\\Dangling32.Class||Invalid COM class identifier (CLSID) "
                             "reference|invalid key"}));
}

// Type libraries are recorded when the test ends, so a stop in the middle must still pass through
// that last step or their problems would be lost.
TEST_F(COMTest, AStoppedTestStillReportsTheTypeLibrariesItJudged) {
  machine_.Reg(
      R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{A3000000-0000-0000-0000-000000000003}]
@="No versions"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{B3000000-0000-0000-0000-000000000003}]
)reg");
  // The problem list is shared and this test drives the object itself instead of using
  // RunRegistryTest, so it has to empty the list first.
  InvalidRegistryItems().Clear();
  TInvalidCOM test;
  // The handler captures the test object by reference and stops it through StopTest, leaving the
  // last parameter, the bool, untouched.
  test.OnTestProgress = [&](void*, int32_t position, int32_t, const std::string&, bool&) {
    if (position == 1) test.StopTest();  // after the type library, before the interface
  };
  test.PerformTest();
  EXPECT_EQ(test.Status(), TTestStatus::tsCanceled);
  // The empty interface B3 would be reported in a full run, as the type library test shows. Its
  // absence proves that the stop took effect before the interfaces.
  EXPECT_EQ(test::ProblemTexts(),
            (Problems{cls_ + "TypeLib\\{A3000000-0000-0000-0000-000000000003}||Invalid type "
                             "library (TypeLib) reference|invalid key"}));
}

// Braces are optional but must come as a pair, so an opening brace alone fails.
TEST(COMTexts, GuidTexts) {
  EXPECT_TRUE(IsGuidText("{11111111-2222-3333-4444-555555555555}"));
  EXPECT_TRUE(IsGuidText("11111111-2222-3333-4444-555555555555"));
  EXPECT_FALSE(IsGuidText("{11111111-2222-3333-4444-555555555555"));
  // The length is right, but the first dash comes one place late, after nine digits instead of
  // eight, so the positions of the dashes are checked too.
  EXPECT_FALSE(IsGuidText("{111111112-222-3333-4444-555555555555}"));
  EXPECT_FALSE(IsGuidText(""));
  // The brace is skipped before the zeros are looked for. The interface left alone in the type
  // library test has an identifier of this form.
  EXPECT_TRUE(HasZeroPrefix("{00020400-0000-0000-C000-000000000046}"));
  EXPECT_FALSE(HasZeroPrefix("{10020400-0000-0000-C000-000000000046}"));
}

}  // namespace
}  // namespace nimbrel
