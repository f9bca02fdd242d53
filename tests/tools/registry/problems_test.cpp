// The registry problems: their rules, the stored table "InvalidRegItems" and its targets XML,
// and how the problem list, the report rows and the test list present themselves to the grid.
#include <gtest/gtest.h>

#include "registry_test_support.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/registry/talvoRegistryAssocTests.h"
#include "tools/registry/talvoRegistryFileTests.h"
#include "tools/registry/talvoRegistryReportItems.h"

namespace nimbrel {
namespace {

// The fixture supplies a registry machine and one test object for the problems to refer to. The
// lists are locals of the test bodies and are destroyed before the fixture's members, so their
// pointers to fonts_ stay valid for as long as the lists live.
class Problems : public ::testing::Test {
 protected:
  // This sets the fields directly instead of using the longer Add, which would read the date and
  // the data from the registry. The returned pointer refers to the entry inside the list.
  TtalvoInvalidRegistryItem* Problem(TtalvoInvalidRegistryItems& list, HKEY root, std::string key,
                                     std::string value = {}) {
    TtalvoInvalidRegistryItem* item = list.Add();
    item->RootKey = root;
    item->KeyName = std::move(key);
    item->ValueName = std::move(value);
    item->RefTestObject = &fonts_;
    return item;
  }
  // Members are built in the order of declaration and destroyed in reverse, so the machine exists
  // before the test object and outlives it.
  test::RegistryMachine machine_;
  TInvalidFonts fonts_;
};

TEST_F(Problems, ANewProblemHasNoTargetSessionOrOutcome) {
  TtalvoInvalidRegistryItems list;
  TtalvoInvalidRegistryItem* item = list.Add();
  // For the target, the session and the test index, -1 means none, because 0 is a valid position.
  EXPECT_EQ(item->SelectedTarget, -1);
  EXPECT_EQ(item->SessionID, -1);
  EXPECT_EQ(item->RepairStatus, TRepairStatus::rsNone);
  EXPECT_EQ(item->TestIndex(), -1);
  EXPECT_EQ(item->RepairDescription(), "Delete erroneous value (recommended)");
  EXPECT_THROW(item->Repair(), std::logic_error) << "no test, no repair";

  // With a chosen target the repair text follows the kind.
  item->AvailableTargets().Add()->FileName = "x.dll";
  // The index must refer to an existing target, which is why one is added first.
  item->SelectedTarget = 0;
  // The placeholder stays in the text as it is: the description returns the pattern and does not
  // fill in the name of the chosen target.
  const std::pair<TDiagnosisResult, const char*> kinds[] = {
      {TDiagnosisResult::drEmptyKey, "Delete empty key (recommended)"},
      {TDiagnosisResult::drInvalidKey, "Delete erroneous value (recommended)"},
      {TDiagnosisResult::drInvalidValueName, "Replace Value Name with \"%0:s\""},
      {TDiagnosisResult::drInvalidValueData, "Replace Value Data with \"%0:s\""}};
  for (const auto& [kind, text] : kinds) {
    item->DiagnosisResult = kind;
    EXPECT_EQ(item->RepairDescription(), text);
  }
}

TEST_F(Problems, AreFoundIgnoringCaseAndSortByRootFirst) {
  TtalvoInvalidRegistryItems list;
  // The list keeps the order of adding and accepts duplicates: the third entry equals the second
  // except for case. IndexOf returns the first match, so the lookup gives 1 and not 2.
  TtalvoInvalidRegistryItem* lm = Problem(list, HKEY_LOCAL_MACHINE, "SOFTWARE\\A");
  TtalvoInvalidRegistryItem* cu = Problem(list, HKEY_CURRENT_USER, "Software\\Z", "V");
  Problem(list, HKEY_CURRENT_USER, "SOFTWARE\\z", "v");
  EXPECT_EQ(list.IndexOf(HKEY_CURRENT_USER, "software\\Z", "V"), 1);
  EXPECT_EQ(list.IndexOf(HKEY_LOCAL_MACHINE, "software\\a", ""), 0);
  // This key exists under HKEY_LOCAL_MACHINE only, so the root has to match as well as the name.
  EXPECT_EQ(list.IndexOf(HKEY_CURRENT_USER, "SOFTWARE\\A", ""), -1);
  // By key name alone SOFTWARE\A would come before Software\Z. The positive result therefore shows
  // that the root is compared before the key.
  EXPECT_GT(lm->DoCompare(*cu, 0), 0) << "HKEY_CURRENT_USER sorts before HKEY_LOCAL_MACHINE";
  EXPECT_LT(cu->DoCompare(*lm, 0), 0);
  EXPECT_EQ(lm->DoCompare(*cu, 1), 0) << "only the first column sorts";
  EXPECT_EQ(cu->ToString(), "HKEY_CURRENT_USER\\Software\\Z\\V");
}

// One field is changed at a time and put back before the next, so each difference in the hash can
// come from that field alone.
TEST_F(Problems, TheHashNamesRootKeyDataAndTest) {
  TtalvoInvalidRegistryItems list;
  TtalvoInvalidRegistryItem* item = Problem(list, HKEY_CURRENT_USER, "Software\\A", "V");
  item->ValueData = "data";
  const std::string hash = item->Hash();
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_EQ(hash, item->Hash()) << "stable";
  // A changed wording of the diagnosis must leave the hash as it was, so the same problem can be
  // recognised again.
  item->Diagnosis = "another diagnosis";
  EXPECT_EQ(hash, item->Hash()) << "the diagnosis is not part of it";
  item->ValueData = "other";
  EXPECT_NE(hash, item->Hash());
  item->ValueData = "data";
  item->RootKey = HKEY_LOCAL_MACHINE;
  EXPECT_NE(hash, item->Hash());
  item->RootKey = HKEY_CURRENT_USER;
  TInvalidServices services;
  // The same key and data found by a different test make a different problem.
  item->RefTestObject = &services;
  EXPECT_NE(hash, item->Hash());
}

// Every field gets a value that differs from its default, so a field lost on the way through the
// table shows up in the copy.
TEST_F(Problems, TheStoredTableKeepsEveryFieldAndTheTargets) {
  TtalvoInvalidRegistryItems list;
  TtalvoInvalidRegistryItem* item = Problem(list, HKEY_LOCAL_MACHINE, "SOFTWARE\\A", "V");
  item->ValueData = "C:\\Gone\\a.exe";
  item->Diagnosis = "File \"C:\\Gone\\a.exe\" does not exist";
  item->DiagnosisResult = TDiagnosisResult::drInvalidValueData;
  item->DateEntered = "1/2/2013  10:00:00 AM";
  item->RepairStatus = TRepairStatus::rsFailedToRepair;
  item->SessionID = 4;
  item->SetGroupID(100003);
  item->GroupCaption = "a.exe";
  // Three targets with the middle one selected make sure that neither the first nor the last is
  // picked by default.
  const char* names[] = {"a.exe", "b.exe", "c.exe"};
  for (const char* name : names) {
    TtalvoFileDetails* t = item->AvailableTargets().Add();
    t->FileName = name;
    t->FilePath = "D:\\Found\\";
    t->Attributes = 0x20;
    t->CreationTime = StatStrToDateTime("05/01/2012 10:00:00");
    // This date has no time of day. It must come back without one, which is checked further down.
    t->LastAccessTime = StatStrToDateTime("05/02/2012");
    t->LastWriteTime = StatStrToDateTime("05/03/2012 11:30:00");
    t->AlternateFileName = "A~1.EXE";
    // A negative checksum shows that the sign survives the way through text.
    t->CRC = -5;
    t->Reserved0 = 7;
    t->Reserved1 = 1002;
  }
  // The size is 3,221,225,472 bytes, more than the 2,147,483,647 a signed 32-bit number can hold,
  // so a size cut to 32 bits would fail the check on the copy.
  item->AvailableTargets().Items(0)->SetSize(3LL * 1024 * 1024 * 1024);  // 3 GB
  item->SelectedTarget = 1;

  const std::string xml = item->TargetsToXML();
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos);
  size_t selected = 0;
  // The search goes on one character after each hit, otherwise it would find the same place for
  // ever.
  for (size_t at = 0; (at = xml.find("Selected=\"True\"", at)) != std::string::npos; ++at)
    ++selected;
  EXPECT_EQ(selected, 1u);
  EXPECT_LT(xml.find("b.exe"), xml.find("c.exe"));
  // Together with the next check this places the mark between the first and the second file name,
  // so it belongs to the target at index 1.
  EXPECT_LT(xml.find("Selected"), xml.find("b.exe"));
  EXPECT_GT(xml.find("Selected"), xml.find("a.exe"));

