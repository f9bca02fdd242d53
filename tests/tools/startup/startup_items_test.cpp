// What every entry shares: its data, start and stop through the machine's processes, delete
// and block, the program-extension check, the XML form and the recreation from it, the profile
// restore and the black list.
#include "tools/startup/talvoStartupItems2.h"

#include <set>

#include <sys/stat.h>

#include <filesystem>

#include "helpers/md5.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "startup_support.h"
#include "tools/startup/talvoGorsewatchBlackList.h"
#include "tools/startup/talvoStartupDigest.h"
#include "tools/startup/talvoStartupItemsFiles.h"
#include "tools/startup/talvoStartupItemsIE.h"
#include "tools/startup/talvoStartupItemsRegistry.h"
#include "tools/startup/talvoStartupSources.h"

namespace nimbrel {
namespace {

using S = TtalvoStartupItemStatus;
using A = TtalvoStartupItemAllowedAction;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

constexpr const char* kCURun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class StartupItemsTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    program("C:\\Tools\\app.exe");
    reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"App"="C:\\Tools\\app.exe -min"
)");
  }
  std::unique_ptr<TtalvoStartupItemBase> entry() {
    test::Items items = scan(TtalvoStartupItemCURun::Class());
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? nullptr : std::move(items[0]);
  }
  static test::Items recreate(const pugi::xml_node& node) {
    test::Items out;
    TtalvoStartupItemBase::NewItemFromXMLNode(node, [&](std::unique_ptr<TtalvoStartupItemBase> i,
                                                        bool&) { out.push_back(std::move(i)); });
    return out;
  }
};

TEST_F(StartupItemsTest, ANewEntryAndItsClassification) {
  auto item = TtalvoStartupItemCURun::Class()->Create();
  EXPECT_EQ(item->LookupInfo(), "<[no]>");
  EXPECT_FALSE(item->LookupLoaded());
  EXPECT_EQ(item->CategoryID(), -1);
  EXPECT_EQ(item->BVAItemID(), -1);
  EXPECT_EQ(item->StartupMode(), TJclServiceStartType::sstAuto);
  EXPECT_TRUE(item->Statuses().Empty());
  EXPECT_EQ(item->AllowedActions(),
            (TtalvoStartupItemAllowedActions{A::aaEnable, A::aaDisable, A::aaStart, A::aaStop,
                                             A::aaRestart, A::aaDelete, A::aaBlock, A::aaMove}));

  item->UpdateLookupInfo(7, 99, "Utility", "A utility", "", false);
  EXPECT_EQ(item->LookupInfo(), "A utility");  // an empty text takes the category description
  EXPECT_EQ(item->Category(), "Utility");
  EXPECT_EQ(item->BVAItemID(), 99);
  item->UpdateLookupInfo(7, 99, "Utility", "ignored", "Looked up", false);
  EXPECT_EQ(item->LookupInfo(), "A utility");  // a loaded text is kept ...
  item->UpdateLookupInfo(7, 99, "Utility", "ignored", "Dangerous program", true);
  EXPECT_EQ(item->LookupInfo(), "Dangerous program");  // ... unless the program is dangerous
  item->UpdateLookupInfo(7, 99, "Utility", "Again", "", false);
  EXPECT_EQ(item->LookupInfo(), "Again");
}

