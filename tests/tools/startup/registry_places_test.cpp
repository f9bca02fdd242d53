// The Internet Explorer add-ons, the known libraries, Winlogon and BootExecute, on hives built
// from .reg text (the 32-bit view of a 64-bit machine).
#include "tools/startup/talvoStartupItemsIE.h"
#include "tools/startup/talvoStartupItemsWinlogon.h"

#include "platform/text.h"
#include "startup_support.h"

namespace nimbrel {
namespace {

using S = TtalvoStartupItemStatus;
using A = TtalvoStartupItemAllowedAction;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

// Relative to HKEY_CURRENT_USER, where the tests look for disabled copies even of machine-wide
// entries. The closing backslash lets a test append "Disabled\\Registry\\..." directly.
constexpr const char* kConfig = "software\\talvo\\Corvane\\Startup Manager\\Configuration\\";

// Add-ons: an extension with Exec and CLSID, one by CLSID, one without a file; toolbars named
// by CLSIDs of 38 characters and other lengths; two helper objects, one without a server; a
// menu extension with an accelerator mark.
constexpr const char* kAddOns = R"(
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Wow6432Node\CLSID\{11111111-2222-3333-4444-555555555555}\InprocServer32]
@="C:\\Addons\\bar.dll"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Wow6432Node\CLSID\{11111111-2222-3333-4444-555555555555}\InprocServer32\Nested]
"Keep"=dword:00000007

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Wow6432Node\CLSID\{22222222-2222-3333-4444-555555555555}\InprocServer32]
@=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,5c,00,\
  68,00,65,00,6c,00,70,00,2e,00,64,00,6c,00,6c,00,00,00

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Internet Explorer\Extensions\{AAAAAAAA-0000-0000-0000-000000000001}]
"Exec"="C:\\Addons\\button.exe"
"CLSID"="{11111111-2222-3333-4444-555555555555}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Internet Explorer\Extensions\{AAAAAAAA-0000-0000-0000-000000000002}]
"BandClsid"="{22222222-2222-3333-4444-555555555555}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Internet Explorer\Extensions\{AAAAAAAA-0000-0000-0000-000000000003}]
"ButtonText"="no file"

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Internet Explorer\Toolbar]
"{11111111-2222-3333-4444-555555555555}"=hex:00
"11111111-2222-3333-4444-555555555555"=""
"{11111111-2222-3333-4444-55555555555}"=""
"{11111111-2222-3333-4444-5555555555555}"=""
"{99999999-2222-3333-4444-555555555555}"=""

[HKEY_CURRENT_USER\Software\Microsoft\Internet Explorer\Toolbar\WebBrowser]
"{22222222-2222-3333-4444-555555555555}"=hex:00

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects\{11111111-2222-3333-4444-555555555555}]
"NoExplorer"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects\{11111111-2222-3333-4444-555555555555}\Settings]
"Mode"="fast"

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects\{99999999-2222-3333-4444-555555555555}]

[HKEY_CURRENT_USER\Software\Microsoft\Internet Explorer\MenuExt\&Send to &Notes]
@="C:\\Addons\\send.htm"
"Contexts"=dword:00000022
)";

// The place in the hive itself, with Wow6432Node spelled out, because keyExists and value are
// given the real location. Disabled copies and ReferenceField use the path without that part, so
// the two forms must not be mixed.
const char* kBHOKey =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// Each test starts from the same add-ons and files. A test that adds another add-on to the hive
// changes the counts that scan returns, so the expected sizes below depend on kAddOns.
class RegistryPlacesTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    reg(kAddOns);
    // The help.dll named by the second CLSID is left out on purpose: its entries are still listed,
    // and the second extension has to come out as invalid.
    for (const char* f : {"C:\\Addons\\bar.dll", "C:\\Addons\\button.exe", "C:\\Addons\\send.htm"})
      file(f);
  }
};

