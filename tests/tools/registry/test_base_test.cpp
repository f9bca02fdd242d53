// The registry test base: one run over the search keys (events, statuses, stopping it in the
// walk and in the verdicts, errors, exclusions), the repair of each kind of problem, and the test
// list.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/registry/registry.h"
#include "registry_test_support.h"
#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {
namespace {

// A test that records what it is asked: every judged item becomes a problem of its kind.
class ProbeTest : public TtalvoRegistryTest {
 public:
  // The name set here comes back in the progress text as "Scanning for Probe" and in the list's
  // AssignTo output as "Probe". The walk starts from this one search key, so a test that unchecks
  // entry 0 leaves nothing to enumerate.
  ProbeTest() {
    FTestName = "Probe";
    AddPathToSearch(HKEY_CURRENT_USER, "Software\\Probe", "", true, true, true, 5);
  }
  std::string ClassName() const override { return "ProbeTest"; }
  // Empty unless a test sets it. It runs after the item is recorded, so an item whose handler
  // throws is still present in judged.
  std::function<void(TRegistryItem&)> onItem;
  int afterEnumeration = 0;
  std::vector<std::string> judged;

 protected:
  void AfterEnumeration() override { ++afterEnumeration; }
  // The base verdict runs first, then the item is noted as key, bar, value name. A key itself has
  // an empty value name, so A gives "Software\Probe\A|" while its value gives
  // "Software\Probe\A|v".
  void TestItem(TRegistryItem& item, bool& cancel) override {
    TtalvoRegistryTest::TestItem(item, cancel);
    judged.push_back(item.KeyName() + "|" + item.ValueName());
    if (onItem) onItem(item);
  }
};

class TestBase : public ::testing::Test {
 protected:
  // Three subkeys and one value yield four judged items: A, A's value v, B and C. The counts and
  // positions expected by the tests below depend on exactly this content.
  void SetUp() override {
    machine_.Reg(R"reg([HKEY_CURRENT_USER\Software\Probe\A]
"v"="1"
[HKEY_CURRENT_USER\Software\Probe\B]
[HKEY_CURRENT_USER\Software\Probe\C]
)reg");
  }
  test::RegistryMachine machine_;
};

TEST_F(TestBase, ARunReportsItsStagesAndEndsCompleted) {
  ProbeTest test;
  // The index has no effect on the order of the run here; it is what the final "done 4" event has
  // to echo.
  test.SetTestIndex(4);
  std::vector<std::string> events;
  test.OnTestBegin = [&](void* sender) {
    EXPECT_EQ(sender, &test);
    events.push_back("begin");
  };
  test.OnTestProgress = [&](void*, int32_t position, int32_t max, const std::string& msg, bool&) {
    events.push_back(std::to_string(position) + "/" + std::to_string(max) + " " + msg);
  };
  test.OnTestDone = [&](void*, int32_t index) {
    events.push_back("done " + std::to_string(index));
  };
  test.PerformTest();
  EXPECT_EQ(test.Status(), TTestStatus::tsCompleted);
  EXPECT_EQ(test.afterEnumeration, 1);
  // A key is judged before its own values, and those before the next sibling key. The search key
  // Software\Probe itself is not among the items.
  EXPECT_EQ(test.judged, (std::vector<std::string>{"Software\\Probe\\A|", "Software\\Probe\\A|v",
                                                   "Software\\Probe\\B|", "Software\\Probe\\C|"}));
  const std::string walk = "Please wait while enumerating the Registry";
  // During the walk the total is still unknown, so after an opening 0/0 the position is reported
  // as -1 with a maximum of 0. Once the four items are collected, the verdicts count from 0/4 to
  // 3/4, which makes the position zero-based.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "begin", "0/0 " + walk, "-1/0 " + walk, "-1/0 " + walk, "-1/0 " + walk,
                        "-1/0 " + walk, "0/4 Scanning for Probe", "1/4 Scanning for Probe",
                        "2/4 Scanning for Probe", "3/4 Scanning for Probe", "done 4"}));

  // Unchecked search keys are not walked: the run completes with nothing.
  test.SearchKeys()[0].Checked = false;
  // The probe keeps adding to this vector across runs, so without clearing it the four items of
  // the first run would hide an empty second one.
  test.judged.clear();
  test.PerformTest();
  EXPECT_TRUE(test.judged.empty());
  EXPECT_EQ(test.Status(), TTestStatus::tsCompleted);
}