TEST_F(StartupItemsTest, StartAndStopGoThroughTheMachinesProcesses) {
  auto item = entry();
  // Stop and restart of an entry that does not run do nothing.
  item->Stop();
  item->Restart();
  // The machine's program cannot run here: the start leaves the entry not running.
  item->Start();
  EXPECT_FALSE(item->Has(S::isRunning));
  bool logged = false;
  for (const auto& line : platform::readCommandLog())
    logged = logged || line.commandLine.find("app.exe\" -min") != std::string::npos;
  EXPECT_TRUE(logged);

  // A running program is terminated (and leaves the machine's process list).
  running("C:\\Tools\\app.exe", 5150);
  auto again = entry();
  ASSERT_TRUE(again->Has(S::isRunning));
  std::vector<uint16_t> positions;
  again->Stop([&](uint16_t max, uint16_t pos, bool&) {
    EXPECT_EQ(max, 100);
    positions.push_back(pos);
  });
  EXPECT_EQ(positions, (std::vector<uint16_t>{20, 50, 80, 100}));
  EXPECT_FALSE(again->Has(S::isRunning));
  EXPECT_FALSE(platform::findMachineProcess(5150));
  // Marked running, but its process is gone: the mark goes and the stop fails.
  again->Statuses().Include(S::isRunning);
  try {
    again->Stop();
    FAIL() << "no failure";
  } catch (const EtalvoStartupItem& e) {
    EXPECT_STREQ(e.what(), "Unable to complete the operation for \"app.exe\".");
  }
  EXPECT_FALSE(again->Has(S::isRunning));

  // An invalid entry does not start; one that may not start says so.
  again->Statuses().Include(S::isInvalid);
  again->AllowedActions().Exclude(A::aaStart);
  again->Start();
  again->Statuses().Exclude(S::isInvalid);
  try {
    again->Start();
    FAIL() << "started";
  } catch (const EtalvoStartupItem& e) {
    EXPECT_STREQ(e.what(), "Starting of the \"app.exe\" startup item is not allowed.");
  }
}

TEST_F(StartupItemsTest, DeleteAndBlock) {
  auto item = entry();
  // May be blocked, delete fails (another program removed the value): blocked, no error.
  ASSERT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, kCURun, "App", false));
  item->DeleteAndBlock();
  EXPECT_TRUE(item->Has(S::isBlocked));
  EXPECT_TRUE(IsFileBlacklisted("app.exe"));
  // Blocked already: nothing happens, even without the right to block.
  item->AllowedActions().Exclude(A::aaBlock);
  item->Block();

  // May not be blocked: the delete's error, a line feed and the blocking text.
  auto other = TtalvoStartupItemCURun::Class()->Create();
  other->FileSummary().SetFullCommandLine("C:\\Tools\\other.exe");
  other->AllowedActions().Exclude(A::aaBlock);
  try {
    other->DeleteAndBlock();
    FAIL() << "blocked";
  } catch (const EtalvoStartupItem& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to complete the operation for \"other.exe\".\n"
                 "Blocking of the \"other.exe\" startup item is not allowed.");
  }
  EXPECT_FALSE(other->Has(S::isBlocked));
}

TEST_F(StartupItemsTest, ProgramExtensionsComeFromTheUsersList) {
  EXPECT_FALSE(IsProgramFileExtension("C:\\Tools\\x"));
  EXPECT_TRUE(IsProgramFileExtension("C:\\Tools\\x.co"));  // a substring of "com"
  EXPECT_TRUE(IsProgramFileExtension("C:\\Tools\\X.EXE"));
  EXPECT_FALSE(IsProgramFileExtension("C:\\Tools\\x.txt"));
  // The list is read once per machine.
  reg(R"([HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Windows]
"Programs"="EXE PIF"
)");
  EXPECT_TRUE(IsProgramFileExtension("C:\\Tools\\x.com"));
  platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
  EXPECT_FALSE(IsProgramFileExtension("C:\\Tools\\x.com"));
  EXPECT_TRUE(IsProgramFileExtension("C:\\Tools\\x.pif"));
}