TEST_F(RegistryPlacesTest, TheFirstExtensionValueThatExistsDecidesEvenWhenEmpty) {
  // An empty Exec names no file: no entry, although the CLSID has a server.
  reg(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Internet Explorer\Extensions\{AAAAAAAA-0000-0000-0000-000000000004}]
"Exec"=""
"CLSID"="{11111111-2222-3333-4444-555555555555}"
)");
  // The two are the extensions ending in 1 and 2 from kAddOns; the one ending in 3 names no file.
  // If an empty Exec fell through to the CLSID, bar.dll would make this three.
  EXPECT_EQ(scan(TtalvoStartupItemIEBrowserExtensions::Class()).size(), 2u);
}

TEST_F(RegistryPlacesTest, AddOnsAndTheirFiles) {
  test::Items ext = scan(TtalvoStartupItemIEBrowserExtensions::Class());
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0]->FileName(), "C:\\Addons\\button.exe");  // Exec before CLSID
  // This extension has no Exec and no CLSID value, so BandClsid is followed to the InprocServer32
  // default value, which is stored as an expandable string.
  EXPECT_EQ(ext[1]->FileName(), "C:\\Windows\\help.dll");   // the band's server, expanded
  EXPECT_TRUE(ext[1]->Has(S::isInvalid));
  EXPECT_TRUE(ext[0]->Has(S::isRunning));  // an existing add-on counts as running
  EXPECT_FALSE(ext[0]->Allows(A::aaStart));
  EXPECT_TRUE(ext[0]->Allows(A::aaDisable));

  // Five names stand under this key. Without braces the name has 36 characters, and the two with a
  // digit too few or too many have 37 and 39. The 99999999 one has the right 38 characters, but no
  // server is registered for it.
  test::Items lm = scan(TtalvoStartupItemIEToolbarsLM::Class());
  ASSERT_EQ(lm.size(), 1u);  // only the braced 38-character name with a server
  EXPECT_EQ(lm[0]->FileName(), "C:\\Addons\\bar.dll");
  EXPECT_EQ(lm[0]->ClassType(), TtalvoStartupItemIEToolbarsLM::Class());
  // The user's toolbar is found in the WebBrowser subkey, which the source name shows as CU-WEB.
  // It is listed although its server file, help.dll, does not exist.
  test::Items cu = scan(TtalvoStartupItemIEToolbarsCU::Class());
  ASSERT_EQ(cu.size(), 1u);
  EXPECT_EQ(cu[0]->GetSourceName(), "IE: Toolbar[CU-WEB]");

  // Two helper objects are stored, but the 99999999 one has no CLSID entry, hence no file to show,
  // and is skipped.
  test::Items bho = scan(TtalvoStartupItemIEBrowserHelperObjects::Class());
  ASSERT_EQ(bho.size(), 1u);
  test::Items menu = scan(TtalvoStartupItemIEMenuExtensions::Class());
  ASSERT_EQ(menu.size(), 1u);
  // The name comes from the key "&Send to &Notes"; both accelerator marks are taken out, not just
  // the first.
  EXPECT_EQ(menu[0]->LookupInfo(), "Send to Notes");
  EXPECT_EQ(menu[0]->FileName(), "C:\\Addons\\send.htm");

  // Another computer cannot be reached: nothing from it, and no disabled copies either.
  EXPECT_TRUE(scan(TtalvoStartupItemIEBrowserHelperObjects::Class(), "\\\\FILESERVER").empty());

  // The XML has to say whether an entry is one value inside a shared key or a whole key of its
  // own. A toolbar is saved as "value" along with its value name, a helper object as "key".
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  lm[0]->SaveToXMLNode(node);
  EXPECT_STREQ(node.child_value("Parameters"), "value");
  EXPECT_STREQ(node.child_value("RegValueName"), "{11111111-2222-3333-4444-555555555555}");
  node = doc.append_child("Item");
  bho[0]->SaveToXMLNode(node);
  EXPECT_STREQ(node.child_value("Parameters"), "key");
}