  // Through the table into another list, field by field.
  TtalvoInvalidRegistryItems copy;
  // The check is an ASSERT because the copy loop below goes by this count.
  ASSERT_EQ(list.GetFieldCount(), 14);
  EXPECT_EQ(list.GetTableName(), "InvalidRegItems");
  EXPECT_EQ(list.GetFieldName(list.GetKeyFieldIndex()), "ItemID");
  // Field values can be read only from a current record, so the list must be moved to its first
  // one before the loop.
  list.First();
  EXPECT_FALSE(list.Eof());
  // The appended record becomes the current one at once, which is why SetFieldValue can write to
  // it without any further move.
  copy.AppendRecord();
  for (int32_t f = 0; f < list.GetFieldCount(); ++f) copy.SetFieldValue(f, list.GetFieldValue(f));
  list.Next();
  EXPECT_TRUE(list.Eof());
  TtalvoInvalidRegistryItem* back = copy.Items(0);
  EXPECT_EQ(back->RootKey, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(back->KeyName, "SOFTWARE\\A");
  EXPECT_EQ(back->ValueName, "V");
  EXPECT_EQ(back->ValueData, item->ValueData);
  EXPECT_EQ(back->Diagnosis, item->Diagnosis);
  EXPECT_EQ(back->DiagnosisResult, TDiagnosisResult::drInvalidValueData);
  EXPECT_EQ(back->DateEntered, item->DateEntered);
  // The table stores the class name of the test, not a pointer. A loaded problem has the name but
  // no test object until one is assigned.
  EXPECT_EQ(back->LoadedTestType(), "TInvalidFonts");
  EXPECT_EQ(back->RefTestObject, nullptr) << "the test itself is not stored";
  EXPECT_EQ(back->RepairStatus, TRepairStatus::rsFailedToRepair);
  EXPECT_EQ(back->SessionID, 4);
  EXPECT_EQ(back->GroupID(), 100003);
  EXPECT_EQ(back->GroupCaption, "a.exe");
  // The count must be right before the targets are used by index, so a failure ends the test here.
  ASSERT_EQ(back->AvailableTargets().Count(), 3);
  EXPECT_EQ(back->SelectedTarget, 1);
  TtalvoFileDetails* t = back->AvailableTargets().Items(0);
  EXPECT_EQ(t->Size(), 3LL * 1024 * 1024 * 1024);
  EXPECT_EQ(t->FilePath, "D:\\Found\\");
  EXPECT_EQ(t->Attributes, 0x20u);
  EXPECT_EQ(StatDateTimeToStr(t->LastWriteTime), "05/03/2012 11:30:00");
  EXPECT_EQ(StatDateTimeToStr(t->LastAccessTime), "05/02/2012");
  EXPECT_EQ(t->AlternateFileName, "A~1.EXE");
  EXPECT_EQ(t->CRC, -5);
  EXPECT_EQ(t->Reserved0, 7u);
  EXPECT_EQ(t->Reserved1, 1002u);
}

TEST_F(Problems, DamagedTargetsKeepWhatWasReadBeforeTheDamage) {
  TtalvoInvalidRegistryItems list;
  TtalvoInvalidRegistryItem* item = Problem(list, HKEY_CURRENT_USER, "Software\\A");
  // Element and attribute names are matched without regard to case, since the first target is
  // written in lower case. In that target the path and the attributes come before the unreadable
  // size and are kept, while the checksum after it is lost.
  item->TargetsFromXML(R"(<targets>
  <target selected="true"><FileName>first.exe</FileName><FilePath>C:\A\</FilePath>
    <Attributes>32</Attributes><Size>not a number</Size><CRC>1</CRC></target>
  <Target><FileName></FileName><FilePath>C:\Skipped\</FilePath></Target>
  <Target><FileName><![CDATA[second.exe]]></FileName><Attributes>-1</Attributes></Target>
</targets>)");
  ASSERT_EQ(item->AvailableTargets().Count(), 2) << "a target without a file name is skipped";
  EXPECT_EQ(item->SelectedTarget, 0);
  TtalvoFileDetails* first = item->AvailableTargets().Items(0);
  EXPECT_EQ(first->FilePath, "C:\\A\\");
  EXPECT_EQ(first->Attributes, 32u);
  EXPECT_EQ(first->Size(), 0) << "the conversion ended at the size";
  // The XML holds 1, but it comes after the size that could not be read, so the field keeps its
  // initial 0.
  EXPECT_EQ(first->CRC, 0);
  // The nameless target takes no position, so the third element of the XML becomes index 1. Its
  // name is written as CDATA and read like plain text.
  EXPECT_EQ(item->AvailableTargets().Items(1)->FileName, "second.exe");
  EXPECT_EQ(item->AvailableTargets().Items(1)->Attributes, 0u) << "-1 is no unsigned number";

  // The three inputs are a foreign root element, broken markup and no text at all. The item still
  // holds two targets and a selection from above, so the zero count shows that old targets are
  // dropped even when nothing new can be read.
  for (const char* broken :
       {"<Other><Target><FileName>x</FileName></Target></Other>", "<Targets", ""}) {
    item->TargetsFromXML(broken);
    EXPECT_EQ(item->AvailableTargets().Count(), 0) << broken;
    EXPECT_EQ(item->SelectedTarget, -1);
  }
}

// There are 14 fields, so the valid indexes run from 0 to 13 and 14 is the first one refused.
TEST_F(Problems, TheTableRefusesIndexesOutOfRange) {
  TtalvoInvalidRegistryItems list;
  // The message is compared as well, so the exception is caught by hand. FAIL covers the case that
  // nothing is thrown.
  try {
    list.GetFieldName(14);
    FAIL();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection field index out of bounds (14)");
  }
  EXPECT_THROW(list.GetFieldName(-1), EDBEnumeratorError);
  EXPECT_THROW(list.GetFieldValue(0), EDBEnumeratorError) << "no current record";
  list.AppendRecord();
  // The list has one record, so a position past the end is limited to 0 and Eof is set.
  list.SetCurrentRecordNo(5);
  EXPECT_TRUE(list.Eof());
  EXPECT_EQ(list.GetCurrentRecordNo(), 0);
  // Any position below the start becomes -1, which means no current record. The write that follows
  // must fail and name this -1.
  list.SetCurrentRecordNo(-4);
  EXPECT_EQ(list.GetCurrentRecordNo(), -1);
  try {
    list.SetFieldValue(1, std::string("x"));
    FAIL();
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection current item index out of bounds (-1)");
  }
  // The layout of the fields can be asked for without a current record; the position is still -1
  // here.
  EXPECT_EQ(list.GetFieldType(8), TFieldType::ftBlob);
  EXPECT_EQ(list.GetFieldSize(3), 2048);
}

// This Add looks the value up in the registry itself: it takes the data of a text value and the
// date, while the diagnosis, the kind and the group come from the caller.
TEST_F(Problems, AProblemFromTheRegistryTakesItsDateAndTextData) {
  machine_.Reg(R"reg([HKEY_CURRENT_USER\Software\Filled]
"Text"="C:\\Gone\\t.exe"
"Number"=dword:00000001
)reg");
  TtalvoInvalidRegistryItems list;
  TtalvoInvalidRegistryItem* text = list.Add(&fonts_, HKEY_CURRENT_USER, "Software\\Filled", "Text",
                                             "diagnosis", TDiagnosisResult::drInvalidValueData, 4);
  EXPECT_EQ(text->ValueData, "C:\\Gone\\t.exe");
  // Only the presence of a date is checked, because its exact value is not fixed by the script.
  EXPECT_NE(text->DateEntered, "N/A");
  EXPECT_FALSE(text->DateEntered.empty());
  EXPECT_EQ(text->GroupID(), 4);
  EXPECT_EQ(text->RefTestObject, &fonts_);
  TtalvoInvalidRegistryItem* number = list.Add(&fonts_, HKEY_CURRENT_USER, "Software\\Filled",
                                               "Number", "", TDiagnosisResult::drEmptyKey, 4);
  // A number is not turned into text, so the data stays empty.
  EXPECT_EQ(number->ValueData, "");
  // A key that does not exist is still accepted as a problem. It gets the same N/A that a zero
  // file time gives.
  TtalvoInvalidRegistryItem* gone = list.Add(&fonts_, HKEY_CURRENT_USER, "Software\\Gone", "", "",
                                             TDiagnosisResult::drEmptyKey, 4);
  EXPECT_EQ(gone->DateEntered, "N/A");
  EXPECT_EQ(FileTimeToDisplayText(0), "N/A");
}

// ---- Presentation
// --------------------------------------------------------------------------------

//! Every character 7 pixels wide; a word-wrapped text takes 13 pixels a line.
class MeasuringCanvas : public IItemCanvas {
 public:
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return 0; }
  void SetTextFlags(uint32_t) override {}
  // Each text is recorded as its position, one space and the text itself, so a test can check both
  // what was drawn and where.
  void TextOut(int32_t x, int32_t y, std::string_view t) override {
    drawn.push_back(std::to_string(x) + "," + std::to_string(y) + " " + std::string(t));
  }
  TItemSize TextExtent(std::string_view t) override {
    return {static_cast<int32_t>(t.size()) * 7, 13};
  }
  uint32_t TabbedTextOut(int32_t x, int32_t y, std::string_view t, int32_t stop) override {
    TextOut(x, y, t);
    return TabbedTextExtent(t, stop);
  }
  // The result packs the height into the upper 16 bits and the width into the lower 16, as the
  // Windows function of this kind does. Ten characters give 70 in the lower half and 13 in the
  // upper. A tab counts as one character and the tab stop is ignored.
  uint32_t TabbedTextExtent(std::string_view t, int32_t) override {
    return static_cast<uint32_t>(t.size() * 7) | (13u << 16);
  }
  int32_t DrawText(std::string_view t, TItemRect& r, uint32_t) override {
    // A rectangle without width would lead to a division by zero, so the width is at least 1.
    const int32_t width = std::max(1, r.Right - r.Left);
    // This rounds up: 84 characters are 588 pixels, and in a width of 130 that gives (588 + 129) /
    // 130 = 5 lines, or 65 pixels. The text is only measured and does not appear in the drawn
    // list.
    const auto lines = (static_cast<int32_t>(t.size()) * 7 + width - 1) / width;
    return lines * 13;
  }
  std::vector<std::string> drawn;

