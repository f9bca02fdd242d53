// The startup optimizer on machines from .reg text, rated by the loopback file-information peer:
// what each classification lists, exclusions, what may never be listed, entries already turned
// off, the repair and its texts, the health quotient, the user's decisions, answers that fail or
// come late, and the query's own form.
#include "tools/startup/talvoStartupOptimizer3Tool.h"

#include <chrono>
#include <map>
#include <set>

#include <pugixml.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCryptTools.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/datetime.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "startup_support.h"
#include "support/fileinfo_peer.h"
#include "tools/startup/talvoFileInfoSettings.h"
#include "tools/startup/talvoStartupItemsRegistry.h"
#include "tools/startup/talvoStartupItemsServices.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;
using G = TStartupItemGroupType;
using S = TStartupItemStatus;

// Shared by the peer and the settings handed to the tool. Both sides of every exchange in these
// tests use this one constant, so a change here keeps them in step.
constexpr const char* kPassPhrase =
    "a pass phrase of the tests: sixty-four printable characters long!";
// Holds no root: the .reg texts put "HKEY_CURRENT_USER\" in front of it, while RunValue takes the
// root as a separate argument.
constexpr const char* kCURun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
//! The machine's Run key as the program names it (the 32-bit view on a 64-bit machine).
constexpr const char* kLMRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kUserStartup =
    "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
// The key, itself under HKEY_CURRENT_USER, where a value turned off in the user's Run key is
// expected afterwards. The name of the original root is part of the path, so the path tells where
// a copy came from.
const std::string kDisabledCURun =
    "software\\talvo\\Corvane\\Startup Manager\\Configuration\\Disabled\\Registry\\"
    "HKEY_CURRENT_USER\\" +
    std::string(kCURun);

// One rating for a file, matched by name and folder. The folder ends in a backslash, as in the
// default. The "about " text comes back as the entry's LookupInfo, which lets a test see that the
// rating reached the right entry.
test::FileInfoRating Rated(const std::string& name, int32_t status,
                           const std::string& folder = "C:\\Tools\\") {
  return {name, {folder}, status, name, "about " + name, ""};
}

// Joins a loopback peer that plays the rating service with one optimizer tool per test. The usual
// order is: create files and registry values, call Peer with the ratings, then Scan, then look at
// the tool's list. The service settings are global, so they are pointed at the peer in SetUp and
// emptied again in TearDown.
class OptimizerToolTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // The peer already exists here, because its member initializer ran when the fixture was
    // constructed. Its host can therefore be read before a test has called Peer.
    SetFileInfoServiceSettings({peer_->host(), kPassPhrase, 10s, {}});
  }
  void TearDown() override {
    // The tool goes first, while the service settings and the peer it was using are still there.
    tool_.reset();
    SetFileInfoServiceSettings({});
  }
  // Swaps in a new peer with these ratings. The new peer has its own host, so the settings have to
  // be written again, or the tool would go on asking the old one. Reply builders and raw replies
  // set on the earlier peer are lost, so a test sets them after this call.
  void Peer(std::vector<test::FileInfoRating> ratings) {
    peer_ = std::make_unique<test::FileInfoPeer>(std::move(ratings), kPassPhrase);
    SetFileInfoServiceSettings({peer_->host(), kPassPhrase, 10s, {}});
  }
  // Created on first use and then kept for the whole test. Options, exclusions and the list
  // therefore carry over from one scan to the next, which the tests with two scans depend on.
  TtalvoStartupOptimizer3Tool& Tool() {
    if (!tool_) {
      tool_ = std::make_unique<TtalvoStartupOptimizer3Tool>();
      // With this setting on, programs that are already off are left out of the list, and the
      // tests that expect sigDisabled entries would find nothing.
      tool_->CurrentSettings().SaveUndoInformation = false;  // as the checkup's runner does
    }
    return *tool_;
  }
  //! A scan as the checkup runs it, with the answer waited for.
  TFileInfoAnswerState Scan() {
    // Returns once the query is under way. The rating happens only when the answer is handled, so
    // the list must not be read before the wait below has ended.
    Tool().StartQuickOptimization(nullptr, true, nullptr);
    return Tool().WaitForFileInfoAnswer();
  }
  //! The listed items: file name -> group.
  std::map<std::string, G> Listed() {
    // Keyed by file name, so two entries for the same program fall together into one. Tests with a
    // program listed twice count StartupItems themselves.
    std::map<std::string, G> out;
    TtalvoStartupOptimizerItems& list = Tool().StartupItems();
    for (int32_t i = 0; i < list.Count(); ++i)
      out[list.Items(i)->ItemInfo()->ProperFileName()] = list.Items(i)->GroupType();
    return out;
  }
  //! The Run value's text, empty when there is none.
  std::string RunValue(platform::HKEY root, const std::string& key, const std::string& name) {
    // A missing value and an empty one both give "", so a comparison with "" means "no text there"
    // and not strictly "no value".
    auto v = value(root, key, name);
    if (!v) return {};
    std::string s;
    // Reads the data as two-byte units and keeps the low byte of each: 41 00 62 00 00 00 becomes
    // "Ab", the closing zero being skipped. That is enough for the ASCII paths used here; other
    // characters would come out wrong. The bound i + 1 leaves out a stray last byte.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2)
      if (v->data[i] != 0) s += v->data[i];
    return s;
  }

  // A peer without ratings, so that the settings have a live host from the start, even before a
  // test names its own ratings.
  std::unique_ptr<test::FileInfoPeer> peer_ =
      std::make_unique<test::FileInfoPeer>(std::vector<test::FileInfoRating>{}, kPassPhrase);
  // Declared after peer_, so it would also be destroyed before it, in keeping with the order in
  // TearDown.
  std::unique_ptr<TtalvoStartupOptimizer3Tool> tool_;
};