// A helper object is a key with subkeys, so disabling has to carry the whole tree to the user's
// hive and enabling has to carry it back. The Settings subkey proves that the move goes below the
// first level.
TEST_F(RegistryPlacesTest, AHelperObjectComesBackWithItsNestedKeys) {
  test::Items bho = scan(TtalvoStartupItemIEBrowserHelperObjects::Class());
  const std::string live = std::string(kBHOKey) + "\\{11111111-2222-3333-4444-555555555555}";
  // The copy's path repeats the root name and the key as a 32-bit program names it, without
  // Wow6432Node, while live holds the redirected place.
  const std::string copy = std::string(kConfig) +
                           "Disabled\\Registry\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\"
                           "CurrentVersion\\Explorer\\Browser Helper Objects\\"
                           "{11111111-2222-3333-4444-555555555555}";
  // Kept whole, so that the later comparisons check the stored value itself and not just that some
  // value of this name exists.
  auto before = value(HKEY_LOCAL_MACHINE, live, "NoExplorer");
  bho[0]->Disable();
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, live));
  EXPECT_EQ(value(HKEY_CURRENT_USER, copy, "NoExplorer"), before);
  EXPECT_TRUE(value(HKEY_CURRENT_USER, copy + "\\Settings", "Mode"));

  // One entry, not two: the live key is gone and the object is now found among the disabled
  // copies.
  test::Items again = scan(TtalvoStartupItemIEBrowserHelperObjects::Class());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]->Has(S::isDisabled));
  // Enabling goes through the newly scanned entry. The older bho[0] is not told, and still carries
  // the disabled flag from its own Disable.
  again[0]->Enable();
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, live, "NoExplorer"), before);
  EXPECT_TRUE(value(HKEY_LOCAL_MACHINE, live + "\\Settings", "Mode"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, copy));

  // Deleting a disabled add-on deletes its copy, also right after it was disabled.
  bho[0]->Statuses().Exclude(S::isDisabled);
  // The flag cleared above was stale, since again[0] had put the key back. With object and
  // registry in step again, this call moves the key a second time, and Delete then has to find the
  // copy rather than the live key.
  bho[0]->Disable();
  bho[0]->Delete();
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, copy));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, live));
}

// A toolbar is one value in a key shared with other toolbars, so disabling must move that value
// alone.
TEST_F(RegistryPlacesTest, ToolbarsAreDisabledAsValues) {
  test::Items lm = scan(TtalvoStartupItemIEToolbarsLM::Class());
  lm[0]->Disable();
  const std::string copy =
      std::string(kConfig) +
      "Disabled\\Registry\\HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Toolbar";
  // The copy keeps the value name, which is the CLSID. It is the link back to the server, so the
  // next scan can find the file again.
  auto moved = value(HKEY_CURRENT_USER, copy, "{11111111-2222-3333-4444-555555555555}");
  ASSERT_TRUE(moved);
  // The value was written as hex:00, and its type has to survive the move; rewriting it as a
  // string would alter what enabling puts back.
  EXPECT_EQ(moved->type, platform::regtype::Binary);
  test::Items again = scan(TtalvoStartupItemIEToolbarsLM::Class());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]->Has(S::isDisabled));
  // A disabled entry reports the key it came from, not the place of its copy under the
  // configuration key.
  EXPECT_EQ(again[0]->ReferenceField(), "Software\\Microsoft\\Internet Explorer\\Toolbar");
}

// KnownDLLs holds library names plus DllDirectory, which names their folder and is no library.
// Three values therefore give two entries.
TEST_F(RegistryPlacesTest, KnownLibraries) {
  reg(R"([HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Session Manager\KnownDLLs]
"kernel32"="kernel32.dll"
"gone"="gone.dll"
"DllDirectory"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,00,00
)");
  file("C:\\Windows\\System32\\kernel32.dll");
  test::Items libs = scan(TtalvoStartupItemLibraries::Class());
  ASSERT_EQ(libs.size(), 2u);
  // The stored value is the bare name "kernel32.dll"; the entry holds the full path. The file was
  // created under "System32", so the lookup ignores case.
  EXPECT_EQ(libs[0]->FileName(), "C:\\Windows\\system32\\kernel32.dll");
  EXPECT_TRUE(libs[1]->Has(S::isInvalid));
  EXPECT_FALSE(libs[0]->Allows(A::aaStart));
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  libs[0]->SaveToXMLNode(node);
  // The XML keeps the path with its variable, while FileName above holds the expanded form.
  EXPECT_STREQ(node.child_value("Path"), "%SystemRoot%\\system32\\kernel32.dll");
  EXPECT_STREQ(node.child_value("RegValueName"), "kernel32");
}