TEST_F(TestBase, StoppingInTheWalkJudgesNothingStoppingInTheVerdictsEndsAfterTheCurrentItem) {
  ProbeTest test;
  int doneEvents = 0;
  test.OnTestDone = [&](void*, int32_t) { ++doneEvents; };
  test.OnTestProgress = [&](void*, int32_t position, int32_t, const std::string&, bool&) {
    // The first progress event has position 0, so waiting for -1 places the stop inside the walk
    // rather than before it.
    if (position == -1) test.StopTest();
  };
  test.PerformTest();
  EXPECT_TRUE(test.judged.empty());
  EXPECT_EQ(test.afterEnumeration, 0);
  EXPECT_EQ(doneEvents, 1) << "the end is still announced";
  EXPECT_EQ(test.Status(), TTestStatus::tsCanceled);

  // Replacing the handler is needed to get past the walk this time. The same object is run again,
  // which also shows that an earlier stop does not carry over into a new PerformTest.
  test.OnTestProgress = [&](void*, int32_t position, int32_t, const std::string&, bool&) {
    if (position == 1) test.StopTest();
  };
  test.PerformTest();
  // Position 1 is the second of four items, so two are judged and two are left. The stopped first
  // run added nothing to judged, so the count belongs to this run alone.
  EXPECT_EQ(test.judged.size(), 2u) << "the item being judged is finished";
  EXPECT_EQ(test.Status(), TTestStatus::tsCanceled);
  EXPECT_EQ(doneEvents, 2);
}

TEST_F(TestBase, AVerdictThatRaisesEndsTheRunWithoutItsEnd) {
  ProbeTest test;
  int doneEvents = 0;
  test.OnTestDone = [&](void*, int32_t) { ++doneEvents; };
  test.onItem = [](TRegistryItem&) { throw std::runtime_error("verdict failed"); };
  EXPECT_THROW(test.PerformTest(), std::runtime_error);
  // The exception passes straight through PerformTest, so neither the final status nor the done
  // event is reached. A caller cannot rely on OnTestDone alone to learn that a run is over.
  EXPECT_EQ(test.Status(), TTestStatus::tsTesting);
  EXPECT_EQ(doneEvents, 0);
}

TEST_F(TestBase, GlobalExclusionsComeFirst) {
  ProbeTest test;
  // Both lists hold the same key with opposite recursive flags, so the flag returned by IsExcluded
  // reveals which list answered.
  test.TestExclusions().AddExclusion("HKEY_CURRENT_USER\\Software\\Probe\\A", false, "", false);
  GlobalExclusions().AddExclusion("HKEY_CURRENT_USER\\Software\\Probe\\A", true, "", false);
  TRegExclusionValue value;
  // The path is given in another letter case than the entry, so a match also proves that the
  // comparison ignores case.
  ASSERT_TRUE(test.IsExcluded("HKEY_CURRENT_USER\\SOFTWARE\\PROBE\\A", value));
  EXPECT_TRUE(value.Recursive) << "the global entry's flags";
  test.PerformTest();
  // Excluding A removes its value v as well, which brings the four items down to two.
  EXPECT_EQ(test.judged, (std::vector<std::string>{"Software\\Probe\\B|", "Software\\Probe\\C|"}));
  // With the global entry gone, the same path falls through to the test's own list, whose entry is
  // not recursive.
  GlobalExclusions().Clear();
  ASSERT_TRUE(test.IsExcluded("HKEY_CURRENT_USER\\Software\\Probe\\A", value));
  EXPECT_FALSE(value.Recursive);
  EXPECT_FALSE(test.IsExcluded("HKEY_CURRENT_USER\\Software\\Probe\\B", value));
}

// ---- Repairs
// -------------------------------------------------------------------------------------