// Seven programs, one for each known status, one with the unknown status 9 and one with no status
// at all. Only 1 (Unnecessary) and 3 (Dangerous) may reach the list; the others get a category but
// stay out of it.
TEST_F(OptimizerToolTest, OnlyDangerousAndUnnecessaryAnswersAreListed) {
  const std::map<std::string, int32_t> statuses = {{"necessary.exe", 0}, {"unneeded.exe", 1},
                                                   {"choice.exe", 2},    {"harmful.exe", 3},
                                                   {"system.exe", 4},    {"odd.exe", 9}};
  std::string values;
  std::vector<test::FileInfoRating> ratings;
  for (const auto& [name, status] : statuses) {
    program("C:\\Tools\\" + name);
    // The backslashes are escaped twice: four in the source are two in the .reg text and one in
    // the stored value.
    values += "\"" + name + "\"=\"C:\\\\Tools\\\\" + name + "\"\n";
    ratings.push_back(Rated(name, status));
  }
  program("C:\\Tools\\nostatus.exe");
  values += "\"nostatus\"=\"C:\\\\Tools\\\\nostatus.exe\"\n";
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n" + values);
  Peer(ratings);
  // An answer entry without a status: rated Unknown.
  peer_->SetReplyBuilder([this](const test::FileInfoPeerRequest& r) {
    // Starts from the reply the peer would give by itself, so the six rated programs are answered
    // as usual and only the seventh entry is made by hand.
    std::string reply = peer_->RatingsReply(r);
    const std::string add =
        R"(<x ID="77" Version="1"><FileName>nostatus.exe</FileName><FolderList><f>C:\Tools</f></FolderList></x>)";
    // Replacing zero characters is an insertion, here just before the closing tag, so the extra
    // entry becomes the last one inside Add.
    return reply.replace(reply.find("</Add>"), 0, add);
  });

  std::vector<int32_t> positions;
  // Has to be set before the scan, since the positions are reported while it runs.
  Tool().OnWorkProgress = [&](void*, int32_t p, int32_t, const std::string&) {
    positions.push_back(p);
  };
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled) << Tool().FileInfoAnswerFailure();
  EXPECT_EQ(Listed(), (std::map<std::string, G>{{"harmful.exe", G::sigDangerous},
                                                {"unneeded.exe", G::sigUnnecessary}}));
  EXPECT_EQ(Tool().DangerousItemsFound(), 1);
  EXPECT_EQ(Tool().UnnecessaryItemsFound(), 1);
  EXPECT_EQ(Tool().GetStartupProblemCount(), 2);
  TtalvoStartupOptimizerItems& list = Tool().StartupItems();
  for (int32_t i = 0; i < list.Count(); ++i) {
    TtalvoStartupOptimizerItem& item = *list.Items(i);
    const bool harmful = item.GroupType() == G::sigDangerous;
    // The status decides the name, the problem type and the category number together: 3 gives
    // Dangerous, supCritical and 3, while 1 gives Unnecessary, supWarning and 1.
    EXPECT_EQ(item.ProgramClassificationName, harmful ? "Dangerous" : "Unnecessary");
    EXPECT_EQ(item.ProblemType,
              harmful ? TStartupProblemType::supCritical : TStartupProblemType::supWarning);
    EXPECT_EQ(item.ItemInfo()->LookupInfo(), "about " + item.ItemInfo()->ProperFileName());
    EXPECT_EQ(item.ItemInfo()->CategoryID(), harmful ? 3 : 1);
    EXPECT_TRUE(item.GetChecked());
  }
  // The classification of the other answers reached their entries (kept pending).
  std::map<std::string, std::string> categories;
  // Slots of the pending list can be null, hence the check before an entry is used.
  for (const auto& entry : Tool().PendingItems())
    if (entry) categories[entry->ProperFileName()] = entry->Category();
  EXPECT_EQ(categories["necessary.exe"], "Necessary");
  EXPECT_EQ(categories["choice.exe"], "User Choice");
  EXPECT_EQ(categories["system.exe"], "System");
  // A status number outside the known ones ends as Unknown, the same as a missing status on the
  // next line.
  EXPECT_EQ(categories["odd.exe"], "Unknown");
  EXPECT_EQ(categories["nostatus.exe"], "Unknown");
  // The first area reports 66 + round(34 * round(100 / 7) / 100); the last one 100.
  ASSERT_FALSE(positions.empty());
  // 100 / 7 rounds to 14, 34 * 14 / 100 is 4.76 and rounds to 5, and 66 + 5 gives 71. A change in
  // the number of scanned areas changes this figure.
  EXPECT_EQ(positions.front(), 71);
  EXPECT_EQ(positions.back(), 100);
}