// Each Winlogon value makes at most one entry, whatever its text holds. Commas are dropped from
// the command when it is read, but stay in the stored data.
TEST_F(RegistryPlacesTest, WinlogonValuesAreOneEntryEach) {
  reg(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows NT\CurrentVersion\Winlogon]
"Shell"="explorer.exe,C:\\Addons\\button.exe"
"Userinit"="C:\\Windows\\system32\\userinit.exe,"
"UIHost"=""
)");
  // Both programs named by Shell exist. The entry is still invalid below, because the joined text
  // names neither of them.
  file("C:\\Windows\\explorer.exe");
  file("C:\\Windows\\System32\\userinit.exe");
  test::Items shell = scan(TtalvoStartupItemWinlogonShell::Class());
  ASSERT_EQ(shell.size(), 1u);  // two programs separated by a comma are run together
  EXPECT_EQ(shell[0]->FileSummary().FullCommandLine(), "explorer.exeC:\\Addons\\button.exe");
  EXPECT_TRUE(shell[0]->Has(S::isInvalid));
  test::Items userinit = scan(TtalvoStartupItemWinlogonUserInit::Class());
  ASSERT_EQ(userinit.size(), 1u);
  // The comma at the end of the stored text is gone here, so the path matches the file created
  // above and the entry may be started.
  EXPECT_EQ(userinit[0]->FileName(), "C:\\Windows\\system32\\userinit.exe");
  EXPECT_EQ(dynamic_cast<TtalvoStartupItemRegistry&>(*userinit[0]).RegProperName(), "Userinit");
  EXPECT_TRUE(userinit[0]->Allows(A::aaStart));
  EXPECT_FALSE(shell[0]->Allows(A::aaStart));
  // UIHost is present but empty, which gives no entry rather than an invalid one.
  EXPECT_TRUE(scan(TtalvoStartupItemWinlogonUIHost::Class()).empty());
  EXPECT_EQ(userinit[0]->GetDescription(), "Winlogon Entries: Userinit");

  // Disabling moves the value as it is (with its comma).
  userinit[0]->Disable();
  auto copy = value(HKEY_CURRENT_USER,
                    std::string(kConfig) +
                        "Disabled\\Registry\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
                        "CurrentVersion\\Winlogon",
                    "Userinit");
  ASSERT_TRUE(copy);
  // The stored string is UTF-16LE with a terminator. The conversion yields the characters alone,
  // so two zero bytes are added for the comparison.
  EXPECT_EQ(copy->data,
            platform::utf8ToUtf16le("C:\\Windows\\system32\\userinit.exe,") + std::string(2, '\0'));
  // The copy is parsed by the same rules as the live value: its comma is dropped again and the
  // file name comes out as before.
  test::Items again = scan(TtalvoStartupItemWinlogonUserInit::Class());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]->Has(S::isDisabled));
  EXPECT_EQ(again[0]->FileName(), "C:\\Windows\\system32\\userinit.exe");
}

// The list is written and read through CurrentControlSet, as the program names the key. Where a
// test looks into the hive with value(), it uses ControlSet001, the set that name leads to.
class BootExecuteTest : public test::StartupTest {
 protected:
  // A failed ASSERT leaves this helper only, not the calling test; the test is marked as failed
  // and goes on.
  void lines(const std::vector<std::string>& list) {
    ASSERT_TRUE(WriteMultiStringValue(HKEY_LOCAL_MACHINE, key_, "BootExecute", list));
  }
  // EXPECT is used because ASSERT needs a function that returns void. The lines come back in
  // stored order with their blanks, so tests compare the exact text.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    EXPECT_TRUE(ReadMultiStringValue(HKEY_LOCAL_MACHINE, key_, "BootExecute", out));
    return out;
  }
  const std::string key_ = "System\\CurrentControlSet\\Control\\Session Manager";
};