TEST_F(StartupItemsTest, TheXmlFormAndTheEntryMadeFromIt) {
  auto item = entry();
  item->SaveToXMLNode(pugi::xml_node());  // no node: nothing
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  item->SaveToXMLNode(node);
  std::vector<std::string> names;
  for (pugi::xml_node child : node.children()) names.push_back(child.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Source",
                                             "Name",
                                             "Path",
                                             "AbsolutePath",
                                             "Parameters",
                                             "Reference",
                                             "RegValueName",
                                             "ServiceStatus",
                                             "Automatic",
                                             "Disabled",
                                             "Excluded",
                                             "Delay",
                                             "MD5",
                                             "FV_FileVersion",
                                             "FV_Description",
                                             "FV_Copyright",
                                             "FV_Company",
                                             "FV_Name",
                                             "FV_Language",
                                             "FV_OriginalName",
                                             "FV_Product",
                                             "FV_ProductVersion"}));
  EXPECT_STREQ(node.child_value("Source"), "HKCU: Run");
  EXPECT_STREQ(node.child_value("Name"), "app.exe");
  EXPECT_STREQ(node.child_value("Path"), "C:\\Tools\\");
  EXPECT_STREQ(node.child_value("Parameters"), "-min");
  EXPECT_STREQ(node.child_value("Reference"),
               ("HKEY_CURRENT_USER\\" + std::string(kCURun)).c_str());
  EXPECT_STREQ(node.child_value("RegValueName"), "App");
  EXPECT_STREQ(node.child_value("Excluded"), "0");
  EXPECT_STREQ(node.child_value("Delay"), "0");
  EXPECT_STREQ(node.child_value("FV_Copyright"), "");
  EXPECT_STREQ(node.child_value("FV_Company"), "Vendor");
  EXPECT_EQ(std::string(node.child_value("MD5")), item->FileSummary().MD5());

  // Recreated: the same class, identity, command line and stored facts, without a file read.
  test::Items again = recreate(node);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->ClassType(), TtalvoStartupItemCURun::Class());
  EXPECT_EQ(again[0]->IDHash(), item->IDHash());
  EXPECT_EQ(again[0]->FileSummary().FullCommandLine(), "C:\\Tools\\app.exe -min");
  EXPECT_EQ(again[0]->ReferenceField(), kCURun);  // the root name is dropped
  EXPECT_EQ(again[0]->FileSummary().Company(), "Vendor");
  EXPECT_FALSE(again[0]->FileSummary().VersionLoaded());
  EXPECT_EQ(again[0]->RemoteMachineName(), "");

  // The source's letter case does not matter; an unknown source gives nothing.
  node.child("Source").text().set("hkcu: run");
  node.remove_child("Automatic");
  again = recreate(node);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->ClassType(), TtalvoStartupItemCURun::Class());
  EXPECT_EQ(again[0]->StartupMode(), TJclServiceStartType::sstAuto);
  node.append_child("Automatic").text().set("0");
  node.child("Disabled").text().set("1");
  again = recreate(node);
  EXPECT_EQ(again[0]->StartupMode(), TJclServiceStartType::sstDemand);
  EXPECT_TRUE(again[0]->Has(S::isDisabled));
  node.child("Source").text().set("HKCU: Nowhere");
  EXPECT_TRUE(recreate(node).empty());
  node.child("Source").text().set("");
  EXPECT_TRUE(recreate(node).empty());
  // A delay that is no number raises, and nothing is reported.
  node.child("Source").text().set("HKCU: Run");
  node.child("Delay").text().set("soon");
  EXPECT_THROW(recreate(node), std::invalid_argument);
  node.child("Delay").text().set("45");
  again = recreate(node);
  EXPECT_EQ(dynamic_cast<TtalvoStartupItemRegistryDelayable&>(*again[0]).DelayTime(), 45);
  // A CDATA section counts as the element's text.
  node.remove_child("Name");
  node.append_child("Name").append_child(pugi::node_cdata).set_value("app.exe");
  EXPECT_EQ(recreate(node).size(), 1u);
}

TEST_F(StartupItemsTest, TheProfileRestoreMakesTheMachineMatchAStoredEntry) {
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  entry()->SaveToXMLNode(node);
  // Stored disabled: the live entry is disabled.
  node.child("Disabled").text().set("1");
  TtalvoStartupItemBase::NewEntryFromXMLNode(node);
  std::string disabledKey =
      "software\\talvo\\Corvane\\Startup Manager\\Configuration\\Disabled\\"
      "Registry\\HKEY_CURRENT_USER\\" +
      std::string(kCURun);
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kCURun, "App"));
  EXPECT_TRUE(value(HKEY_CURRENT_USER, disabledKey, "App"));
  // Stored enabled: enabled again.
  node.child("Disabled").text().set("0");
  TtalvoStartupItemBase::NewEntryFromXMLNode(node);
  EXPECT_TRUE(value(HKEY_CURRENT_USER, kCURun, "App"));
  // No live match: a new value is written under the command line's file part.
  node.child("Parameters").text().set("-other");
  TtalvoStartupItemBase::NewEntryFromXMLNode(node);
  EXPECT_TRUE(value(HKEY_CURRENT_USER, kCURun, "app.exe -other"));
  // Internet Explorer add-ons are not restored.
  node.child("Source").text().set("IE: BHO");
  TtalvoStartupItemBase::NewEntryFromXMLNode(node);
  TtalvoStartupItemBase::NewEntryFromXMLNode(pugi::xml_node());
}