// The first scan shows that a Dangerous rating does not list a Windows file or a file of the
// program's own folder. The second adds exclusions and shows that only an exact hash has an
// effect.
TEST_F(OptimizerToolTest, WhatTheAnswerCannotMakeListedOrTurnedOff) {
  // Whatever the service says: Windows' own files, this program's own files, exclusions.
  file("C:\\Windows\\explorer.exe");
  file("C:\\Windows\\System32\\rundll32.exe");
  const std::string own = ExeFolder() + "helper.exe";
  file(own);
  program("C:\\Tools\\kept.exe");
  program("C:\\Tools\\other.exe");
  std::string ownValue;
  // Doubles the backslashes of the real folder, because the path goes into .reg text, where a
  // single one would start an escape.
  for (char c : own) ownValue += c == '\\' ? std::string("\\\\") : std::string(1, c);
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) +
      "]\n"
      "\"Shell\"=\"C:\\\\Windows\\\\explorer.exe\"\n"
      "\"Wrapped\"=\"C:\\\\Windows\\\\System32\\\\rundll32.exe\"\n"
      "\"Own\"=\"" +
      ownValue +
      "\"\n"
      "\"Kept\"=\"C:\\\\Tools\\\\kept.exe\"\n"
      "\"Other\"=\"C:\\\\Tools\\\\other.exe\"\n");
  // The protected files are rated 3, the worst status, so their absence from the list comes from
  // the tool and not from a mild rating.
  Peer({Rated("explorer.exe", 3, "C:\\Windows\\"),
        Rated("rundll32.exe", 3, "C:\\Windows\\System32\\"), Rated("helper.exe", 3, ExeFolder()),
        Rated("kept.exe", 3), Rated("other.exe", 1)});
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  EXPECT_EQ(Listed(), (std::map<std::string, G>{{"kept.exe", G::sigDangerous},
                                                {"other.exe", G::sigUnnecessary}}));
  // An exclusion with the entry's hash keeps it out; one whose hash differs in case does not.
  std::string keptHash, otherHash;
  // The hashes are taken from the listed items and not computed in the test. Exactly two items are
  // listed here, so whatever is not kept.exe is other.exe.
  for (int32_t i = 0; i < Tool().StartupItems().Count(); ++i) {
    TtalvoStartupOptimizerItem& item = *Tool().StartupItems().Items(i);
    (item.ItemInfo()->ProperFileName() == "kept.exe" ? keptHash : otherHash) = item.Hash();
  }
  // An empty hash would make the exclusions below meaningless, so the test stops here in that
  // case.
  ASSERT_FALSE(keptHash.empty());
  Tool().AdvancedOptions().Exclusions().Add()->Hash = keptHash;
  Tool().AdvancedOptions().Exclusions().Add()->Hash = platform::toUpper(otherHash);
  // The exclusions sit in the options of the same tool, so this scan already takes them into
  // account.
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  EXPECT_EQ(Listed(), (std::map<std::string, G>{{"other.exe", G::sigUnnecessary}}));
}

// Follows four programs through scan, repair and a second scan. The fifth, e.exe, is rated User
// Choice and serves as the control: it is neither listed nor touched.
TEST_F(OptimizerToolTest, TheRepairTurnsOffAtTheSourceAndASecondScanListsThemAsTurnedOff) {
  for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe"})
    program(std::string("C:\\Tools\\") + name);
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) +
      "]\n"
      "\"A\"=\"C:\\\\Tools\\\\a.exe\"\n\"B\"=\"C:\\\\Tools\\\\b.exe\"\n"
      "\"C\"=\"C:\\\\Tools\\\\c.exe\"\n\"D\"=\"C:\\\\Tools\\\\d.exe\"\n"
      "\"E\"=\"C:\\\\Tools\\\\e.exe\"\n");
  Peer({Rated("a.exe", 3), Rated("b.exe", 1), Rated("c.exe", 1), Rated("d.exe", 1),
        Rated("e.exe", 2)});
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  ASSERT_EQ(Tool().StartupItems().Count(), 4);
  // The quotient is computed from the statistics and not from the list, so they have to be brought
  // up to date first. The same holds after the repair below.
  Tool().UpdateStatisticsData();
  // 3 x 1 dangerous + 3 unnecessary = 6: the "QuotientScores" value of 3 to 8.
  EXPECT_EQ(Tool().GetHealthQuotient(), 75);

  Tool().RemoveDangerousAndUnnecessary(nullptr);
  EXPECT_EQ(Tool().RepairResultsDescription,
            "Removed 1 dangerous and 3 unnecessary startup items.");
  EXPECT_EQ(Tool().StartupItemsRemoved(), 4);
  EXPECT_TRUE(Tool().RestartRequired());
  for (const char* name : {"A", "B", "C", "D"}) {
    SCOPED_TRACE(name);
    // Turning off moves the value: it is gone from the Run key, and a copy with its text lies
    // under the disabled key, from which the second scan picks it up.
    EXPECT_EQ(RunValue(HKEY_CURRENT_USER, kCURun, name), "");
    EXPECT_NE(RunValue(HKEY_CURRENT_USER, kDisabledCURun, name), "");
  }
  EXPECT_NE(RunValue(HKEY_CURRENT_USER, kCURun, "E"), "") << "User Choice stays on";
  // The repaired items remain in the list with a new status. The statistics below count them no
  // longer, although the list has not become shorter.
  for (int32_t i = 0; i < Tool().StartupItems().Count(); ++i)
    EXPECT_EQ(Tool().StartupItems().Items(i)->Status(), S::sisDisabled);
  Tool().UpdateStatisticsData();
  EXPECT_EQ(Tool().DBStatistics().GetDangerousCount(), 0);
  EXPECT_EQ(Tool().DBStatistics().GetUnnecessaryCount(), 0);

  // The next scan finds the disabled copies: previously turned off, not problems.
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  EXPECT_EQ(Listed(), (std::map<std::string, G>{{"a.exe", G::sigDisabled},
                                                {"b.exe", G::sigDisabled},
                                                {"c.exe", G::sigDisabled},
                                                {"d.exe", G::sigDisabled}}));
  EXPECT_EQ(Tool().GetStartupProblemCount(), 0);
  // The list holds four entries, but all are already off, so the repair finds nothing to do and
  // says so.
  Tool().RemoveDangerousAndUnnecessary(nullptr);
  EXPECT_EQ(Tool().RepairResultsDescription, "No dangerous or unnecessary startup items found.");
  // With the undo setting on, programs already off are not listed at all.
  Tool().CurrentSettings().SaveUndoInformation = true;
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  EXPECT_TRUE(Listed().empty());
}

