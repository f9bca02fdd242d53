// The security tests' shared parts: findings (threat levels, check boxes, ignore flags, repair,
// hash, sort order), the stored table view and its record cursor, the lists of tests and states
// with their texts, and how a finding row draws its links.
#include "tools/security/talvoSecurityOptimizerCollections.h"

#include <gtest/gtest.h>

#include "security_machine.h"
#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

namespace nimbrel {
namespace {

using test::FakeProblem;
using test::FakeTest;
using Findings = test::SecurityMachine;

//! Records what is drawn; every character is 7 pixels wide, a line 13 high.
class FixedCanvas : public IItemCanvas {
 public:
  // Handed out by reference, so a colour the drawing code sets stays in font_, and TextOut records
  // it with the text drawn next.
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return 0; }
  void SetTextFlags(uint32_t) override {}
  void TextOut(int32_t x, int32_t y, std::string_view t) override {
    texts.push_back({x, y, std::string(t), font_.Color});
  }
  // The size counts bytes, so 7 pixels a character holds for one-byte characters. "Repair"
  // measures 6 * 7 = 42 wide, which the link test at the end relies on.
  TItemSize TextExtent(std::string_view t) override {
    return {static_cast<int32_t>(t.size()) * 7, 13};
  }
  uint32_t TabbedTextOut(int32_t, int32_t, std::string_view, int32_t) override { return 0; }
  uint32_t TabbedTextExtent(std::string_view, int32_t) override { return 0; }
  // A CalcRect call only measures and must leave no record, or a measured text would look drawn.
  // The rectangle is left as given, and the colour is recorded as 0, so a colour can be checked
  // only on text that came through TextOut.
  int32_t DrawText(std::string_view t, TItemRect& r, uint32_t flags) override {
    if ((flags & drawtext::CalcRect) == 0) texts.push_back({r.Left, r.Top, std::string(t), 0});
    return 13;
  }
  struct Text {
    int32_t x, y;
    std::string text;
    TItemColor color;
  };
  // The whole text must match, so "Repair" is not found within a longer line. The pointer leads
  // into texts and is dead once that vector grows or is cleared.
  const Text* Find(std::string_view text) const {
    for (const Text& t : texts)
      if (t.text == text) return &t;
    return nullptr;
  }
  std::vector<Text> texts;

 private:
  TItemFont font_;
};

// The test list takes the addresses of the other three lists, so it is declared last: members are
// built in order of declaration and destroyed in reverse, which lets the three outlive it.
class Lists {
 public:
  TtalvoSecurityTestStatusItems status;
  TtalvoSecurityProblemItems problems;
  TtalvoSecurityProblemItems ignored;
  TtalvoSecurityTestItems tests{&status, &problems, &ignored};

