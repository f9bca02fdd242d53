// The registry walker and the exclusions: what is listed in which order, the 2049-byte limit,
// how values render, both kinds of exclusion, the view, cancelling, and the user exclusion list.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/registry/registry.h"
#include "registry_test_support.h"
#include "tools/registry/talvoRegistryEnumeration.h"

namespace nimbrel {
namespace {

// Each item as "<key>|<value>|<data>|<values>/<keys>|<def>".
std::vector<std::string> Walk(std::string_view path, bool subKeys, bool values,
                              TCheckExclusion exclusion = {}, TEnumProgressProc progress = {},
                              HKEY root = HKEY_CURRENT_USER) {
  TRegistryEnumeration walker(std::move(exclusion), std::move(progress));
  TRegItems items;
  // The 7 is an arbitrary stage number. The loop below expects it back on each item, so Walk
  // checks that the walker passes it on in all tests that use this helper.
  walker.EnumAllKeys(root, path, subKeys, values, items, 7);
  std::vector<std::string> out;
  for (const auto& item : items) {
    EXPECT_EQ(item->Stage(), 7);
    out.push_back(item->KeyName() + "|" + item->ValueName() + "|" + item->ValueData() + "|" +
                  std::to_string(item->ValuesNumber()) + "/" + std::to_string(item->KeysNumber()) +
                  (item->DefExists() ? "|def" : ""));
  }
  return out;
}

// The exclusions are captured by reference, so they must outlive the returned function. In these
// tests the walk ends before the list does.
TCheckExclusion From(const TRegExclusions& exclusions) {
  return [&exclusions](const std::string& path, TRegExclusionValue& value) {
    return exclusions.Find(path, value);
  };
}

// gtest builds a fresh fixture for each test, so changes to the registry or the Windows version do
// not reach the next one.
class Walker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree has one case of each kind: T with a value, A with a default value, a named value
    // and a subkey, and B with nothing.
    machine_.Reg(R"([HKEY_CURRENT_USER\Software\T]
"v1"="one"
[HKEY_CURRENT_USER\Software\T\A]
@="a default"
"x"=dword:00000001
[HKEY_CURRENT_USER\Software\T\A\A1]
"deep"="value"
[HKEY_CURRENT_USER\Software\T\B]
)");
  }
  test::RegistryMachine machine_;
};

TEST_F(Walker, ListsDepthFirstWithValuesBeforeSubkeys) {
  // A key's row carries its default data and its counts as values/keys: A has two values, the
  // default included, and one subkey, hence 2/1. Rows for values leave both counts at 0, which
  // tells them apart from key rows.
  EXPECT_EQ(Walk("Software\\T", true, true),
            (std::vector<std::string>{
                "Software\\T|v1|one|0/0", "Software\\T\\A||a default|2/1|def",
                "Software\\T\\A||a default|0/0",  // the default value, listed as a value
                "Software\\T\\A|x|1|0/0", "Software\\T\\A\\A1|||1/0",
                "Software\\T\\A\\A1|deep|value|0/0", "Software\\T\\B|||0/0"}));
  // The start key itself is never listed; one leading backslash is the same path.
  EXPECT_EQ(Walk("\\Software\\T", true, true), Walk("Software\\T", true, true));
}

TEST_F(Walker, WithoutRecursionListsOnlyTheDirectSubkeysWithTheirCounts) {
  EXPECT_EQ(
      Walk("Software\\T", false, false),
      (std::vector<std::string>{"Software\\T\\A||a default|2/1|def", "Software\\T\\B|||0/0"}));
  // With values on and recursion off, the values of the start key are listed but not those of its
  // subkeys, so x of A is missing.
  EXPECT_EQ(Walk("Software\\T", false, true),
            (std::vector<std::string>{"Software\\T|v1|one|0/0", "Software\\T\\A||a default|2/1|def",
                                      "Software\\T\\B|||0/0"}));
}