// Calls the text function directly, without a scan. The cases cover none, one and several of each
// kind.
TEST_F(OptimizerToolTest, TheRemovalTexts) {
  struct Case {
    int32_t d, u;
    bool cancelled;
    const char* text;
  };
  // The cancelled flag matters only when nothing was removed: {0, 0, true} gives "Canceled", but
  // {1, 0, true} still reports the one item that was removed before the cancel. A single kind
  // takes the singular for 1, while the text for both kinds ends in the plural.
  const Case cases[] = {
      {0, 0, true, "Canceled"},
      {0, 0, false, "No dangerous or unnecessary startup items found."},
      {1, 3, false, "Removed 1 dangerous and 3 unnecessary startup items."},
      {1, 0, true, "Removed 1 dangerous startup item."},
      {4, 0, false, "Removed 4 dangerous startup items."},
      {0, 1, false, "Removed 1 unnecessary startup item."},
      {0, 5, false, "Removed 5 unnecessary startup items."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StartupRepairResultsText(c.d, c.u, c.cancelled), c.text) << c.d << " " << c.u;
}

// Dangerous items weigh three times as much as unnecessary ones. The second half shows that a
// running repair credit overrides the score.
TEST_F(OptimizerToolTest, HealthQuotientOfTwoDangerousAndOneUnnecessaryAndTheCredits) {
  for (const char* name : {"a.exe", "b.exe", "c.exe"}) program(std::string("C:\\Tools\\") + name);
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) +
      "]\n"
      "\"A\"=\"C:\\\\Tools\\\\a.exe\"\n\"B\"=\"C:\\\\Tools\\\\b.exe\"\n"
      "\"C\"=\"C:\\\\Tools\\\\c.exe\"\n");
  Peer({Rated("a.exe", 3), Rated("b.exe", 3), Rated("c.exe", 1)});
  EXPECT_EQ(Tool().GetHealthQuotient(), 0) << "no statistics yet";
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  Tool().UpdateStatisticsData();
  // 1 + 3 x 2 = 7: the "QuotientScores" range 3 to 8 scores 75.
  EXPECT_EQ(Tool().GetHealthQuotient(), 75);
  EXPECT_EQ(Tool().DBStatistics().GetCount(), 3);
  // A TDateTime counts in days, so adding 1 moves it forward by exactly one day.
  const TDateTime tomorrow = Now() + 1;
  Tool().SetManualRepairCredit(tomorrow);
  EXPECT_EQ(Tool().GetAutoRepairCredit(), tomorrow) << "a manual credit moves the automatic one";
  EXPECT_EQ(Tool().GetActualRepairCredit(), tomorrow);
  // The statistics are unchanged and would still score 75; the credit alone brings the result to
  // 0.
  EXPECT_EQ(Tool().GetHealthQuotient(), 0) << "while the credit runs";
  EXPECT_EQ(Tool().GetDuration(true, false, true, false), 8);
}