TEST_F(BootExecuteTest, EveryLineIsAnEntry) {
  // The second line has blanks around it, the third repeats the first and the fourth is blank. The
  // repeat is kept as an entry and the blank line is not, so four lines give three entries.
  lines({"autocheck autochk *", "  C:\\Tools\\native.exe /q  ", "autocheck autochk *", " "});
  test::Items items = scan(TtalvoStartupItemBootExecute::Class());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->FileSummary().FullCommandLine(), "autocheck autochk *");
  EXPECT_EQ(items[0]->FileName(), "autocheck");              // quoted as the first word
  EXPECT_EQ(items[1]->FileName(), "C:\\Tools\\native.exe");  // not quoted: it names ".exe"
  EXPECT_EQ(items[1]->Params(), "/q");
  EXPECT_TRUE(items[0]->Has(S::isInvalid));
  // The hash follows from the content, so two equal lines share one. It cannot tell which of the
  // two lines an entry stands for.
  EXPECT_EQ(items[0]->IDHash(), items[2]->IDHash());
  // There is no store of disabled lines for this source, so an entry can be deleted but not
  // switched off.
  EXPECT_FALSE(items[0]->Allows(A::aaDisable));
  EXPECT_TRUE(items[0]->Allows(A::aaDelete));
  EXPECT_TRUE(scan(TtalvoStartupItemBootExecute::Class(), "\\\\FILESERVER").empty());
  // The first word is put in quotes so that the parser takes it as the file and the rest as
  // parameters. A single word has nothing to be split from and stays as it is.
  EXPECT_EQ(BootExecuteCommandLine("autocheck autochk /k:C *"), "\"autocheck\" autochk /k:C *");
  EXPECT_EQ(BootExecuteCommandLine("single"), "single");
}

TEST_F(BootExecuteTest, DeleteRemovesTheFirstMatchingLine) {
  // The first and last lines are equal, which shows which one a delete takes. The middle one has
  // outer blanks that the entry's own text no longer has.
  lines({"autocheck autochk *", "  C:\\Tools\\native.exe /q  ", "autocheck autochk *"});
  test::Items items = scan(TtalvoStartupItemBootExecute::Class());
  // Entries are matched by text, not by position. The first of the equal lines goes and the other
  // stays, so items[2] still finds a line to delete further down.
  items[0]->Delete();
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"  C:\\Tools\\native.exe /q  ", "autocheck autochk *"}));
  // A line stored with blanks around it is found by its trimmed text.
  items[1]->Delete();
  EXPECT_EQ(stored(), std::vector<std::string>{"autocheck autochk *"});
  // A delete that finds its line no more fails and leaves the list alone.
  EXPECT_THROW(items[1]->Delete(), EtalvoStartupItem);
  items[2]->Delete();
  EXPECT_TRUE(stored().empty());  // an empty list, not a deleted value
  auto v =
      value(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Control\\Session Manager", "BootExecute");
  // Removing the last line must leave the value in place as an empty multi-string, so the value is
  // read straight from the hive.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, platform::regtype::MultiSz);

  // NewEntry is called on the class's prototype object, so no scanned entry is needed. The cast to
  // a reference throws if the prototype is of another type.
  const auto& proto = dynamic_cast<const TtalvoStartupItemBootExecute&>(
      TtalvoStartupItemBootExecute::Class()->Proto());
  // Appending works on the list that the deletes above left empty.
  EXPECT_TRUE(proto.NewEntry("autocheck autochk *", false));
  EXPECT_EQ(stored(), std::vector<std::string>{"autocheck autochk *"});
  EXPECT_FALSE(proto.NewEntry("x", true));  // there is no disabled list to append to
}

}  // namespace
}  // namespace nimbrel