TEST_F(Walker, AStartKeyThatDoesNotExistGivesNothing) {
  // A missing start key gives an empty list and no exception, unlike a hive that cannot be read,
  // which throws in the last walker test.
  EXPECT_TRUE(Walk("Software\\Missing", true, true).empty());
  EXPECT_TRUE(Walk("", false, false, {}, {}, 0x12345678).empty()) << "not a key at all";
}

TEST_F(Walker, RendersValuesByTypeAndSkipsDataBeyond2049Bytes) {
  const std::string longText(1100, 'x');  // 2,202 bytes with its NUL
  // The value named fits has 1,023 characters, which take 2 * 1023 + 2 = 2,048 bytes with the NUL
  // and stay within the limit. One more character would make 2,050 and be skipped.
  machine_.Reg(
      "[HKEY_CURRENT_USER\\Software\\V]\n"
      "\"dword\"=dword:ffffffff\n"
      "\"qword\"=hex(b):fe,ff,ff,ff,ff,ff,ff,ff\n"
      "\"bin\"=hex:01,02\n"
      "\"multi\"=hex(7):61,00,00,00,00,00\n"
      "\"big-endian\"=hex(5):00,00,00,01\n"
      "\"cut\"=hex(1):61,00,62,00,00,00,63,00,00,00\n"
      "\"odd\"=hex(1):61,00,62\n"
      "\"expand\"=hex(2):25,00,41,00,25,00,00,00\n"
      "\"long\"=\"" +
      longText +
      "\"\n"
      "\"fits\"=\"" +
      std::string(1023, 'y') +
      "\"\n"
      "[HKEY_CURRENT_USER\\Software\\V\\LongDefault]\n"
      "@=\"" +
      longText + "\"\n");
  // Numbers are read as signed, so ffffffff gives -1 and the little-endian fe,ff,... gives -2.
  // Text ends at the first NUL, so cut yields ab, and a trailing half character is dropped, so odd
  // yields a. The value long has no row at all, while LongDefault keeps its key row, without data
  // or def but with its value counted.
  EXPECT_EQ(Walk("Software\\V", false, true),
            (std::vector<std::string>{
                "Software\\V|dword|-1|0/0", "Software\\V|qword|-2|0/0",
                "Software\\V|bin|<Binary>|0/0", "Software\\V|multi|<Multi string>|0/0",
                "Software\\V|big-endian||0/0", "Software\\V|cut|ab|0/0", "Software\\V|odd|a|0/0",
                "Software\\V|expand|%A%|0/0", "Software\\V|fits|" + std::string(1023, 'y') + "|0/0",
                "Software\\V\\LongDefault|||1/0"}));
}

TEST_F(Walker, ARecursiveExclusionSkipsTheSubtreeAPlainOneOnlyTheKey) {
  TRegExclusions exclusions;
  exclusions.AddExclusion("HKEY_CURRENT_USER\\Software\\T\\A", true, "", false);
  EXPECT_EQ(Walk("Software\\T", true, true, From(exclusions)),
            (std::vector<std::string>{"Software\\T|v1|one|0/0", "Software\\T\\B|||0/0"}));

  // The path matches in another case, and the later flag wins: the entry is now plain, which the
  // rows for A's values and for A1 confirm.
  exclusions.AddExclusion("hkey_current_user\\software\\t\\a", false, "", false);  // replaces
  // Only A's own key row, the one with 2/1 and def, is missing. The walk still opens A and lists
  // what it holds.
  EXPECT_EQ(
      Walk("Software\\T", true, true, From(exclusions)),
      (std::vector<std::string>{"Software\\T|v1|one|0/0", "Software\\T\\A||a default|0/0",
                                "Software\\T\\A|x|1|0/0", "Software\\T\\A\\A1|||1/0",
                                "Software\\T\\A\\A1|deep|value|0/0", "Software\\T\\B|||0/0"}));

  // Without recursion the flag makes no difference.
  for (bool recursive : {true, false}) {
    // A walk without recursion does not enter A anyway, so leaving out its row is all that either
    // kind can do.
    exclusions.AddExclusion("HKEY_CURRENT_USER\\Software\\T\\A", recursive, "", false);
    EXPECT_EQ(Walk("Software\\T", false, false, From(exclusions)),
              (std::vector<std::string>{"Software\\T\\B|||0/0"}));
  }
}