 private:
  TItemFont font_;
};

TEST_F(Problems, ReportRowsFollowTheTestsAndGrowWithTheirText) {
  TtalvoRegistryCleanerTests tests;
  for (int i = 0; i < 11; ++i) tests.AddTest(RegistryTestClass<TInvalidFonts>());
  TtalvoRegistryReportItems rows;
  EXPECT_EQ(rows.TotalProblemsCount(), 0);
  rows.FillWithTests(&tests);
  // Filling again replaces the rows instead of doubling them, and a null pointer leaves them as
  // they are, so the count stays at 11.
  rows.FillWithTests(&tests);
  rows.FillWithTests(nullptr);
  ASSERT_EQ(rows.Count(), 11);
  for (int32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(rows.Items(i)->GroupID(), i);
    // A row points to the same test object as the list of tests and has no copy of its own, so the
    // tests must outlive the use of the rows.
    EXPECT_EQ(rows.Items(i)->RefTestObject, tests.Items(i)->TestObject());
  }
  rows.Items(2)->ProblemsCount = 3;
  rows.Items(5)->ProblemsCount = 1;
  EXPECT_EQ(rows.TotalProblemsCount(), 4);

  TtalvoRegistryReportItem* row = rows.Items(0);
  // This is the height before any drawing. The needed height depends on the cell width and is
  // known only once a canvas has measured the text.
  EXPECT_EQ(row->GetHeight(), 24);
  int heightEvents = 0;
  rows.OnItemHeightVisual = [&](TtalvoItemFound*, int32_t, int32_t) { ++heightEvents; };
  MeasuringCanvas canvas;
  // A cell 130 wide: the description (84 characters) wraps to five lines of 13.
  const TItemRect cell{0, 0, 130, 40};
  // Drawing changes the row: it measures the description, stores 65 + 24 = 89 as the new height
  // and raises the height event so that the grid can follow.
  row->DrawItem(canvas, cell, cell, false, 0);
  EXPECT_EQ(row->GetHeight(), 5 * 13 + 24) << "grown after the first drawing";
  EXPECT_EQ(heightEvents, 1);
  row->DrawItem(canvas, cell, cell, false, 0);
  EXPECT_EQ(heightEvents, 1) << "the second measurement uses the stored height";
  // The canvas adds one space after the position, so the second space belongs to the title itself.
  EXPECT_EQ(canvas.drawn.front(), "4,4  Invalid Fonts");
  EXPECT_EQ(rows.GetColumnName(0), "Test Description");
  EXPECT_EQ(row->GetImageIndex(0, 0), 0);
  EXPECT_EQ(row->GetImageIndex(0, 1), 0);
  // The status is changed on the test object, not on the row. The image of column 1 follows
  // because the row asks the test when it is drawn.
  tests.Items(0)->TestObject()->SetStatus(TTestStatus::tsTesting);
  EXPECT_EQ(row->GetImageIndex(0, 1), 3);
}

TEST_F(Problems, ProblemRowsAreShorterWithoutValueLines) {
  // The test object is declared before the list and is therefore destroyed after it, so the row's
  // pointer to it stays valid.
  TUnusedSoftwareKeys unused;
  TtalvoInvalidRegistryItems list;
  TtalvoInvalidRegistryItem* fontsRow = Problem(list, HKEY_LOCAL_MACHINE, "SOFTWARE\\F", "V");
  TtalvoInvalidRegistryItem* unusedRow = Problem(list, HKEY_CURRENT_USER, "SOFTWARE\\Old");
  unusedRow->RefTestObject = &unused;
  // This row leaves group 0, so the group row checked below counts only the fonts problem.
  unusedRow->SetGroupID(8);
  // The height depends on the test a problem belongs to: the unused-key row has no value lines and
  // is 36 pixels lower.
  EXPECT_EQ(fontsRow->GetHeight(), 100);
  EXPECT_EQ(unusedRow->GetHeight(), 64);
  EXPECT_EQ(list.GetColumnCount(), 3);
  EXPECT_FALSE(list.voHeaderVisible());
  MeasuringCanvas canvas;
  const TItemRect cell{0, 0, 400, 100};
  // The unused-key row is drawn first, so the first four recorded texts are its own and the six
  // after them belong to the fonts row.
  unusedRow->DrawItem(canvas, cell, cell, false, 1);
  fontsRow->DrawItem(canvas, cell, cell, false, 1);
  // Key location (its text and its link), diagnosis and repair; the value lines for fonts only.
  EXPECT_EQ(canvas.drawn.size(), 4u + 6u);
  EXPECT_EQ(canvas.drawn[0], "0,4 Key Location:\t");
  // The group row of a test's problems.
  EXPECT_EQ(list.GetTextItem(0, 0, list.TranslateGroupIDToIndex(0), 0), "Invalid Fonts [1]");
  EXPECT_EQ(list.GetTextItem(0, 0, list.TranslateGroupIDToIndex(0), 2), "            ");
  // An unknown group ID does not raise an error: the name falls back to a text with the number and
  // the description to N/A.
  EXPECT_EQ(list.GetGroupName(77), "Invalid registry group 77");
  EXPECT_EQ(list.GetGroupDescription(77), "N/A");
  EXPECT_EQ(list.GetItemHeight(0, 0, 0), 40);
}

// A test entry starts at 40 and learns its real height in the first drawing, like a report row.
// Here the description takes three lines of 13, and with 25 added the entry is 64 high.
TEST_F(Problems, TestEntriesGrowWithTheirDescription) {
  TtalvoRegistryCleanerTests tests;
  TtalvoRegistryCleanerTestItem* entry = tests.AddTest(RegistryTestClass<TInvalidFonts>());
  EXPECT_EQ(entry->GetHeight(), 40);
  MeasuringCanvas canvas;
  const TItemRect cell{0, 0, 204, 60};
  entry->DrawItem(canvas, cell, cell, false, 0);
  EXPECT_EQ(entry->GetHeight(), 3 * 13 + 25);
  // Unlike the title in a report row, this one has no leading space and starts two pixels lower.
  EXPECT_EQ(canvas.drawn.front(), "4,6 Invalid Fonts");
  EXPECT_EQ(tests.GetColumnName(0), "Test names");
  // The height the list returns here is separate from the entry's own: it is 38 even after the
  // entry has grown to 64.
  EXPECT_EQ(tests.GetItemHeight(0, 0, 0), 38);
}

}  // namespace
}  // namespace nimbrel