  // The cast holds because the row is made with the class of FakeTest. Each entry in levels
  // becomes one finding when the test is performed: {4, 5} gives two, and an empty list lets the
  // test pass. The returned reference is not the caller's to delete.
  FakeTest& Add(std::string name, std::vector<int32_t> levels,
                TSecurityTestGroup group = TSecurityTestGroup::stg_NetworkSettings) {
    auto* row = tests.AddTest(SecurityTestClass<FakeTest>(), group, "\\Key");
    auto& test = static_cast<FakeTest&>(*row->TestObject());
    // The chain runs right to left: TestName takes the moved string, and Name is then assigned
    // from TestName, not from the emptied parameter.
    test.Name = test.TestName = std::move(name);
    test.Levels = std::move(levels);
    return test;
  }
};

TEST_F(Findings, ThreatLevelsCheckBoxesAndSuggestions) {
  TtalvoSecurityProblemItems list;
  // Levels are held within 1 to 10: 0 and -3 become 1, 15 becomes 10, and 5 stays. Only the first
  // pair spells its type; the other braces are converted to it.
  for (auto [given, kept] : {std::pair{0, 1}, {15, 10}, {5, 5}, {-3, 1}}) {
    auto* item = list.AddEx<TtalvoSecurityProblemItem>();
    item->SetThreatLevel(given);
    EXPECT_EQ(item->ThreatLevel(), kept) << given;
  }
  // A finding that can be repaired starts checked; a suggestion has no check box.
  auto* finding = list.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  EXPECT_TRUE(finding->GetChecked());
  EXPECT_TRUE(finding->GetCheckVisible());
  auto* suggestion = list.AddEx<TtalvoSecurityProblemItem_Suggestion>();
  EXPECT_FALSE(suggestion->GetChecked());
  EXPECT_FALSE(suggestion->GetCheckVisible());
  EXPECT_EQ(suggestion->RepairStatus, TSecurityRepairStatus::rsNotRepairable);
  suggestion->SetChecked(true);
  EXPECT_FALSE(suggestion->GetChecked()) << "no check without a check box";
  finding->SetCheckVisible(false);
  EXPECT_FALSE(finding->GetChecked()) << "hiding the box unchecks";
  // Six items are in the list. The four plain ones from the loop start checked and still are; the
  // finding lost its check with its box, and the suggestion never had one.
  EXPECT_EQ(list.CheckedCount(), 4);
}

TEST_F(Findings, IgnoreFlagsAreWrittenUnderBothKindKeysAndAnswerTheTests) {
  Lists lists;
  FakeTest& test = lists.Add("A", {});
  auto* item = lists.problems.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  item->ServiceName = "RemoteRegistry";
  // Asked before anything is written, so a missing flag must read as not ignored.
  EXPECT_FALSE(test.IsProblemIgnored("WindowsServiceRunning", "RemoteRegistry"));

  // Ignoring for the session writes 1 under \IgnoreSession and leaves \Ignore at 0. The key ends
  // in the kind's name and the value is named after the service, which is how the test finds the
  // flag without having the finding.
  item->SetIgnored(true);
  EXPECT_EQ(UserFlag("\\IgnoreSession\\WindowsServiceRunning", "RemoteRegistry"), 1u);
  EXPECT_EQ(UserFlag("\\Ignore\\WindowsServiceRunning", "RemoteRegistry"), 0u);
  EXPECT_TRUE(test.IsProblemIgnored("WindowsServiceRunning", "RemoteRegistry"));
  // Kind and name must both match: another service of the same kind is not ignored, nor is the
  // same service under another kind.
  EXPECT_FALSE(test.IsProblemIgnored("WindowsServiceRunning", "Messenger"));
  EXPECT_FALSE(test.IsProblemIgnored("WindowsServiceNotRunning", "RemoteRegistry"));

  item->SetIgnored(false);
  EXPECT_FALSE(test.IsProblemIgnored("WindowsServiceRunning", "RemoteRegistry"));
  // The session flag was cleared just above, so both 1s read below come from this one call.
  // Clearing is not symmetrical: SetIgnoredPermanently(false) removes the \Ignore flag alone.
  item->SetIgnoredPermanently(true);
  EXPECT_TRUE(item->Ignored()) << "ignored for good is ignored";
  EXPECT_EQ(UserFlag("\\Ignore\\WindowsServiceRunning", "RemoteRegistry"), 1u);
  EXPECT_EQ(UserFlag("\\IgnoreSession\\WindowsServiceRunning", "RemoteRegistry"), 1u);
  item->SetIgnoredPermanently(false);
  EXPECT_TRUE(item->Ignored()) << "dropping the permanent flag keeps the session one";
  EXPECT_EQ(UserFlag("\\Ignore\\WindowsServiceRunning", "RemoteRegistry"), 0u);

  // A kind with one possible finding keeps its flag in the key's default value.
  ASSERT_TRUE(WriteRegistryBool(std::string(kSecurityOptimizerKey) + "\\Ignore\\NullSession", "",
                                true, false, HKEY_CURRENT_USER));
  // Only the \Ignore value was written, so the permanent flag is enough by itself for the answer.
  // An empty kind, as asked next, is not ignored.
  EXPECT_TRUE(test.IsProblemIgnored("NullSession", ""));
  EXPECT_FALSE(test.IsProblemIgnored("", ""));
}

TEST_F(Findings, RepairGoesThroughTheTestUnlessIgnoredOrRepaired) {
  Lists lists;
  FakeTest& test = lists.Add("A", {});
  auto* item = lists.problems.AddEx<FakeProblem>();
  // Repair reaches the test through this link. The orphan at the end has none, and its status
  // stays rsNone instead of turning into a failure.
  item->RefTestObject = &test;

  item->SetIgnored(true);
  item->Repair();
  EXPECT_EQ(test.Repairs, 0);
  item->SetIgnored(false);

  // The fake counts attempts, not successes: this failed one and the good one after it make the 2
  // expected at the end. The finding stays checked after the failure, so a second Repair is still
  // carried out.
  test.RepairSucceeds = false;
  item->Repair();
  EXPECT_EQ(item->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
  EXPECT_TRUE(item->GetCheckVisible()) << "a failed repair keeps its check box";
  EXPECT_TRUE(item->GetChecked());

  test.RepairSucceeds = true;
  item->Repair();
  EXPECT_EQ(item->RepairStatus, TSecurityRepairStatus::rsRepaired);
  EXPECT_FALSE(item->GetChecked());
  EXPECT_FALSE(item->GetCheckVisible());
  // The test was never performed, so its status before the repair was tsPending, and a repair must
  // not leave another one behind.
  EXPECT_EQ(test.Status(), TTestStatus::tsPending) << "the status is back";

  item->Repair();
  EXPECT_EQ(test.Repairs, 2) << "a repaired finding is left alone";

  auto* orphan = lists.problems.AddEx<FakeProblem>();
  orphan->Repair();
  EXPECT_EQ(orphan->RepairStatus, TSecurityRepairStatus::rsNone);
}

TEST_F(Findings, HashDigestsTestNameProblemNameAndLevel) {
  Lists lists;
  FakeTest& test = lists.Add("Null Sessions", {});
  auto* item = lists.problems.AddEx<TtalvoSecurityProblemItem>();
  item->ProblemName = "Null sessions are enabled";
  item->SetThreatLevel(4);
  // The fixed digests guard the recipe. Field 11 of the stored table, its key field, holds this
  // hash, so a change to what is digested would give the same finding another key.
  EXPECT_EQ(item->Hash(), "476f76ed5b6df46422abd7f4910bd89c") << "without a test";
  item->RefTestObject = &test;
  // The hash follows the current fields: linking the test adds its name to the digest, and the
  // same item answers differently from the line before.
  EXPECT_EQ(item->Hash(), "07caec806f9e38889ba0b116158a3a63");

  // A kind with fields digests the base hash followed by them.
  auto* service = lists.problems.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  // Both items share this test, so renaming it changes the first item's hash too. That is why the
  // first item is checked before this point.
  test.TestName = "Windows Remote Registry Service";
  service->RefTestObject = &test;
  service->ProblemName = "Windows Remote Registry Service is Enabled";
  service->SetThreatLevel(7);
  service->ServiceName = "RemoteRegistry";
  EXPECT_EQ(service->Hash(), "51c6fb4fc4903255cc1c7e94c663b5bf");
}

TEST_F(Findings, SortByThreatThenByTheLastMode) {
  TtalvoSecurityProblemItems list;
  // Items stay in the list, which owns them; the comparisons below work on pairs directly and do
  // not depend on the order of the rows.
  auto make = [&](int32_t level, const char* name, TSecurityRepairStatus status) {
    auto* item = list.AddEx<TtalvoSecurityProblemItem>();
    item->SetThreatLevel(level);
    item->ProblemName = name;
    item->RepairStatus = status;
    return item;
  };
  auto* high = make(7, "b", TSecurityRepairStatus::rsNone);
  auto* low = make(3, "B", TSecurityRepairStatus::rsNone);
  auto* lowRepaired = make(3, "a", TSecurityRepairStatus::rsRepaired);
  EXPECT_LT(high->DoCompare(*low, 0), 0) << "higher levels first";
  EXPECT_GT(low->DoCompare(*high, 0), 0);
  EXPECT_LT(low->DoCompare(*lowRepaired, 0), 0) << "equal levels: by repair status";
  // Sorted by threat, names play no part: "B" and "z" with the same level and status compare as
  // equal.
  EXPECT_EQ(low->DoCompare(*make(3, "z", TSecurityRepairStatus::rsNone), 0), 0);
  // Choosing a new mode moves the one in force before it, here sbThreat, into LastSortMode, where
  // it decides ties.
  list.SetSortBy(TSecurityProblemSortMode::sbProblem);
  EXPECT_EQ(list.LastSortMode(), TSecurityProblemSortMode::sbThreat);
  EXPECT_GT(low->DoCompare(*lowRepaired, 0), 0) << "names A to Z";
  // "B" and "b" tie as names, so the last mode decides: level 3 comes after level 7, and the
  // result is positive.
  EXPECT_GT(low->DoCompare(*high, 0), 0) << "names equal without regard to case: by threat";
}

TEST_F(Findings, TheStoredTableVisitsOpenFindingsOnly) {
  TtalvoSecurityProblemItems list;
  EXPECT_TRUE(list.Eof());
  list.First();
  // With no row to stand on the cursor is at -1, and reading a field throws with that index in its
  // text.
  EXPECT_EQ(list.GetCurrentRecordNo(), -1);
  try {
    list.GetFieldValue(0);
    FAIL() << "no current record";
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection current item index out of bounds (-1)");
  }

  list.AddEx<TtalvoSecurityProblemItem>()->RepairStatus = TSecurityRepairStatus::rsRepaired;
  list.AddEx<TtalvoSecurityProblemItem_Suggestion>();
  list.AddEx<TtalvoSecurityProblemItem>();
  // The row at index 0 is repaired and the one at index 1 is a suggestion. The cursor passes over
  // both and stops at 2, the only open finding.
  list.First();
  EXPECT_EQ(list.GetCurrentRecordNo(), 2);
  EXPECT_FALSE(list.Eof());
  list.Next();
  EXPECT_TRUE(list.Eof());
  try {
    // First puts the cursor back on record 2 after Next ran off the end, so the field index is the
    // only thing wrong. Valid fields are 0 to 12.
    list.First();
    list.GetFieldValue(13);
    FAIL() << "no field 13";
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection field index out of bounds (13)");
  }

  list.GetItem(2)->RepairStatus = TSecurityRepairStatus::rsRepaired;
  list.First();
  EXPECT_TRUE(list.Eof());
  // The record number does not tell whether a record is there: it is -1 for an empty list but 2
  // here, with nothing open. Callers have to ask Eof.
  EXPECT_EQ(list.GetCurrentRecordNo(), 2) << "at the end: the last index";
}

TEST_F(Findings, AStoredRowReadsBackIntoAFindingOfItsKind) {
  Lists lists;
  FakeTest& test = lists.Add("Remote", {});
  auto* source = lists.problems.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  source->RefTestObject = &test;
  source->ProblemName = "Remote Registry is on";
  source->ThreatDesc = "Others read the registry";
  source->SetThreatLevel(7);
  source->RepairDesc = "Switch it off";
  source->HelpContextID = 260;
  source->SetGroupID(0);
  source->ServiceName = "RemoteRegistry";
  // A failed repair still counts as open, so First stops on this row below; rsRepaired would make
  // the cursor skip it.
  source->RepairStatus = TSecurityRepairStatus::rsFailedToRepair;

  TtalvoSecurityProblemItems& table = lists.problems;
  table.First();
  std::vector<TtalvoVariant> row;
  for (int32_t f = 0; f < table.GetFieldCount(); ++f) row.push_back(table.GetFieldValue(f));
  EXPECT_EQ(VarToStr(row[0]), "TtalvoSecurityProblemItem_WindowsServiceRunning");
  // The status is stored as its ordinal, 2 for rsFailedToRepair, so reordering the enumeration
  // would change the meaning of stored rows.
  EXPECT_EQ(VarToInt(row[1]), 2);
  EXPECT_EQ(VarToStr(row[11]), source->Hash());
  // Field 12 identifies the test, here "FakeTest" followed by the name given to Add.
  EXPECT_EQ(VarToStr(row[12]), "FakeTestRemote");
  // What only this kind has, such as ServiceName, travels as XML in the blob field 9 and needs no
  // column of its own.
  EXPECT_NE(VarToStr(row[9]).find("<TestSpecificData>"), std::string::npos);
  EXPECT_NE(VarToStr(row[9]).find("<ServiceName>RemoteRegistry</ServiceName>"), std::string::npos);
  EXPECT_EQ(table.GetFieldName(3), "ThreatDescr");
  EXPECT_EQ(table.GetFieldType(9), TFieldType::ftBlob);
  EXPECT_EQ(table.GetFieldSize(5), 1024);
  EXPECT_EQ(table.GetKeyFieldIndex(), 11);

  TtalvoSecurityProblemItems copy;
  // The receiving item is made with the kind named in row[0], because field 9 can only fill fields
  // that the kind has. First must come before the writes, as SetFieldValue works on the current
  // record.
  auto* back = copy.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  copy.First();
  for (int32_t f = 0; f < copy.GetFieldCount(); ++f)
    copy.SetFieldValue(f, row[static_cast<size_t>(f)]);
  EXPECT_EQ(back->ProblemName, source->ProblemName);
  EXPECT_EQ(back->ThreatDesc, source->ThreatDesc);
  EXPECT_EQ(back->ThreatLevel(), 7);
  EXPECT_EQ(back->RepairDesc, source->RepairDesc);
  EXPECT_EQ(back->HelpContextID, 260);
  EXPECT_EQ(back->ServiceName, "RemoteRegistry");
  EXPECT_EQ(back->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);

  // Another root, or no XML at all, leaves the kind's fields as they are; a status ordinal out of
  // range is not taken.
  for (const char* text : {"<Other><ServiceName>X</ServiceName></Other>", "<<<", ""}) {
    copy.SetFieldValue(9, std::string(text));
    EXPECT_EQ(back->ServiceName, "RemoteRegistry") << text;
  }
  copy.SetFieldValue(1, int64_t{9});
  EXPECT_EQ(back->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
}

TEST_F(Findings, TestsGetTheirRowIndexAndTheListsEvents) {
  Lists lists;
  int ends = 0;
  lists.Add("A", {});
  lists.Add("B", {}, TSecurityTestGroup::stg_InternetExplorer);
  lists.Add("C", {});
  // Set after three tests and before the fourth, so both ways are covered: handing the event to
  // tests already there and to one added later.
  lists.tests.SetOnTestEnd([&](void*, TtalvoSecurityHoleTest*) { ++ends; });
  FakeTest& later = lists.Add("D", {});
  for (int32_t i = 0; i < lists.tests.Count(); ++i) {
    EXPECT_EQ(lists.tests.Test(i)->TestIndex, i);
    // Called directly, so the event is counted without performing a test: four tests, one call
    // each.
    lists.tests.Test(i)->DoTestEnd();
  }
  EXPECT_EQ(ends, 4) << "set on the three and given to the one added later";
  EXPECT_EQ(later.TestGroup, TSecurityTestGroup::stg_NetworkSettings);
  EXPECT_EQ(lists.status.Count(), 4);
  // Adding a test also adds its status row at the same index, so row 3 belongs to "D".
  EXPECT_EQ(lists.status.GetItem(3)->TestObject(), &later);

  // The group header: name, checked rows and rows of the group.
  lists.tests.CheckAll();
  // The group holds A, C and D, since B was added to another one. With A unchecked, 2 of 3 are
  // left.
  lists.tests.GetItem(0)->SetChecked(false);
  // The header text is asked for by group index, not by group ID, so the ID 1 is translated first.
  const int32_t network = lists.tests.TranslateGroupIDToIndex(1);
  EXPECT_EQ(lists.tests.GetTextItem(0, 0, network, 0), " Network Settings (2/ 3)");
}

TEST_F(Findings, GroupHeadersAndStatusRowsSumUpTheFindings) {
  Lists lists;
  FakeTest& test = lists.Add("A", {4, 5});
  test.PerformTest();
  auto& problems = lists.problems;
  const int32_t group = static_cast<int32_t>(TSecurityTestGroup::stg_NetworkSettings);
  EXPECT_EQ(problems.GroupSummary(group), "(2 vulnerabilities found)");
  // A third finding joins the two from the run. With item 0 repaired and item 1 ignored, the
  // summary counts one of each sort.
  problems.AddEx<FakeProblem>()->SetGroupID(group);
  problems.GetItem(0)->RepairStatus = TSecurityRepairStatus::rsRepaired;
  problems.GetItem(1)->SetIgnored(true);
  EXPECT_EQ(problems.GroupSummary(group),
            "(1 vulnerability remaining / 1 vulnerability repaired / 1 vulnerability ignored)");
  for (int32_t i = 0; i < problems.Count(); ++i)
    problems.GetItem(i)->RepairStatus = TSecurityRepairStatus::rsRepaired;
  // The ignore flag has to go as well before the summary can say that everything is repaired.
  problems.GetItem(1)->SetIgnored(false);
  EXPECT_EQ(problems.GroupSummary(group), "(All vulnerabilities repaired)");
  EXPECT_FALSE(problems.GroupRepairable(group));

  TtalvoSecurityProblemItems single;
  single.AddEx<FakeProblem>()->SetGroupID(2);
  EXPECT_EQ(single.GroupSummary(2), "(1 vulnerability found)");
  EXPECT_TRUE(single.GroupRepairable(2));

  // The status row of a completed test with 2 findings, 1 repaired and 1 ignored.
  TtalvoSecurityTestStatusItem* status = lists.status.GetItem(0);
  // Cleared first, so that the findings of the new run start at index 0 again.
  problems.Clear();
  test.PerformTest();
  problems.GetItem(0)->RepairStatus = TSecurityRepairStatus::rsRepaired;
  problems.GetItem(1)->SetIgnored(true);
  // The row keeps its counts. Changes made directly on findings do not reach them until
  // UpdateCounts is called.
  status->UpdateCounts();
  EXPECT_EQ(status->StatusText(), "Failed");
  // The ignored finding counts twice here, as remaining and as ignored: 2 found less 1 repaired
  // leaves 1. The group summary above counts it as ignored only.
  EXPECT_EQ(status->StatusSummary(),
            "Fixed 1 security vulnerability. 1 security vulnerability remains. Ignoring 1 known "
            "security vulnerability.");
  EXPECT_EQ(status->GetImageIndex(1, 0), 10);
  problems.GetItem(1)->SetIgnored(false);
  problems.GetItem(1)->RepairStatus = TSecurityRepairStatus::rsRepaired;
  status->UpdateCounts();
  EXPECT_EQ(status->StatusText(), "Repaired");
  EXPECT_EQ(status->StatusSummary(), "Fixed 2 security vulnerabilities.");
  problems.Clear();
  test.Levels = {3, 3, 3};
  test.PerformTest();
  status->UpdateCounts();
  EXPECT_EQ(status->StatusSummary(), "Found 3 security vulnerabilities.");
  test.Levels.clear();
  problems.Clear();
  test.PerformTest();
  EXPECT_EQ(status->StatusText(), "Passed") << "the status change updates the counts";
  EXPECT_EQ(status->StatusSummary(), "");
  test.SetStatus(TTestStatus::tsTesting);
  EXPECT_EQ(status->StatusText(), "Testing");
  EXPECT_EQ(status->GetImageIndex(0, 1), 2);
}

TEST_F(Findings, AFindingRowDrawsItsStateAndKeepsItsLinks) {
  TtalvoSecurityProblemItems list;
  auto* item = list.AddEx<TtalvoSecurityProblemItem>();
  item->ProblemName = "Remote Registry is on";
  item->ThreatDesc = "Others read the registry";
  item->RepairDesc = "Switch it off";
  FixedCanvas canvas;
  const TItemRect cell{0, 0, 600, 112};
  item->DrawItem(canvas, cell, cell, true, 0);
  ASSERT_NE(canvas.Find("Remote Registry is on"), nullptr);
  const FixedCanvas::Text* repair = canvas.Find("Repair");
  ASSERT_NE(repair, nullptr);
  EXPECT_EQ(repair->color, kItemLinkColor);
  const TItemRect hit = item->WithinAction(canvas, cell, 1, 0);
  EXPECT_EQ(hit.Left, repair->x);
  // The clickable area is exactly as wide as the drawn word: 6 characters of 7 pixels.
  EXPECT_EQ(hit.Right, repair->x + 6 * 7);
  EXPECT_NE(item->WithinAction(canvas, cell, 0, 0), kNoActionRect) << "More Info";

  item->RepairStatus = TSecurityRepairStatus::rsRepaired;
  // Without this the "Repair" from the first drawing would still be found. It also ends the use of
  // the repair pointer, which led into texts.
  canvas.texts.clear();
  item->DrawItem(canvas, cell, cell, true, 0);
  EXPECT_NE(canvas.Find("REPAIRED:  Remote Registry is on"), nullptr);
  EXPECT_EQ(canvas.Find("Repair"), nullptr) << "no repair link once repaired";
  EXPECT_EQ(item->WithinAction(canvas, cell, 1, 0), kNoActionRect);
  // The status is still rsRepaired, so this shows that the permanent ignore prefix takes
  // precedence over "REPAIRED:".
  item->SetIgnoredPermanently(true);
  EXPECT_EQ(item->DisplayName(), "PERMANENTLY IGNORED:  Remote Registry is on");
}

}  // namespace
}  // namespace nimbrel