// Many services run in svchost.exe, so the command line says nothing about the program behind
// them. The query must name the DLL from the Parameters key instead, and the repair must act on
// the service itself.
TEST_F(OptimizerToolTest, ASharedHostServiceIsRatedByItsServiceDll) {
  file("C:\\Windows\\System32\\svchost.exe");
  file("C:\\Windows\\System32\\adware.dll");
  // Type 0x20 is a service that shares its process with others, and Start 2 means automatic start.
  // The ServiceDll value lies in the Parameters subkey, as Windows expects it.
  reg(R"([HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\AdSvc]
"Type"=dword:00000020
"Start"=dword:00000002
"ImagePath"="C:\\Windows\\System32\\svchost.exe -k netsvcs"
"DisplayName"="Ad Service"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\AdSvc\Parameters]
"ServiceDll"="C:\\Windows\\System32\\adware.dll"
)");
  // The host is rated Dangerous as well. If it were listed under its own name, the count of one
  // below would fail.
  Peer({Rated("adware.dll", 3, "C:\\Windows\\System32\\"),
        Rated("svchost.exe", 3, "C:\\Windows\\System32\\")});
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  std::set<std::string> asked;
  // A copy, which keeps the pairs alive while the loop walks through the last request.
  const auto requests = peer_->requests();
  for (const auto& [command, path] : requests.back().unknown) asked.insert(command);
  EXPECT_TRUE(asked.count("adware.dll"));
  // The template's shared-host services without a DLL go as svchost.exe, which is never listed.
  ASSERT_EQ(Tool().StartupItems().Count(), 1);
  EXPECT_EQ(Tool().StartupItems().Items(0)->ItemInfo()->ClassType(),
            TtalvoStartupItemSVCHostService::Class());
  EXPECT_EQ(Tool().StartupItems().Items(0)->GroupType(), G::sigDangerous);
  Tool().RemoveDangerousAndUnnecessary(nullptr);
  auto start = value(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\AdSvc", "Start");
  ASSERT_TRUE(start);
  // The DWORD is stored with its low byte first, so the first byte holds the whole small number. 4
  // is the start type Disabled; the service was at 2 before.
  EXPECT_EQ(static_cast<uint8_t>(start->data[0]), 4);
}

// Two kinds of failure: a port where nobody listens, and a server that answers with status 500.
// Both have to end as fasFailed with a reason, and neither may list a program.
TEST_F(OptimizerToolTest, AFailedQueryReachesTheToolWithItsReasonAndListsNothing) {
  program("C:\\Tools\\a.exe");
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n\"A\"=\"C:\\\\Tools\\\\a.exe\"\n");
  // Overrides the peer's host for the first half of the test. The later call of Peer points the
  // settings at a live peer again.
  SetFileInfoServiceSettings(
      {"http://127.0.0.1:" + std::to_string(test::ClosedPort()), kPassPhrase, 10s, {}});
  EXPECT_EQ(Scan(), TFileInfoAnswerState::fasFailed);
  EXPECT_FALSE(Tool().FileInfoAnswerFailure().empty());
  EXPECT_EQ(Tool().StartupItems().Count(), 0);
  // A cancel ends the wait while the query still runs: the state stays pending.
  Peer({Rated("a.exe", 3)});
  // The delay of 600 ms keeps the query open long enough for the first wait below to be cancelled
  // before the answer is there.
  peer_->SetRawReply([](const test::FileInfoPeerRequest&) {
    test::ServiceReply r;
    r.delay = 600ms;
    r.status = 500;
    return std::optional<test::ServiceReply>(r);
  });
  Tool().StartQuickOptimization(nullptr, true, nullptr);
  // The callback returns false, which ends the wait but not the query. The second wait, without a
  // callback, takes up the same query and sees its failure.
  EXPECT_EQ(Tool().WaitForFileInfoAnswer([] { return false; }), TFileInfoAnswerState::fasPending);
  EXPECT_EQ(Tool().WaitForFileInfoAnswer(), TFileInfoAnswerState::fasFailed);
  // The HTTP status is part of the reason text, so a user can tell a server error from a failed
  // connection.
  EXPECT_NE(Tool().FileInfoAnswerFailure().find("500"), std::string::npos);
}

// Two scans overlap here. The first one's answer arrives last and must not touch the list that the
// second has built.
TEST_F(OptimizerToolTest, AnAnswerToAnEarlierScanIsDropped) {
  program("C:\\Tools\\a.exe");
  program("C:\\Tools\\b.exe");
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n\"A\"=\"C:\\\\Tools\\\\a.exe\"\n");
  Peer({Rated("a.exe", 3), Rated("b.exe", 1)});
  // The first query's answer comes late: by then a second scan with other programs has its own.
  std::atomic<int> seen{0};
  peer_->SetRawReply(
      [&seen](const test::FileInfoPeerRequest&) -> std::optional<test::ServiceReply> {
        // The counter is read before it is raised: the first request sees 0 and falls through to
        // the sleep, later ones see 1 or more and get the ordinary reply at once.
        if (seen++ > 0) return std::nullopt;
        std::this_thread::sleep_for(700ms);
        return std::nullopt;
      });
  Tool().StartQuickOptimization(nullptr, true, nullptr);
  // In .reg text "A"=- deletes the value. The second scan therefore sees only b.exe, and a late
  // rating that was applied by mistake would show up as a wrong entry.
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) +
      "]\n\"A\"=-\n\"B\"=\"C:\\\\Tools\\\\b.exe\"\n");
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  EXPECT_EQ(Listed(), (std::map<std::string, G>{{"b.exe", G::sigUnnecessary}}));
  // The late answer arrives on the main loop and changes nothing.
  ASSERT_EQ(peer_->requests().size(), 2u);
  // Runs the main loop for 1500 ms, about twice the 700 ms delay. Without this the late answer
  // would stay undelivered, and the checks after it would prove nothing.
  for (auto until = std::chrono::steady_clock::now() + 1500ms;
       std::chrono::steady_clock::now() < until;) {
    platform::mainLoop().processPending();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Listed(), (std::map<std::string, G>{{"b.exe", G::sigUnnecessary}}));
  EXPECT_EQ(Tool().FileInfoAnswerState(), TFileInfoAnswerState::fasHandled);
}