TEST_F(Walker, AValueExclusionMatchesThatValueOnlyInAnyCase) {
  TRegExclusions exclusions;
  // The exclusion is written with a capital X and the registry has a small x. Its path is the key
  // and the value name joined by a backslash, which is the form Contains is asked for next.
  exclusions.AddExclusion("HKEY_CURRENT_USER\\Software\\T\\A", false, "X", false);
  EXPECT_TRUE(exclusions.Contains("hkey_current_user\\SOFTWARE\\t\\a\\x"));
  EXPECT_FALSE(exclusions.Contains("HKEY_CURRENT_USER\\Software\\T\\A"));
  EXPECT_FALSE(exclusions.Contains("HKEY_CURRENT_USER\\Software\\T\\A\\X\\Y"));
  EXPECT_EQ(
      Walk("Software\\T\\A", false, true, From(exclusions)),
      (std::vector<std::string>{"Software\\T\\A||a default|0/0", "Software\\T\\A\\A1|||1/0"}));
}

TEST_F(Walker, AnEmptyExclusionKeyIsAProgrammingError) {
  TRegExclusions exclusions;
  try {
    exclusions.AddExclusion("", true, "", false);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // The text is searched for and not compared whole, since the assertion message may hold more
    // than this sentence.
    EXPECT_NE(std::string(e.what()).find("Exclusion key can not be empty"), std::string::npos);
  }
  // The refused call must leave the list as it was, without a half-made entry.
  EXPECT_TRUE(exclusions.IsEmpty());
}

TEST_F(Walker, ACancelFromTheProgressCallbackStopsBeforeTheNextSubkey) {
  int opened = 0;
  const auto items = Walk("Software\\T", true, true, {}, [&](bool& cancelled) {
    // The second key opened is A: its item and its values are listed (values are not checked),
    // then the walk stops before A1 and B.
    if (++opened == 2) cancelled = true;
  });
  // B hangs from T, one level above the place of the cancel, so its absence shows that the stop
  // also ends the loops of the parent keys.
  EXPECT_EQ(items,
            (std::vector<std::string>{"Software\\T|v1|one|0/0", "Software\\T\\A||a default|2/1|def",
                                      "Software\\T\\A||a default|0/0", "Software\\T\\A|x|1|0/0"}));
}

TEST_F(Walker, Reads64BitViewOnlyOnWindows7AndLater) {
  machine_.Reg(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Native]
[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Vendor\Redirected]
)");
  EXPECT_TRUE(RegistryCleanerUses64BitView());
  // The two planted keys show which view is read: the 64-bit view of SOFTWARE\Vendor holds Native,
  // and the 32-bit view of the same path is redirected to Wow6432Node and holds Redirected.
  EXPECT_EQ(Walk("SOFTWARE\\Vendor", false, false, {}, {}, HKEY_LOCAL_MACHINE),
            (std::vector<std::string>{"SOFTWARE\\Vendor\\Native|||0/0"}));
  machine_.SetWindows(6, 0, true);  // Vista, 64-bit: the program's own 32-bit view
  EXPECT_FALSE(RegistryCleanerUses64BitView());
  // The call is the same as before the version change, and the listed path keeps the name that was
  // asked for, without Wow6432Node.
  EXPECT_EQ(Walk("SOFTWARE\\Vendor", false, false, {}, {}, HKEY_LOCAL_MACHINE),
            (std::vector<std::string>{"SOFTWARE\\Vendor\\Redirected|||0/0"}));
}

TEST(RegistryPump, RunsPendingWorkAndKeepsAQuitInForce) {
  // The main loop is shared by the whole process, so it is reset here and again at the end to keep
  // the posted quit from reaching other tests.
  auto& loop = platform::mainLoop();
  loop.reset();
  int ran = 0;
  loop.post([&] { ++ran; });
  loop.postQuit(3);
  loop.post([&] { ++ran; });
  // The second task was posted after the quit and still runs, so the pump goes on past a quit and
  // does not stop at it.
  ProcessRegistryPendingMessages();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(loop.quitRequested()) << "the quit reaches the main loop afterwards";
  // The exit code posted before the pump arrives unchanged.
  EXPECT_EQ(loop.runUntilQuit(), 3);
  loop.reset();
}