TEST_F(StartupItemsTest, EachScanLooksAtTheFilesAnew) {
  EXPECT_FALSE(entry()->Has(S::isInvalid));
  ASSERT_FALSE(platform::deleteFile("C:\\Tools\\app.exe"));
  EXPECT_TRUE(entry()->Has(S::isInvalid));
  {
    // Within one memo a path is looked for once.
    TStartupFileExistenceMemo memo;
    EXPECT_FALSE(StartupFileExists("C:\\Tools\\app.exe"));
    program("C:\\Tools\\app.exe");
    EXPECT_FALSE(StartupFileExists("c:\\tools\\APP.EXE"));
  }
  EXPECT_TRUE(StartupFileExists("C:\\Tools\\app.exe"));
}

TEST_F(StartupItemsTest, AProgramThatIsALinkToANamedPipeIsListedWithoutWaiting) {
  // Opened for reading, a pipe without a writer would wait for ever: the facts never read it.
  const std::filesystem::path tools = *platform::toLinuxPath("C:\\Tools");
  ASSERT_EQ(::mkfifo((tools / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(tools / "pipe", tools / "piped.exe");
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"Piped"="C:\\Tools\\piped.exe"
)");
  EXPECT_EQ(MD5Print(MD5File("C:\\Tools\\piped.exe")), MD5Print(MD5String({})));
  test::Items items = scan(TtalvoStartupItemCURun::Class());
  ASSERT_EQ(items.size(), 2u);
  for (auto& item : items) {
    pugi::xml_document doc;
    item->SaveToXMLNode(doc.append_child("Item"));  // every file fact, the digest too
    EXPECT_FALSE(doc.child("Item").child("Path").empty());
  }
}

TEST_F(StartupItemsTest, EverySourceOnce) {
  const auto& sources = AllStartupSources();
  EXPECT_EQ(sources.size(), 23u);
  std::set<TStartupReferenceType> kinds;
  for (TtalvoStartupItemClass c : sources) kinds.insert(c->Proto().GetReferenceType());
  EXPECT_EQ(kinds.size(), sources.size());
  size_t listed = 0;
  ScanAllStartupSources([&](std::unique_ptr<TtalvoStartupItemBase>, bool&) { ++listed; });
  EXPECT_GT(listed, 0u);
}

TEST(StartupDigestTest, SideBySideDigestsAreEachTextsMD5) {
  // Lengths on each side of the padding's block boundaries and past the side-by-side buffers,
  // digested in groups of one to one more than side by side (lanes of different lengths together).
  const size_t lengths[] = {0, 1, 55, 56, 63, 64, 119, 120, 127, 128, 183, 184, 300, 3};
  std::vector<std::string> texts;
  for (size_t length : lengths) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('!' + (i * 7 + length) % 200);
    texts.push_back(text);
  }
  for (size_t group = 1; group <= kStartupDigestLanes + 1; ++group)
    for (size_t first = 0; first + group <= texts.size(); first += group) {
      std::vector<std::string> digests;
      for (size_t i = 0; i < group; ++i) digests.push_back(texts[first + i]);
      std::vector<std::string*> places;
      for (std::string& d : digests) places.push_back(&d);
      StartupDigestsInPlace(places);
      for (size_t i = 0; i < group; ++i)
        EXPECT_EQ(digests[i], MD5Print(MD5String(texts[first + i])))
            << "length " << texts[first + i].size() << " in a group of " << group;
    }
  std::string abc = "abc";
  std::string* one[] = {&abc};
  StartupDigestsInPlace(one);
  EXPECT_EQ(abc, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(StartupItemsTest, ListedIdentitiesMatchTheirTextsAndAStopEndsTheListing) {
  // More entries than are digested together, one with a text outside ASCII.
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"B"="C:\\Tools\\b.exe"
"C"="C:\\Tools\\c.exe /x"
"D"="C:\\Tools\\d.exe"
"Café"="C:\\Tools\\café.exe"
"E"="C:\\Tools\\e.exe"
"F"="C:\\Tools\\f.exe"
"G"="C:\\Tools\\g.exe"
"H"="C:\\Tools\\h.exe -h"
"I"="C:\\Tools\\i.exe"
"J"="C:\\Tools\\j.exe"
)");
  const test::Items items = scan(TtalvoStartupItemCURun::Class());
  ASSERT_GT(items.size(), kStartupDigestLanes);
  ASSERT_EQ(items.size(), 11u);
  std::set<std::string> identities;
  int accented = 0;
  for (const auto& item : items) {
    const TtalvoFileSummary& summary = item->FileSummary();
    const auto& value = dynamic_cast<const TtalvoStartupItemRegistry&>(*item).RegProperName();
    EXPECT_EQ(item->IDHash(),
              StartupIDHash({item->ReferenceField(), item->RemoteMachineName(), summary.FileName(),
                             summary.FileParams().empty() ? "" : " ", summary.FileParams(), value}))
        << value;
    identities.insert(item->IDHash());
    accented += value == "Café";
  }
  EXPECT_EQ(accented, 1);
  EXPECT_EQ(identities.size(), items.size());

  std::vector<std::string> seen;
  TtalvoStartupItemCURun::Class()->Scan(
      [&](std::unique_ptr<TtalvoStartupItemBase> item, bool& findNext) {
        seen.push_back(item->IDHash());
        findNext = seen.size() < 2;
      },
      "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], items[0]->IDHash());
  EXPECT_EQ(seen[1], items[1]->IDHash());
}

TEST_F(StartupItemsTest, TheBlackList) {
  for (const char* never : {"EXPLORER.EXE", "C:\\Windows\\explorer.exe", "  explorer.exe  ",
                            "svchost.exe", "ipconfig /renew"}) {
    EXPECT_FALSE(CanBlockFile(never)) << never;
    EXPECT_FALSE(AddFileToBlacklist(never)) << never;
  }
  EXPECT_TRUE(CanBlockFile("ipconfig.exe"));
  EXPECT_TRUE(AddFileToBlacklist("Tool.exe"));
  EXPECT_FALSE(AddFileToBlacklist("tool.EXE"));  // the same file in another case
  EXPECT_TRUE(AddFileToBlacklist("other.exe"));
  const std::string key = "SOFTWARE\\Wow6432Node\\talvo\\Corvane\\Bastionet\\Gorsewatch\\Black";
  std::vector<std::string> entries;
  ASSERT_EQ(
      platform::MachineRegistry::current()->subKeyNames(HKEY_LOCAL_MACHINE, key, false, entries),
      0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0], entries[1]);
  for (const std::string& e : entries) {
    EXPECT_EQ(e.size(), 38u);
    EXPECT_EQ(value(HKEY_LOCAL_MACHINE, key + "\\" + e, "Enabled")->data,
              std::string("\1\0\0\0", 4));
    EXPECT_EQ(value(HKEY_LOCAL_MACHINE, key + "\\" + e, "LastAlert")->data, std::string(8, '\0'));
    EXPECT_EQ(value(HKEY_LOCAL_MACHINE, key + "\\" + e, "AlertCount")->data, std::string(4, '\0'));
  }
  // A disabled entry does not count: the next add writes an enabled one.
  std::string found;
  FindBlacklistEntry(kGorsewatchBlackListKey, "tool.exe", found);
  ASSERT_FALSE(found.empty());
  ASSERT_TRUE(WriteRegistryInteger(found, "Enabled", 0, false, HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(IsFileBlacklisted("tool.exe"));
  EXPECT_TRUE(AddFileToBlacklist("tool.exe"));
  EXPECT_TRUE(IsFileBlacklisted("TOOL.exe"));
  std::string program;
  EXPECT_TRUE(ExtractBlacklistProgram("\"C:\\Tools\\tool.exe\" /run", true, program));
  EXPECT_EQ(program, "C:\\Tools\\tool.exe");
}

}  // namespace
}  // namespace nimbrel