// First checks that a path with & and ' survives the trip through XML, then that one answer entry
// rates one startup entry, even when two entries name the same program.
TEST_F(OptimizerToolTest, TheQueryKeepsMarkupInPathsAndEachAnswerTakesOneEntry) {
  program("C:\\A&B's\\p.exe");
  program("C:\\Tools\\twice.exe");
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) +
      "]\n"
      "\"P\"=\"\\\"C:\\\\A&B's\\\\p.exe\\\"\"\n"
      "\"Twice\"=\"C:\\\\Tools\\\\twice.exe\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
      "\"Twice\"=\"C:\\\\Tools\\\\twice.exe\"\n");
  Peer({Rated("p.exe", 1, "C:\\A&B's\\"), Rated("twice.exe", 3)});
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  // In the query & must appear as &amp; and ' as &apos;, or the XML would name a different path or
  // not parse at all.
  EXPECT_NE(Tool().QueryXML().find("<Path>C:\\A&amp;B&apos;s\\p.exe</Path>"), std::string::npos);
  // A multiset, because twice.exe is listed once for the user and once for the machine, and the
  // map from Listed would hide the second.
  std::multiset<std::string> listed;
  for (int32_t i = 0; i < Tool().StartupItems().Count(); ++i)
    listed.insert(Tool().StartupItems().Items(i)->ItemInfo()->ProperFileName());
  EXPECT_EQ(listed, (std::multiset<std::string>{"p.exe", "twice.exe", "twice.exe"}));

  // An answer with one entry for a program listed twice lists the first entry only.
  peer_->SetReplyBuilder([](const test::FileInfoPeerRequest&) {
    // The reply holds one entry for twice.exe and none for p.exe, so p.exe goes unrated and drops
    // out of the list.
    return std::string(
        R"(<R><FileInfoItems><Add><x ID="5" Status="3" Version="1"><FileName>twice.exe</FileName>)"
        R"(<FolderList><f>C:\Tools\</f></FolderList></x></Add></FileInfoItems></R>)");
  });
  (void)platform::deleteFile(CommonDataFolder() + "NBL\\gullimer.dll");
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  ASSERT_EQ(Tool().StartupItems().Count(), 1);
  // The user's Run entry takes the single answer; the machine's entry is left without one and is
  // not listed.
  EXPECT_EQ(Tool().StartupItems().Items(0)->ItemInfo()->GetSourceName(), "HKCU: Run");
}

// Takes one item through keep on, turn off, turn back on and removal from the whitelist. After the
// steps, the item's status, the exclusion and the Run value are compared, since a decision can
// change all three.
TEST_F(OptimizerToolTest, TheUsersDecisionsOnOneProgram) {
  program("C:\\Tools\\a.exe");
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n\"A\"=\"C:\\\\Tools\\\\a.exe\"\n");
  Peer({Rated("a.exe", 1)});
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  ASSERT_EQ(Tool().StartupItems().Count(), 1);
  // The pointer belongs to the tool's list. The test runs no further scan, so it can be used to
  // the end.
  TtalvoStartupOptimizerItem* item = Tool().StartupItems().Items(0);
  TStartupOptimizerOptions& options = Tool().AdvancedOptions();

  Tool().UserKeepItemOn(item, false);
  EXPECT_EQ(item->Status(), S::sisKeptOn);
  // Keeping an item on is stored as an exclusion under its hash, which is what holds it out of
  // later scans.
  EXPECT_TRUE(options.ExclusionHashExists(item->Hash()));
  EXPECT_NE(RunValue(HKEY_CURRENT_USER, kCURun, "A"), "");
  Tool().UserTurnItemOff(item, false);
  EXPECT_EQ(item->Status(), S::sisDisabled);
  EXPECT_FALSE(options.ExclusionHashExists(item->Hash())) << "turning off forgets the keep-on";
  EXPECT_EQ(RunValue(HKEY_CURRENT_USER, kCURun, "A"), "");
  EXPECT_EQ(Tool().RunningRepairedCount, 1);
  Tool().UserTurnItemBackOn(item, false);
  EXPECT_EQ(item->Status(), S::sisDefault);
  EXPECT_NE(RunValue(HKEY_CURRENT_USER, kCURun, "A"), "");
  Tool().UserKeepItemOn(item, false);
  Tool().UserRemoveItemFromWhitelist(item, false);
  EXPECT_EQ(item->Status(), S::sisDefault);
  EXPECT_FALSE(options.ExclusionHashExists(item->Hash()));
  // The saved exclusions follow each decision.
  Tool().UserKeepItemOn(item, false);
  // A second options object on the same key reads what was stored. The test saves nothing itself,
  // so a match shows that the decision was written at once.
  TStartupOptimizerOptions reread(options.OptionsKey());
  reread.Load();
  ASSERT_EQ(reread.Exclusions().Count(), 1);
  EXPECT_EQ(reread.Exclusions().Items(0)->Hash, item->Hash());
  EXPECT_EQ(reread.Exclusions().Items(0)->FilePath(), "C:\\Tools\\");
  EXPECT_EQ(reread.Exclusions().Items(0)->FileName, "a.exe");
  // TestName holds the class name of the startup entry, which tells the user's Run key from the
  // machine's.
  EXPECT_EQ(reread.Exclusions().Items(0)->TestName, "TtalvoStartupItemCURun");
}