TEST(UserExclusions, KeepOneRowPerKeyAndValueWithTheFirstFlags) {
  TExclusions list;
  TExclusionItem* first = list.AddExclusion("HKEY_CURRENT_USER\\Software\\A", true, "V", false);
  // The second call differs in case and has both flags reversed. It returns the existing row and
  // ignores its own flags, whereas TRegExclusions above lets the later call replace the earlier
  // one.
  TExclusionItem* again = list.AddExclusion("hkey_current_user\\software\\a", false, "v", true);
  EXPECT_EQ(first, again);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_TRUE(first->Recursive);
  EXPECT_FALSE(first->PartialMatching);
  EXPECT_EQ(list.GetIndex("HKEY_CURRENT_USER\\SOFTWARE\\A", "V"), 0);
  // An empty value name means the key as a whole, which is a different row from the one for its
  // value V.
  EXPECT_EQ(list.GetIndex("HKEY_CURRENT_USER\\SOFTWARE\\A", ""), -1);

  list.AddExclusion("HKEY_LOCAL_MACHINE\\SOFTWARE\\B", false, "", false);
  TExclusions copy;
  copy.Assign(&list);
  // Assigning null leaves the copy as it is and does not empty it, as the count of 2 shows.
  copy.Assign(nullptr);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(1)->KeyName, "HKEY_LOCAL_MACHINE\\SOFTWARE\\B");

  // The grid: key and value columns, icons by the flags.
  EXPECT_EQ(copy.GetColumnName(0), "Key Name");
  EXPECT_EQ(copy.GetColumnName(1), "Value Name");
  // Row 0 is recursive and names a value, row 1 is neither, so they differ in both columns: icons
  // 2 and 3 against 1 and 0.
  EXPECT_EQ(copy.Items(0)->GetImageIndex(0, 0), 2);
  EXPECT_EQ(copy.Items(0)->GetImageIndex(1, 0), 3);
  EXPECT_EQ(copy.Items(1)->GetImageIndex(0, 0), 1);
  EXPECT_EQ(copy.Items(1)->GetImageIndex(1, 0), 0);
  EXPECT_EQ(copy.Items(1)->GetTextData(0), "HKEY_LOCAL_MACHINE\\SOFTWARE\\B");
  EXPECT_EQ(copy.Items(1)->GetHeight(), 18);
  EXPECT_FALSE(copy.voCheckSupport());
}

// A hive the walk cannot read fails it (and with it the test and the check) with the hive's
// name, never as a walk that found nothing; the other hives stay readable.
TEST_F(Walker, AHiveThatCannotBeReadFailsTheWalkWithItsName) {
  ASSERT_EQ(platform::flushRegistry(), 0);
  const std::filesystem::path software =
      platform::MachineRegistry::current()->hivePath(platform::HiveId::Software);
  std::string bytes = test::readFile(software);
  // The first four bytes are the signature of a hive file. The replacement has the same length, so
  // the rest of the file stays where it was.
  bytes.replace(0, 4, "junk");  // not a hive any more
  test::writeFile(software, bytes);
  machine_.SetWindows(6, 1, true);  // the machine opened again, the hive with it
  // The classes root is among the cases because its CLSID branch comes from the machine's SOFTWARE
  // hive, so the error has to name that hive there as well.
  const struct {
    HKEY root;
    const char* path;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE"},
      {HKEY_CLASSES_ROOT, "CLSID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      Walk(c.path, true, true, {}, {}, c.root);
      ADD_FAILURE() << "the walk ended as if the hive were readable";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the registry hive SOFTWARE cannot be read: ", 0), 0u)
          << e.what();
    }
  }
  // The three rows are v1, A and B, as in the test without recursion.
  EXPECT_EQ(Walk("Software\\T", false, true).size(), 3u);  // the user's hive as before
}

}  // namespace
}  // namespace nimbrel
