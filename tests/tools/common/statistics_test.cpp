// Statistics XML, the credits-and-quotients table, the ETA and estimate texts, and the home-page
// item's state machine and repair credits.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/machine.h"
#include "support/test_support.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/common/talvoXMLCipher.h"

namespace nimbrel {
namespace {

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // EncodeDateTime gives an optional that is read unchecked here, so the parts must name a real
  // date. The last value is the milliseconds.
  return *EncodeDateTime({y, mo, d, h, mi, s, 0});
}

TEST(Statistics, NewRecordWritesZeroDatesAndModes) {
  TToolDBStatistics stats;
  std::string xml = stats.GetCustomData();
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos);
  EXPECT_NE(xml.find("<Statistics>"), std::string::npos);
  // Dates count in days from 12/30/1899, so a date never set, with the value 0, is written as that
  // day.
  EXPECT_NE(xml.find("<LastQuickAnalysis>12/30/1899</LastQuickAnalysis>"), std::string::npos);
  EXPECT_NE(xml.find("<LastAnalysisMode>0</LastAnalysisMode>"), std::string::npos);
  // Building the text from the defaults does not make the record available.
  EXPECT_FALSE(stats.GetAvailable());
}

TEST(Statistics, DatesRoundTripWhateverTheLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because the next setlocale call may overwrite the text that the pointer refers
  // to.
  std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // absent locales leave "C": the test still holds
  EXPECT_EQ(StatDateTimeToStr(At(2014, 6, 15, 8, 30, 0)), "06/15/2014 08:30:00");
  EXPECT_EQ(StatStrToDateTime("06/15/2014 08:30:00"), At(2014, 6, 15, 8, 30, 0));
  // Text that is no date gives 0, the same value as a date never set.
  EXPECT_EQ(StatStrToDateTime("garbage"), 0);
  // The year has four digits: a two-digit year names no century and is refused.
  EXPECT_EQ(StatStrToDateTime("6/15/2014"), At(2014, 6, 15));
  for (const char* twoDigits : {"6/15/14", "06/15/14 08:30:00", "6/15/214"})
    EXPECT_EQ(StatStrToDateTime(twoDigits), 0) << twoDigits;
  // A value far beyond the calendar gives a text instead of an error.
  EXPECT_EQ(StatDateTimeToStr(1e12), "n/a");

  TToolDBStatistics stats;
  stats.SetCustomData(
      "<?xml version=\"1.0\"?><Statistics><LastDates><LastQuickAnalysis>06/15/2014 "
      "08:30:00</LastQuickAnalysis><LastDeepRepair>01/02/2020</LastDeepRepair>"
      "<LastAnalysisMode>2</LastAnalysisMode><LastRepairMode>42</LastRepairMode>"
      "</LastDates></Statistics>");
  // Loading stored text is enough to make the record available.
  EXPECT_TRUE(stats.GetAvailable());
  EXPECT_EQ(stats.GetLastQuickAnalysis(), At(2014, 6, 15, 8, 30, 0));
  EXPECT_EQ(stats.GetLastDeepRepair(), At(2020, 1, 2));
  EXPECT_EQ(stats.GetLastAnalysisOperationMode(), TOperationMode::tomDeep);
  // An ordinal that names no mode keeps the default.
  EXPECT_EQ(stats.GetLastRepairOperationMode(), TOperationMode::tomNone);

  // The text built next must carry this new field together with those loaded earlier, which the
  // second record confirms.
  stats.SetLastQuickRepair(At(2021, 3, 4, 5, 6, 7));
  TToolDBStatistics copy;
  copy.SetCustomData(stats.GetCustomData());
  EXPECT_EQ(copy.GetLastQuickRepair(), At(2021, 3, 4, 5, 6, 7));
  EXPECT_EQ(copy.GetLastQuickAnalysis(), At(2014, 6, 15, 8, 30, 0));
  // The locale belongs to the whole process, so later tests would otherwise run under the German
  // one.
  std::setlocale(LC_ALL, saved.c_str());

  copy.SetAvailable(false);
  // Once the record is marked unavailable its count is 0, in spite of the dates it holds.
  EXPECT_EQ(copy.GetCount(), 0);
}