TEST_F(OptimizerToolTest, AnswersMatchNamesWithoutRegardToCaseBeyondAscii) {
  pugi::xml_document answer;
  // The names are UTF-8 bytes. A hex escape takes in as many hex digits as follow it, which works
  // here because the P after \x84 is not one. A name going on with a letter from A to F would need
  // the literal split.
  ASSERT_TRUE(answer.load_string(
      "<Items><Item><FileName>\xC3\x84PFEL.EXE</FileName><FoldersList>"  // capital A umlaut
      "<Folder>C:\\\xD0\x9F\xD0\xA0\xD0\x9E\\</Folder>"                  // capital Cyrillic
      "</FoldersList></Item></Items>"));
  // Lowering ASCII letters alone would not match: capital A umlaut is C3 84 and the small one C3
  // A4, and one Cyrillic letter even changes its first byte, from D0 A0 to D1 80. The single
  // answer is matched to path 0.
  EXPECT_EQ(MatchFileInfoAnswer(answer, {"C:\\\xD0\xBF\xD1\x80\xD0\xBE\\\xC3\xA4pfel.exe"}, false),
            (std::vector<int32_t>{0}));  // the same names in small letters
}

// Three entries of different kinds: a user's Run value, a machine's Run value and a shortcut. The
// middle one is refused, and the test checks that the entries before and after it are still turned
// off and that the refusal is reported.
TEST_F(OptimizerToolTest, ARefusedProgramDoesNotStopTheRepair) {
  for (const char* name : {"a.exe", "b.exe", "c.exe"}) program(std::string("C:\\Tools\\") + name);
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n\"A\"=\"C:\\\\Tools\\\\a.exe\"\n");
  ASSERT_TRUE(WriteRegistryString(kLMRun, "B", "C:\\Tools\\b.exe", false, HKEY_LOCAL_MACHINE));
  const std::string link = std::string(kUserStartup) + "\\c.lnk";
  ASSERT_TRUE(
      TtalvoFileToolShortcutHelpers::CreateShortcut(link, "C:\\Tools\\c.exe", "", "", "", 0));
  Peer({Rated("a.exe", 1), Rated("b.exe", 3), Rated("c.exe", 1)});
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  ASSERT_EQ(Listed(), (std::map<std::string, G>{{"a.exe", G::sigUnnecessary},
                                                {"b.exe", G::sigDangerous},
                                                {"c.exe", G::sigUnnecessary}}));
  // Without administrator rights the machine's Run key cannot be changed; the user's can.
  setAdmin(false);
  bool ended = false;
  // The handler refers to a local variable, while the tool lives on until TearDown. It is
  // therefore taken off again at the end of the test.
  Tool().OnRemoveEnd = [&ended](void*) { ended = true; };
  try {
    // Throws only after all items have been tried, so the counts, the texts and the statuses are
    // complete when the exception arrives.
    Tool().RemoveDangerousAndUnnecessary(nullptr);
    // Reached only when nothing was thrown. It records a failure but lets the remaining checks
    // run.
    ADD_FAILURE() << "the refusal was not reported";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("1 startup item was not turned off, 2 turned off"), std::string::npos)
        << what;
    EXPECT_NE(what.find("b.exe"), std::string::npos) << what;
  }
  EXPECT_TRUE(ended) << "the removal ended as always";
  EXPECT_EQ(Tool().StartupItemsRemoved(), 2);
  EXPECT_EQ(Tool().StartupItemsNotRemoved(), 1);
  // The text counts only what was really turned off, a.exe and c.exe. The dangerous b.exe appears
  // in the added sentence, not among the removed ones.
  EXPECT_EQ(Tool().RepairResultsDescription,
            "Removed 2 unnecessary startup items. 1 startup item could not be turned off.");
  EXPECT_EQ(RunValue(HKEY_CURRENT_USER, kCURun, "A"), "") << "before the refused one";
  EXPECT_FALSE(exists(link)) << "after the refused one";
  std::string b;
  ReadRegistryString(kLMRun, "B", HKEY_LOCAL_MACHINE, b, false, "");
  EXPECT_EQ(b, "C:\\Tools\\b.exe") << "the refused one is as it was";
  std::map<std::string, S> statuses;
  for (int32_t i = 0; i < Tool().StartupItems().Count(); ++i) {
    TtalvoStartupOptimizerItem* item = Tool().StartupItems().Items(i);
    statuses[item->ItemInfo()->ProperFileName()] = item->Status();
  }
  // The refused item goes back to, or stays at, sisDefault, so its status agrees with the registry
  // value that is still there.
  EXPECT_EQ(statuses,
            (std::map<std::string, S>{
                {"a.exe", S::sisDisabled}, {"b.exe", S::sisDefault}, {"c.exe", S::sisDisabled}}));
  Tool().OnRemoveEnd = nullptr;
}