class Repairs : public ::testing::Test {
 protected:
  // Gone has both a value and a subkey, so deleting it must cope with a filled tree. The remaining
  // values cover the different data types, and the two DWORDs hold 1 and 9 so that a rename shows
  // whose data survived.
  void SetUp() override {
    machine_.Reg(R"reg([HKEY_CURRENT_USER\Software\R\Gone]
"x"="1"
[HKEY_CURRENT_USER\Software\R\Gone\Sub]
[HKEY_CURRENT_USER\Software\R]
"C:\\Old\\a.dll"=dword:00000001
"C:\\New\\a.dll"=dword:00000009
"Text"="C:\\Old\\t.exe"
"Expand"=hex(2):25,00,41,00,25,00,00,00
"Multi"=hex(7):61,00,00,00,00,00
"Number"=dword:00000005
"Case"="kept"
)reg");
  }
  // Adds an entry to the shared problem list and returns it for repair. The target decides the
  // outcome for a value: drInvalidValueData without one deletes the value, with one rewrites its
  // data. The entry keeps the address of test_, so it is usable only while this fixture lives.
  TtalvoInvalidRegistryItem& Problem(TDiagnosisResult kind, std::string key, std::string value,
                                     std::string target = {}) {
    TtalvoInvalidRegistryItem* item = InvalidRegistryItems().Add();
    item->RefTestObject = &test_;
    item->RootKey = HKEY_CURRENT_USER;
    item->KeyName = std::move(key);
    item->ValueName = std::move(value);
    item->DiagnosisResult = kind;
    if (!target.empty()) {
      TtalvoFileDetails* t = item->AvailableTargets().Add();
      const size_t slash = target.find_last_of('\\');
      // The folder keeps its trailing backslash: "C:\New\t.exe" splits into "C:\New\" and "t.exe".
      // Without a backslash the search returns npos, npos + 1 wraps to 0, and the whole text
      // becomes the file name.
      t->FilePath = target.substr(0, slash + 1);
      t->FileName = target.substr(slash + 1);
      item->SelectedTarget = 0;
    }
    return *item;
  }
  // An unopenable key and an unreadable value both give an empty result, so the tests can use it
  // to check for absence.
  static std::optional<platform::RegValue> Value(std::string_view key, std::string_view name) {
    platform::RegKeyHandle handle;
    if (platform::regOpenKey(HKEY_CURRENT_USER, key, 0, KEY_READ, handle.put()) != 0) return {};
    platform::RegValue v;
    if (platform::regQueryValue(handle.get(), name, v) != 0) return {};
    return v;
  }
  // Returns the names as they are stored, which a lookup by name would not reveal.
  static std::vector<std::string> ValueNames(std::string_view key) {
    platform::RegKeyHandle handle;
    std::vector<std::string> names;
    if (platform::regOpenKey(HKEY_CURRENT_USER, key, 0, KEY_READ, handle.put()) == 0)
      platform::regEnumValues(handle.get(), names);
    return names;
  }
  test::RegistryMachine machine_;
  ProbeTest test_;
};

TEST_F(Repairs, DeletesKeysWithEverythingBelowAndValues) {
  auto& key = Problem(TDiagnosisResult::drInvalidKey, "Software\\R\\Gone", "");
  test_.RepairInvalidItem(key);
  EXPECT_EQ(key.RepairStatus, TRepairStatus::rsRepaired);
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, "Software\\R\\Gone", false));
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, "Software\\R", false));

  auto& value = Problem(TDiagnosisResult::drInvalidValueData, "Software\\R", "Text");
  test_.RepairInvalidItem(value);
  EXPECT_EQ(value.RepairStatus, TRepairStatus::rsRepaired);
  EXPECT_FALSE(Value("Software\\R", "Text"));

  // An empty key goes even with a replacement chosen; what is gone already fails.
  auto& empty = Problem(TDiagnosisResult::drEmptyKey, "Software\\R\\Gone", "", "C:\\New\\x.exe");
  // The first repair already removed this key, so there is nothing left to delete and the status
  // must say so.
  test_.RepairInvalidItem(empty);
  EXPECT_EQ(empty.RepairStatus, TRepairStatus::rsFailedToRepair);
  // An empty key name addresses HKEY_CURRENT_USER itself.
  auto& root = Problem(TDiagnosisResult::drEmptyKey, "", "");
  test_.RepairInvalidItem(root);
  EXPECT_EQ(root.RepairStatus, TRepairStatus::rsFailedToRepair) << "a root is never deleted";
}

TEST_F(Repairs, RewritesTextValuesKeepingTheirTypeAndRefusesOthers) {
  // One row per value: the type and bytes expected after the repair. A type of 0 marks a value
  // that must stay absent.
  struct Case {
    const char* value;
    uint32_t type;
    bool repaired;
    std::string data;
  };
  // Registry text is stored as UTF-16LE, so a terminator takes two bytes. REG_MULTI_SZ needs four:
  // one terminator for the string and one for the list.
  const std::string text = platform::utf8ToUtf16le("C:\\New\\t.exe");
  const Case cases[] = {
      {"Text", platform::regtype::Sz, true, text + std::string(2, '\0')},
      {"Expand", platform::regtype::ExpandSz, true, text + std::string(2, '\0')},
      {"Multi", platform::regtype::MultiSz, true, text + std::string(4, '\0')},
      {"Number", platform::regtype::Dword, false, std::string("\x05\0\0\0", 4)},
      {"Missing", 0, false, ""},
  };
  for (const Case& c : cases) {
    auto& item =
        Problem(TDiagnosisResult::drInvalidValueData, "Software\\R", c.value, "C:\\New\\t.exe");
    test_.RepairInvalidItem(item);
    EXPECT_EQ(item.RepairStatus == TRepairStatus::rsRepaired, c.repaired) << c.value;
    auto after = Value("Software\\R", c.value);
    // A failed repair of a missing value must not create it as a side effect.
    if (c.type == 0) {
      EXPECT_FALSE(after) << c.value;
      continue;
    }
    // The assertion leaves the test before an empty optional would be dereferenced below.
    ASSERT_TRUE(after) << c.value;
    EXPECT_EQ(after->type, c.type) << c.value;
    EXPECT_EQ(after->data, c.data) << c.value;
  }
}