//! A record with a field of its own, kept under the root as "Extra".
class WithExtra : public TToolDBStatistics {
 public:
  void LoadFromXMLNode(pugi::xml_node root) override {
    TToolDBStatistics::LoadFromXMLNode(root);
    // Text without the element keeps the value the field already has.
    if (auto node = root.child("Extra")) extra = node.text().as_int();
  }
  void SaveToXMLNode(pugi::xml_node root) override {
    TToolDBStatistics::SaveToXMLNode(root);
    root.append_child("Extra").text().set(extra);
  }
  int32_t GetExtra() {
    // Stored text is parsed when a field is first needed. A getter of a descendant has to ask for
    // that itself, or it would return the value from before the text.
    ReparseIfNeeded();
    return extra;
  }
  // Goes through StoreField so that the record knows the field is newer than its text. A plain
  // assignment would leave the old text standing.
  void SetExtra(int32_t value) { StoreField(extra, value); }

 private:
  int32_t extra = 0;
};

TEST(Statistics, CustomDataAndFieldsNeverOverwriteTheNewerOne) {
  const std::string stored =
      "<?xml version=\"1.0\"?><Statistics><LastDates><LastQuickAnalysis>06/15/2014 "
      "08:30:00</LastQuickAnalysis><LastAnalysisMode>1</LastAnalysisMode></LastDates>"
      "<Extra>7</Extra></Statistics>";
  const TDateTime analysed = At(2014, 6, 15, 8, 30, 0);
  const TDateTime repaired = At(2021, 3, 4, 5, 6, 7);
  // Handlers that do nothing. The fields must come through the record's own reading and writing
  // even while these are set.
  struct : IToolDBStatisticsHandlers {
    void LoadFromXMLNode(pugi::xml_node) override {}
    void SaveToXMLNode(pugi::xml_node) override {}
  } noHandlers;
  struct Case {
    const char* what;
    std::function<void(WithExtra&)> steps;
    // What the fields must hold after the steps; 0 is a date never set.
    TDateTime quickAnalysis, deepRepair;
    int32_t extra;
  };
  const Case cases[] = {
      {"stored text read back at once",
       [&](WithExtra& s) {
         s.SetCustomData(stored);
         // No field was changed, so the stored text comes back exactly as it was given.
         EXPECT_EQ(s.GetCustomData(), stored) << "the text is not rebuilt from the defaults";
       },
       analysed, 0, 7},
      {"a field set after the stored text",
       [&](WithExtra& s) {
         s.SetCustomData(stored);
         // The stored text must be read before this field is stored. Read afterwards, it would
         // overwrite the new value; dropped, it would lose the analysis date.
         s.SetLastDeepRepair(repaired);
       },
       analysed, repaired, 7},
      {"a field set after the text was built",
       [&](WithExtra& s) {
         (void)s.GetCustomData();
         // The text already built is out of date from here on and must be built again when next
         // asked for.
         s.SetLastDeepRepair(repaired);
         s.SetExtra(3);
       },
       0, repaired, 3},
      {"a descendant's field set after the stored text",
       [&](WithExtra& s) {
         s.SetCustomData(stored);
         s.SetExtra(9);
       },
       analysed, 0, 9},
      {"handlers set after a field",
       [&](WithExtra& s) {
         s.SetCustomData(stored);
         s.SetLastQuickAnalysis(repaired);
         // Changing the handlers must not lead to a new read of the old text, which would put the
         // analysis date back to 2014.
         s.SetHandlers(&noHandlers);
       },
       repaired, 0, 7},
      {"handlers set after the stored text",
       [&](WithExtra& s) {
         s.SetHandlers(&noHandlers);
         s.SetCustomData(stored);
         // The text arrived while the empty handlers were set and must still be read into the
         // fields in full.
         s.SetHandlers(nullptr);
       },
       analysed, 0, 7},
      {"a read asked for after a descendant's field",
       [&](WithExtra& s) {
         s.SetCustomData(stored);
         s.SetExtra(9);
         // The stored text still says 7. The request to read must not bring that back over the
         // newer 9.
         s.SetReparse(true);
       },
       analysed, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithExtra stats;
    c.steps(stats);
    // Read through the fields, and through the text in a second record.
    EXPECT_EQ(stats.GetLastQuickAnalysis(), c.quickAnalysis);
    EXPECT_EQ(stats.GetLastDeepRepair(), c.deepRepair);
    EXPECT_EQ(stats.GetExtra(), c.extra);
    // The second record sees nothing but the text, so it shows that the text agrees with the
    // fields and not with an older state.
    WithExtra copy;
    copy.SetCustomData(stats.GetCustomData());
    EXPECT_EQ(copy.GetLastQuickAnalysis(), c.quickAnalysis);
    EXPECT_EQ(copy.GetLastDeepRepair(), c.deepRepair);
    EXPECT_EQ(copy.GetExtra(), c.extra);
    // The stored text carries mode 1, the quick mode. The case that never loads it is the one
    // whose quick date is 0, so the date tells which mode to expect.
    EXPECT_EQ(copy.GetLastAnalysisOperationMode(),
              c.quickAnalysis != 0 ? TOperationMode::tomQuick : TOperationMode::tomNone);
  }
}

TEST(Statistics, ValidAnalysisWindows) {
  TToolDBStatistics stats;
  // Dates are in days, so 71 hours are 71/24. Together with 73 hours below this encloses a limit
  // of three days, with an hour to spare on each side, so the time the test takes does not matter.
  stats.SetLastDeepAnalysis(Now() - 71.0 / 24);
  EXPECT_TRUE(stats.GetValidDeepAnalysisExists());
  stats.SetLastDeepAnalysis(Now() - 73.0 / 24);
  EXPECT_FALSE(stats.GetValidDeepAnalysisExists());
  // No quick analysis was ever set, so nothing else can make up for the expired deep one.
  EXPECT_FALSE(stats.GetValidAnalysisExists());
}

TEST(Statistics, CollectionItemsPathsAndRoot) {
  // The collection makes its records through this function, both when one is added and when text
  // is loaded.
  auto factory = [] { return std::make_unique<TToolDBStatItemBase>(); };
  TToolDBStatisticsCollection stats(factory, "Drives");
  stats.SetAvailable(true);
  for (int i = 0; i < 3; ++i) {
    auto* rec = stats.Collection().Add();
    // The characters < & > would break the markup if they were written as they are.
    rec->Name = "C:<&>" + std::to_string(i);
    rec->Tag = 10 + i;
  }
  // The records' fields were written directly, which the collection cannot notice, so it has to be
  // told to build its text again.
  stats.SetRepack();
  std::string xml = stats.GetCustomData();
  EXPECT_NE(xml.find("<DrivesStatistics>"), std::string::npos);
  EXPECT_NE(xml.find("ItemsCount=\"3\""), std::string::npos);

  TToolDBStatisticsCollection back(factory, "Drives");
  back.SetCustomData(xml);
  ASSERT_EQ(back.ItemsCount(), 3);
  // Paths count from 0, so Items[2] is the third record, with tag 10 + 2.
  EXPECT_EQ(VarToStr(back.GetPropertyByName("Items[2].Tag")), "12");
  // Names in a path are matched without regard to case.
  EXPECT_EQ(VarToStr(back.GetPropertyByName("items[1].name")), "C:<&>1");
  // A malformed path and an index past the end both give null and raise nothing.
  for (const char* bad : {"Items[].Tag", "Items2.Tag", "Items[2]Tag", "Items[9].Tag"}) {
    EXPECT_TRUE(VarIsNull(back.GetPropertyByName(bad))) << bad;
  }
  // The text is converted to the field's number type, so "77" is stored as 77.
  back.SetPropertyByName("Items[0].Tag", std::string("77"));
  EXPECT_EQ(back.Collection().Items(0)->Tag, 77);
  EXPECT_TRUE(back.ValidateCustomData(3));

  // A name holding "]]>" (no CDATA section can hold it) and the tag range.
  TToolDBStatisticsCollection odd(factory, "Drives");
  odd.SetAvailable(true);
  auto* rec = odd.Collection().Add();
  rec->Name = "a]]>b<![CDATA[c";
  rec->Tag = INT32_MIN;
  odd.SetRepack();
  TToolDBStatisticsCollection oddBack(factory, "Drives");
  oddBack.SetCustomData(odd.GetCustomData());
  ASSERT_EQ(oddBack.ItemsCount(), 1);
  EXPECT_EQ(oddBack.Collection().Items(0)->Name, "a]]>b<![CDATA[c");
  EXPECT_EQ(oddBack.Collection().Items(0)->Tag, INT32_MIN);
  TToolDBStatisticsCollection wide(factory, "Drives");
  // Setting the text does not raise; it is parsed when the count is asked for, and there the tag
  // beyond 32 bits is refused.
  wide.SetCustomData(
      "<DrivesStatistics><Items ItemsCount=\"1\"><Item><Tag>99999999999</Tag></Item></Items>"
      "</DrivesStatistics>");
  EXPECT_THROW(wide.ItemsCount(), std::invalid_argument);
  // One above the largest 32-bit value as text, and below one under the smallest as a number. Both
  // are refused instead of wrapped, and the tag stays 77.
  EXPECT_THROW(back.SetPropertyByName("Items[0].Tag", std::string("2147483648")),
               std::invalid_argument);
  EXPECT_THROW(back.SetPropertyByName("Items[0].Tag", int64_t{-2147483649}), std::invalid_argument);
  EXPECT_EQ(back.Collection().Items(0)->Tag, 77);

  // A root that differs only in case loads nothing; Items without ItemsCount neither.
  TToolDBStatisticsCollection wrongCase(factory, "Drives");
  std::string lowered = xml;
  // The first match is the opening tag and the last one the closing tag. Both are changed, so the
  // document stays well formed and differs in the case of its root alone.
  lowered.replace(lowered.find("DrivesStatistics"), 16, "drivesStatistics");
  lowered.replace(lowered.rfind("DrivesStatistics"), 16, "drivesStatistics");
  wrongCase.SetCustomData(lowered);
  EXPECT_EQ(wrongCase.ItemsCount(), 0);
  TToolDBStatisticsCollection noCount(factory, "Drives");
  noCount.SetCustomData(
      "<DrivesStatistics><Items><Item><Name>x</Name></Item></Items>"
      "</DrivesStatistics>");
  EXPECT_EQ(noCount.ItemsCount(), 0);
}

TEST(CreditsAndQuotients, EstimateRanges) {
  TToolStatesXMLCache cache;
  ASSERT_TRUE(cache.LoadFromBytes(
      "<ToolCreditsAndQuotients><T><QuotientScores>"
      "<Range><Min>0</Min><Max>10</Max><Value>5</Value></Range>"
      "<Range><Min>10</Min><Max>Undefined</Max><Value>1</Value></Range>"
      "</QuotientScores><RepairCredits><AutoRepairCreditDefaultDelta>24"
      "</AutoRepairCreditDefaultDelta></RepairCredits></T>"
      "<U><QuotientScores><Range><Min>Undefined</Min><Max>Undefined</Max><Value>9</Value></Range>"
      "<Range><Min>x</Min><Max>1</Max><Value>8</Value></Range>"
      "<Range><Min>MaxInt64</Min><Max>Undefined</Max><Value>3</Value></Range>"
      "</QuotientScores></U></ToolCreditsAndQuotients>",
      ""));
  TToolStateRanges ranges;
  // Tool names are found without regard to case: "t" finds the element T.
  ASSERT_TRUE(cache.GetToolRanges("t", &ranges));
  // The lower end of a range belongs to it and the upper end does not: 9 falls into 0 to 10 and
  // gives 5, while 10 already belongs to the next range and gives 1. A value outside every range
  // gives 0.
  EXPECT_EQ(ranges.Estimate(9), 5);
  EXPECT_EQ(ranges.Estimate(10), 1);
  EXPECT_EQ(ranges.Estimate(-1), 0);
  ASSERT_TRUE(cache.GetToolRanges("U", &ranges));
  EXPECT_EQ(ranges.Count(), 2);  // the bad number skips its range only
  EXPECT_EQ(ranges.Estimate(INT64_MAX), 3);
  // The range with both ends undefined is counted above, yet it matches nothing; otherwise this
  // would give its 9.
  EXPECT_EQ(ranges.Estimate(INT64_MAX - 1), 0);
  EXPECT_EQ(TToolStateRanges().Estimate(5), 0);

  int32_t autoDelta = 0;
  int32_t manualDelta = 0;
  // False means that not both deltas were found. The one that exists is still handed over, and the
  // other gets the default of 168.
  EXPECT_FALSE(cache.GetToolRepairCreditDeltas("T", autoDelta, manualDelta));
  EXPECT_EQ(autoDelta, 24);
  EXPECT_EQ(manualDelta, 168);
  EXPECT_FALSE(cache.GetToolRepairCreditDeltas("Missing", autoDelta, manualDelta));
  // The 24 from the call before is overwritten with the default, so nothing of one tool is carried
  // over to the next.
  EXPECT_EQ(autoDelta, 168);
  // A document with another root also invalidates the table loaded before it.
  EXPECT_FALSE(cache.LoadFromBytes("<Other/>", ""));
  EXPECT_FALSE(cache.IsValid());
}

TEST(CreditsAndQuotients, BuiltInTableIsEncipheredAndLoads) {
  TtalvoToolStatesXMLRanges states("RegistryCleanerTool", {}, true);
  EXPECT_TRUE(states.IsValid());
  EXPECT_GT(states.Ranges.Count(), 0);
  EXPECT_EQ(states.Ranges.Estimate(0), 100);
  EXPECT_EQ(states.AutoRepairCreditDefaultDelta, 168);
  // This tool has no scores by last optimization date, which shows as an empty set of ranges and
  // not as an error.
  EXPECT_TRUE(states.LastOptimizationDateScores().Count() == 0);
  EXPECT_EQ(states.GetToolRegRootKey(), HKEY_CURRENT_USER);

  // The wrong password leaves the cache invalid: no ranges, default deltas.
  auto wrong = TToolStatesXMLCache::CreateAndLoadFromResource("CREDITANDQUOTIENTS", "{wrong}");
  EXPECT_FALSE(wrong->IsValid());

  std::string sealed = EncipherXMLDocument("<a>b</a>", "pw");
  EXPECT_TRUE(HasXMLDocumentSignature(sealed));
  // A failed deciphering gives no value; the empty default turns that into a plain mismatch.
  EXPECT_EQ(DecipherXMLDocument(sealed, "pw").value_or(""), "<a>b</a>");
  TXMLDocument2 plain;
  // A document without the signature loads without a password.
  EXPECT_TRUE(plain.LoadFromBytes("<root><x>1</x></root>"));
}

TEST(Eta, RemainingTimeTexts) {
  // The time is in days, so 10.0 / 86400 moves it on by ten seconds.
  TDateTime now = 1000;
  TtalvoETA eta;
  // The clock must be in place before Reset, which takes the starting time from it.
  eta.Clock = [&] { return now; };
  eta.Reset();
  now += 10.0 / 86400;
  // Half the work took 10 seconds, so 10 are left. The text adds one second, which makes it 11.
  eta.Recalculate(50, 100);
  EXPECT_EQ(eta.SecondsLeft(), 10u);
  EXPECT_EQ(eta.GetETA(), "11 sec");
  eta.Recalculate(50, 100);  // the same position changes nothing
  EXPECT_EQ(eta.GetETA(), "11 sec");

  TtalvoETA slow;
  slow.Clock = [&] { return now; };
  slow.Reset();
  now += 3600.0 / 86400;
  // One part of 100 took 3600 seconds, so the other 99 need 356400. The text withholds such an
  // early figure at first.
  slow.Recalculate(1, 100);
  EXPECT_EQ(slow.GetETA(), "Calculating ETA...");
  // 99 hours left: no wrap at 24 hours or 65535 seconds.
  slow.StartPoint = 0;
  EXPECT_EQ(slow.SecondsLeft(), 356400u);
  // The text shows 356401 seconds with the one that is added: 99 hours, no minutes, 1 second. The
  // part that is zero is left out.
  EXPECT_EQ(slow.GetETA(), "99 hrs 1 sec");

  // The step to a full minute lies between 30 and 31 seconds, and a negative value counts as
  // short. From 18001 seconds, one past five hours, the text just says that it is more.
  EXPECT_EQ(GetDurationEstimateText(30), "< 1 minute");
  EXPECT_EQ(GetDurationEstimateText(31), "1 minute");
  EXPECT_EQ(GetDurationEstimateText(-4), "< 1 minute");
  EXPECT_EQ(GetDurationEstimateText(18000), "5 hours");
  EXPECT_EQ(GetDurationEstimateText(18001), "> 5 hours");
}

class Sink : public IToolProgress {
 public:
  void ToolBegin(IToolInterface*) override { calls.push_back("begin"); }
  void ToolProgress(IToolInterface*, int32_t, int32_t, const std::string&, bool& cancel) override {
    calls.push_back("progress");
    // The flag is written at each progress call, so the answer given here replaces whatever the
    // caller had put in.
    cancel = cancelNext;
  }
  void ToolEnd(IToolInterface*) override { calls.push_back("end"); }
  std::vector<std::string> calls;
  bool cancelNext = false;
};

class Item : public TtalvoCVNHomePageToolItemBase {
 public:
  using TtalvoCVNHomePageToolItemBase::TtalvoCVNHomePageToolItemBase;
  TtalvoCVNHomePageItemProblemType GetProblemType() override {
    return TtalvoCVNHomePageItemProblemType::ptRegistryCleaner;
  }
  // Credits and dates are kept in the public fields below, so a test can set them beforehand and
  // read back what the base class stored.
  TDateTime GetAutoRepairCredit() override { return autoCredit; }
  TDateTime GetManualRepairCredit() override { return manualCredit; }
  void SetAutoRepairCredit(TDateTime v) override { autoCredit = v; }
  int32_t GetAutoRepairCreditDefaultDelta() override { return delta; }
  TDateTime GetLastQuickRepair() override { return lastQuick; }
  TDateTime GetLastDeepRepair() override { return lastDeep; }
  void SetLastQuickRepair(TDateTime v) override { lastQuick = v; }
  void SetLastDeepRepair(TDateTime v) override { lastDeep = v; }
  void SetLastRepairOperationMode(TOperationMode m) override { lastMode = m; }
  bool GetIncludeInQuickMode() override { return includeQuick; }
  TDateTime autoCredit = 0, manualCredit = 0, lastQuick = 0, lastDeep = 0;
  // In hours, whereas the credits are dates in days: 168 hours are 7 days.
  int32_t delta = 168;
  bool includeQuick = true;
  TOperationMode lastMode = TOperationMode::tomNone;
};

TEST(HomePageItem, StateMachineAndProgress) {
  auto sink = std::make_shared<Sink>();
  Item item(nullptr, sink);
  EXPECT_EQ(item.GetToolGUID(), "57FE2011-42CF-4CE7-AAF1-A7B67ED3A8E5");
  // Name and GUID both follow from the problem type returned by the class above.
  EXPECT_EQ(item.GetToolName(), "Registry errors");
  int events = 0;
  item.OnWorkProgress = [&](void*, int32_t, int32_t, const std::string&) { ++events; };
  item.DoAnalysisBegin(&item);
  EXPECT_EQ(item.GetState(), TtalvoCVNHomePageToolState::tsRunning);
  sink->cancelNext = true;
  item.DoAnalysisProgress(&item, 1, 10, "x");
  // The sink's answer takes effect within the same call.
  EXPECT_EQ(item.GetState(), TtalvoCVNHomePageToolState::tsCancelled);
  item.DoAnalysisProgress(&item, 2, 10, "y");  // nothing after a cancel
  item.DoAnalysisEnd(&item);
  // The end is still passed on to the sink, so every begin has its end, but it does not turn the
  // cancelled state into a finished one.
  EXPECT_EQ(item.GetState(), TtalvoCVNHomePageToolState::tsCancelled);
  EXPECT_EQ(sink->calls, std::vector<std::string>({"begin", "progress", "end"}));
  // The progress call that led to the cancel raised the event; the one after it did not.
  EXPECT_EQ(events, 1);

  // A skipped quick analysis: begin, end with tsSkipped, then EAbort.
  sink->calls.clear();
  item.includeQuick = false;
  // The argument true sets aside a repair credit, as the credit test shows, but not the exclusion
  // from quick mode.
  EXPECT_THROW(item.StartQuickAnalysis(true), EAbort);
  EXPECT_EQ(item.GetState(), TtalvoCVNHomePageToolState::tsSkipped);
  EXPECT_EQ(sink->calls, std::vector<std::string>({"begin", "end"}));
  // Begin and end times are recorded for a skipped run as well.
  EXPECT_NE(item.AnalysisBegin(), 0);
  EXPECT_NE(item.AnalysisEnd(), 0);
  // An item left out of quick mode weighs nothing in it but keeps its full weight in the deep one.
  EXPECT_EQ(item.GetQuickAnalysisWeight(), 0);
  EXPECT_EQ(item.GetDeepAnalysisWeight(), 100);

  Item silent(nullptr);
  int silentEvents = 0;
  silent.OnWorkProgress = [&](void*, int32_t, int32_t, const std::string&) { ++silentEvents; };
  silent.DoProgress(&silent, 1, 2, "z");  // no sink: no event either
  EXPECT_EQ(silentEvents, 0);
}

TEST(HomePageItem, RepairCredits) {
  TDateTime now = 45000.5;
  Item item(nullptr, nullptr, true);
  item.Clock = [&] { return now; };
  // A credit lasts until the time it holds. This one runs for another hour, so an analysis that
  // respects credits is skipped.
  item.autoCredit = now + 1.0 / 24;
  EXPECT_THROW(item.StartQuickAnalysis(false), EAbort);
  EXPECT_NO_THROW(item.StartQuickAnalysis(true));
  item.SetAutoRepair(false);
  EXPECT_NO_THROW(item.StartQuickAnalysis(false));  // only the manual credit counts now
  item.manualCredit = now + 1;
  // The manual credit blocks a repair just as it blocks an analysis. The refused repair still gets
  // an end time, as the next check shows.
  EXPECT_THROW(item.StartRepair(TOperationMode::tomDeep, false), EAbort);
  EXPECT_EQ(item.RepairEnd(), now);

  // A cancelled repair changes neither credit nor dates.
  item.autoCredit = 0;
  item.DoRepairBegin(&item);
  // Cancelling between begin and end is what keeps the end from giving a credit.
  item.CancelCurrentOperation();
  item.DoRepairEnd(&item);
  EXPECT_EQ(item.autoCredit, 0);
  EXPECT_EQ(item.lastDeep, 0);

  // A completed deep repair: credit now + 168 hours, last deep repair now.
  item.StartRepair(TOperationMode::tomDeep, true);
  item.DoRepairBegin(&item);
  item.DoRepairEnd(&item);
  // The credit is set although automatic repair was switched off above. The comparison allows for
  // rounding, since the hours are turned into a fraction of days.
  EXPECT_NEAR(item.autoCredit, now + 7.0, 1e-9);
  EXPECT_EQ(item.lastDeep, now);
  EXPECT_EQ(item.lastMode, TOperationMode::tomDeep);
  // The later of the two repair dates; the quick one is still 0.
  EXPECT_EQ(item.GetLastRepair(), now);

  // A delta of 0 leaves the credit alone: it stays 5 and is not set to the present time.
  item.delta = 0;
  item.autoCredit = 5;
  item.DoRepairBegin(&item);
  item.DoRepairEnd(&item);
  EXPECT_EQ(item.autoCredit, 5);
}

TEST(HomePageItem, DefaultsOfTheOperationsAChecksItemMaySupply) {
  class Described : public Item {
   public:
    using Item::Item;
    std::string GetProblemTypeDetails() override { return "details"; }
  } item(nullptr);
  // Without an override of its own this text falls back on the problem details, while the two
  // captions stay empty.
  EXPECT_EQ(item.GetAutoRepairOptionDetails(), "details");
  EXPECT_EQ(item.GetInstantRepairButtonCaption(), "");
  EXPECT_EQ(item.GetManualRepairButtonCaption(), "");
  EXPECT_EQ(item.GetXMLLoadIntf(), nullptr);
  // The item is no such interface; the cast just supplies a pointer that is not null. It must
  // never be called through.
  item.SetXMLLoadIntf(reinterpret_cast<IXMLLoadIntf*>(&item));
  EXPECT_EQ(item.GetXMLLoadIntf(), nullptr) << "the base keeps no loader";
}

}  // namespace
}  // namespace nimbrel