// Both Run keys hold the same name and the same path. Keeping one on and turning the other off
// must not affect each other, neither at once nor in the next scan.
TEST_F(OptimizerToolTest, TheSameRunValueOfTheUserAndTheMachineKeepsTwoDecisions) {
  program("C:\\Tools\\a.exe");
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n\"A\"=\"C:\\\\Tools\\\\a.exe\"\n");
  ASSERT_TRUE(WriteRegistryString(kLMRun, "A", "C:\\Tools\\a.exe", false, HKEY_LOCAL_MACHINE));
  Peer({Rated("a.exe", 1)});
  // Keyed by class name, because the file name is the same for both. The pointers come from the
  // current list, so the map is built anew after each scan.
  auto both = [this] {
    std::map<std::string, TtalvoStartupOptimizerItem*> out;
    for (int32_t i = 0; i < Tool().StartupItems().Count(); ++i) {
      TtalvoStartupOptimizerItem* item = Tool().StartupItems().Items(i);
      out[item->ItemInfo()->ClassType()->ClassName()] = item;
    }
    return out;
  };
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  auto items = both();
  ASSERT_EQ(items.size(), 2u);
  TtalvoStartupOptimizerItem* user = items["TtalvoStartupItemCURun"];
  TtalvoStartupOptimizerItem* machine = items["TtalvoStartupItemLMRun"];
  ASSERT_TRUE(user && machine);
  EXPECT_EQ(user->ItemInfo()->IDHash(), machine->ItemInfo()->IDHash())
      << "the sources' own identity leaves the root out";
  EXPECT_NE(user->Hash(), machine->Hash());

  TStartupOptimizerOptions& options = Tool().AdvancedOptions();
  Tool().UserKeepItemOn(user, false);
  // Asks for the machine's entry while only the user's has an exclusion; a lookup by the shared
  // IDHash alone would wrongly find it.
  EXPECT_FALSE(options.HasExclusionFor(*machine->ItemInfo()));
  Tool().UserTurnItemOff(machine, false);
  EXPECT_TRUE(options.ExclusionHashExists(user->Hash())) << "the other's decision stays";
  EXPECT_NE(RunValue(HKEY_CURRENT_USER, kCURun, "A"), "") << "kept on";

  // The next scan: the one kept on is not listed, the other is listed as turned off.
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  items = both();
  // The user's entry is missing because of its exclusion, and the machine's is found again as a
  // disabled copy.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items.count("TtalvoStartupItemLMRun"), 1u);
  EXPECT_EQ(items["TtalvoStartupItemLMRun"]->GroupType(), G::sigDisabled);

  // A decision stored under the sources' identity alone (before it held the reference kind) is
  // still found, for the class it names only.
  const std::string plain = items["TtalvoStartupItemLMRun"]->ItemInfo()->IDHash();
  while (options.Exclusions().Count() > 0) options.Exclusions().Delete(0);
  TStartupOptimizerExclusionItem* old = options.Exclusions().Add();
  old->Hash = plain;
  // The plain hash fits both entries, as compared earlier in the test. Only this class name ties
  // the stored decision to the user's entry.
  old->TestName = "TtalvoStartupItemCURun";
  old->FileName = "a.exe";
  ASSERT_EQ(Scan(), TFileInfoAnswerState::fasHandled);
  items = both();
  EXPECT_EQ(items.count("TtalvoStartupItemCURun"), 0u) << "still kept on";
  ASSERT_EQ(items.count("TtalvoStartupItemLMRun"), 1u);
  // -1 means that no exclusion applies to the machine's entry, although its plain hash equals the
  // stored one.
  EXPECT_EQ(options.GetExclusionIndex(*items["TtalvoStartupItemLMRun"]->ItemInfo()), -1);
}

// A quit of the program has to end the wait, mark the scan as cancelled and still reach the
// program's own loop.
TEST_F(OptimizerToolTest, AQuitWhileTheAnswerIsAwaitedEndsTheScanAsCancelled) {
  program("C:\\Tools\\a.exe");
  reg("[HKEY_CURRENT_USER\\" + std::string(kCURun) + "]\n\"A\"=\"C:\\\\Tools\\\\a.exe\"\n");
  Peer({Rated("a.exe", 3)});
  // The sleep of 400 ms makes sure that the quit, posted right after the start, is seen before an
  // answer can be.
  peer_->SetRawReply([](const test::FileInfoPeerRequest&) -> std::optional<test::ServiceReply> {
    std::this_thread::sleep_for(400ms);
    return std::nullopt;
  });
  Tool().StartQuickOptimization(nullptr, true, nullptr);
  platform::mainLoop().postQuit(3);
  EXPECT_EQ(Tool().WaitForFileInfoAnswer(), TFileInfoAnswerState::fasCancelled);
  EXPECT_TRUE(Tool().Cancelled());
  // Returns the posted code 3, which shows that the wait noticed the quit without using it up.
  EXPECT_EQ(platform::mainLoop().runUntilQuit(), 3);  // the quit stays in force for the program
  // Whatever the service still answers is dropped: nothing was rated.
  for (auto until = std::chrono::steady_clock::now() + 800ms;
       std::chrono::steady_clock::now() < until;) {
    // Keeps delivering for 800 ms, twice the peer's delay, so that an answer still on its way
    // would be handled if the tool accepted it.
    platform::mainLoop().processPending();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Tool().FileInfoAnswerState(), TFileInfoAnswerState::fasCancelled);
  EXPECT_EQ(Tool().StartupItems().Count(), 0);
}

}  // namespace
}  // namespace nimbrel