TEST_F(Repairs, RenamesAValueButNeverOverAnotherOne) {
  // The new name is taken: nothing changes and the repair fails.
  auto& taken = Problem(TDiagnosisResult::drInvalidValueName, "Software\\R", "C:\\Old\\a.dll",
                        "C:\\New\\a.dll");
  test_.RepairInvalidItem(taken);
  EXPECT_EQ(taken.RepairStatus, TRepairStatus::rsFailedToRepair);
  // Comparing raw bytes needs the explicit length of 4, since a string built from the literal
  // alone would end at its first zero byte. The 9 and the 1 are both still in place.
  EXPECT_EQ(Value("Software\\R", "C:\\New\\a.dll")->data, std::string("\x09\0\0\0", 4));
  EXPECT_EQ(Value("Software\\R", "C:\\Old\\a.dll")->data, std::string("\x01\0\0\0", 4));

  auto& fresh = Problem(TDiagnosisResult::drInvalidValueName, "Software\\R", "C:\\Old\\a.dll",
                        "C:\\Other\\a.dll");
  // The refused attempt left the old value intact, so it can be renamed now. Its data, 1, must
  // appear under the free name and the old name must vanish.
  test_.RepairInvalidItem(fresh);
  EXPECT_EQ(fresh.RepairStatus, TRepairStatus::rsRepaired);
  EXPECT_FALSE(Value("Software\\R", "C:\\Old\\a.dll"));
  EXPECT_EQ(Value("Software\\R", "C:\\Other\\a.dll")->data, std::string("\x01\0\0\0", 4));

  // Only the letter case differs: the value takes the new spelling and keeps its data.
  auto& cased = Problem(TDiagnosisResult::drInvalidValueName, "Software\\R", "Case", "X\\CASE");
  test_.RepairInvalidItem(cased);
  EXPECT_EQ(cased.RepairStatus, TRepairStatus::rsRepaired);
  const auto names = ValueNames("Software\\R");
  EXPECT_NE(std::find(names.begin(), names.end(), "X\\CASE"), names.end());
  EXPECT_EQ(Value("Software\\R", "X\\CASE")->data,
            platform::utf8ToUtf16le("kept") + std::string(2, '\0'));
}

// ---- The test list
// -------------------------------------------------------------------------------

TEST(TestList, EntriesOwnTheirTestsAndNumberThem) {
  test::RegistryMachine machine;
  TtalvoRegistryCleanerTests list;
  int progress = 0;
  // The returned pointer is used again after the second AddTest, so entries must keep their
  // address while the list grows.
  TtalvoRegistryCleanerTestItem* first =
      list.AddTest(RegistryTestClass<ProbeTest>(),
                   [&](void*, int32_t, int32_t, const std::string&, bool&) { ++progress; }, {}, {});
  TtalvoRegistryCleanerTestItem* second = list.AddTest(RegistryTestClass<ProbeTest>());
  EXPECT_EQ(first->TestObject()->TestIndex(), 0);
  EXPECT_EQ(second->TestObject()->TestIndex(), 1);
  EXPECT_EQ(second->GroupID(), 1);
  EXPECT_EQ(list.TestByIndex(1), second->TestObject());
  // No keys are loaded in this test, yet the run still reports progress and ends completed, which
  // the status check further down relies on.
  first->TestObject()->PerformTest();
  EXPECT_GT(progress, 0) << "the handler was installed";

  second->TestObject()->SetSkippedInvalidItemCount(3);
  list.ResetSkippedInvalidItemCounts();
  EXPECT_EQ(second->TestObject()->SkippedInvalidItemCount(), 0);
  // The status is set by hand so that StopAllTests meets one waiting and one completed test, and
  // only the waiting one changes.
  second->TestObject()->SetStatus(TTestStatus::tsPending);
  list.StopAllTests();
  EXPECT_EQ(second->TestObject()->Status(), TTestStatus::tsCanceled);
  EXPECT_EQ(first->TestObject()->Status(), TTestStatus::tsCompleted) << "a finished test stays";
  // The old entry shows that AssignTo replaces the contents instead of appending to them.
  std::vector<std::string> names = {"stale"};
  list.AssignTo(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Probe", "Probe"}));
  // An entry without a test object answers with a fixed text instead of dereferencing null.
  EXPECT_EQ(TtalvoRegistryCleanerTestItem(nullptr).TestName(), "Test object not available");
}

}  // namespace
}  // namespace nimbrel
