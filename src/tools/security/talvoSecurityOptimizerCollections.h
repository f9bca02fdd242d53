// What every security test and finding shares: the enumerations and events, the base test
// TtalvoSecurityHoleTest, the base finding TtalvoSecurityProblemItem with its suggestion
// variant, the problem list TtalvoSecurityProblemItems with its stored table view, and the lists
// of the registered tests and of their states (TtalvoSecurityTestItems,
// TtalvoSecurityTestStatusItems) with their grid presentation.
//
// Ignore flags: every kind of finding has a kind key and an id within the kind; its flags are
// REG_DWORD Booleans named by the id (the default value for an empty id) under HKCU
//   <kSecurityOptimizerKey>\IgnoreSession\<kind key>   ignored for this session (the tool
//                                                      deletes the key when it is created)
//   <kSecurityOptimizerKey>\Ignore\<kind key>          ignored for good
// and a test asks IsProblemIgnored with the same pair before it files a new finding.
//
// The tests themselves live in talvoSecurityOptimizerCollections_*.h. Tests, findings and lists
// are used by the one thread that uses their tool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "helpers/talvoRegistryTools.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/security/talvoSecurityOptimizerToolIntf.h"

namespace nimbrel {

class TtalvoSecurityHoleTest;
class TtalvoSecurityProblemItem;
class TtalvoSecurityProblemItems;
class TtalvoSecurityTestStatusItems;

//! The security optimizer's key below HKEY_CURRENT_USER: options, test settings, credits and
//! ignore flags.
inline constexpr std::string_view kSecurityOptimizerKey =
    "\\software\\talvo\\Corvane\\Security Optimizer";
inline constexpr std::string_view kIgnoreSubkey = "\\Ignore";
inline constexpr std::string_view kIgnoreSessionSubkey = "\\IgnoreSession";

// ---- Enumerations ----------------------------------------------------------------------------

constexpr int32_t kSecurityTestGroupCount = 5;

enum class TTestStatus : uint8_t {
  tsNotTested,
  tsPending,
  tsTesting,
  tsRepairing,
  tsCanceled,
  tsCompleted
};
//! A finding's repair state (the registry cleaner has a TRepairStatus of its own).
enum class TSecurityRepairStatus : uint8_t {
  rsNone,
  rsRepaired,
  rsFailedToRepair,
  rsNotRepairable
};
enum class TSecurityProblemSortMode : uint8_t { sbThreat, sbProblem, sbRepaired };

//! "Windows Services", "Network Settings", "Internet Explorer", "Recommendations", "File
//! Associations"; also the names of the repair groups and of the lists' group headers.
const std::string& SecurityTestGroupName(TSecurityTestGroup group);
//! The group of a group id (a test group's ordinal); nullopt outside 0 .. 4.
std::optional<TSecurityTestGroup> SecurityTestGroupFromId(int32_t groupId);
//! "Not Tested", "Pending", "Testing", "Repairing", "Canceled", "Completed".
const std::string& TestStatusName(TTestStatus status);
//! The HKCU key of a kind's permanent or session ignore flags.
std::string IgnoreKindKeyPath(bool permanent, std::string_view kindKey);

// ---- Shared by the tests ----------------------------------------------------------------------

//! The build's settings of the tests (data/tools/security/security-settings.json, built in): the
//! default start- and search-page domains, the addresses the page repairs write, and the line of
//! the hosts file's header that names the maker's site.
struct TSecurityOptimizerSettings {
  std::vector<std::string> StartPageDomains;
  std::vector<std::string> SearchPageDomains;
  std::string StartPageResetURL;
  std::string SearchPageResetURL;       //!< the "Search Page" and "Default_Search_URL" default
  std::string SearchAssistantResetURL;  //!< the "CustomizeSearch" and "SearchAssistant" default
  std::string SearchProviderResetURL;   //!< the default search scope's "URL"
  std::string HostsHeaderNotice;
};
const TSecurityOptimizerSettings& SecurityOptimizerSettings();

//! The bytes of a REG_DWORD.
std::string SecurityDwordData(uint32_t value);
//! The bytes of a REG_SZ or REG_EXPAND_SZ: UTF-16LE with its terminating zero.
std::string SecurityStringData(std::string_view text);
//! A value of the registry object's current key: a REG_DWORD, or a REG_SZ / REG_EXPAND_SZ
//! trimmed; nullopt when the value is missing or of another type.
std::optional<int32_t> ReadDwordValue(TRegistry& reg, std::string_view name);
std::optional<std::string> ReadStringValue(TtalvoRegistry& reg, std::string_view name);
//! A finding's field as a child element of its TestSpecificData node (nothing for no node).
void AddChildText(pugi::xml_node node, const char* name, const std::string& text);
//! The text of a child element into field when the child exists (GetXMLChildText).
void ReadChildText(pugi::xml_node node, const char* name, std::string& field);
//! The text of a child element as a 32-bit integer (strict: digits with an optional sign, in
//! range); field is left alone otherwise.
void ReadChildInteger(pugi::xml_node node, const char* name, int32_t& field);

//! source as a finding of the same class as self (a kind's Assign copies its fields from it);
//! nullptr for another class or for self itself.
template <typename T>
const T* SameKind(const TtalvoItemFound& source, const T& self) {
  const auto* other = dynamic_cast<const T*>(&source);
  return other != nullptr && other != &self && other->ClassName() == self.ClassName() ? other
                                                                                      : nullptr;
}

// ---- Events (Sender is the object that fires) ------------------------------------------------

using TOnSecOptTestingBeginEvent = std::function<void(void* sender)>;
using TOnSecOptTestingEndEvent = std::function<void(void* sender)>;
using TOnSecOptTestBeginEvent = std::function<void(void* sender, TtalvoSecurityHoleTest* test)>;
using TOnSecOptTestEndEvent = TOnSecOptTestBeginEvent;
using TOnSecOptTestScrollEvent = TOnSecOptTestBeginEvent;
using TOnSecOptTestProgressEvent =
    std::function<void(void* sender, TtalvoSecurityHoleTest* test, int32_t curPos, int32_t maxPos,
                       const std::string& msg)>;
using TOnSecOptRepairBeginEvent = std::function<void(void* sender)>;
using TOnSecOptRepairEndEvent = std::function<void(void* sender)>;
using TOnSecOptProblemRepairBeginEvent =
    std::function<void(void* sender, TtalvoSecurityProblemItem* problem)>;
using TOnSecOptProblemRepairEndEvent = TOnSecOptProblemRepairBeginEvent;
using TOnSecOptProblemRepairProgressEvent =
    std::function<void(void* sender, TtalvoSecurityProblemItem* problem, int32_t curPos,
                       int32_t maxPos, const std::string& msg)>;
using TOnSecurityTestStatusChangeEvent = std::function<void(void* sender)>;

// ---- The base test ---------------------------------------------------------------------------

//! One kind of weakness: examines the machine (PerformTest), files what it finds into the tool's
//! problem list (or the ignored list), and repairs its own findings (RepairProblem).
class TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest(TtalvoSecurityProblemItems* problemItems,
                         TtalvoSecurityProblemItems* ignoredProblemItems);
  virtual ~TtalvoSecurityHoleTest() = default;
  TtalvoSecurityHoleTest(const TtalvoSecurityHoleTest&) = delete;
  TtalvoSecurityHoleTest& operator=(const TtalvoSecurityHoleTest&) = delete;

  //! The class name, as stored rows name the test ("TestClass").
  virtual std::string ClassName() const { return "TtalvoSecurityHoleTest"; }

  //! True when the finding of kind kindKey and id is ignored: a true Boolean named by id (the
  //! default value for an empty id) under the kind's key of the permanent or the session list.
  virtual bool IsProblemIgnored(std::string_view kindKey, std::string_view id);
  //! Examines the system and files findings (base: nothing).
  virtual void PerformTest() {}
  //! Repairs one finding of this test (base: nothing).
  virtual void RepairProblem(TtalvoSecurityProblemItem* problem);
  //! Canceled := true; a pending test becomes tsCanceled.
  virtual void Stop();
  //! The test's customizing dialog (base: nothing).
  virtual void CustomizeTest() {}
  //! Writes and reads Include under the key the tool passes (base: nothing).
  virtual void SaveSettings(const std::string& key);
  virtual void LoadSettings(const std::string& key);
  //! Whether the detail texts give the test a line (the zone tests have none).
  virtual bool ListedInDetails() const { return true; }
  //! Whether the test's repairs change the registry: the tool then commits the registry after
  //! each of them (base: true).
  virtual bool ChangesRegistry() const { return true; }
  //! A repair run begins: from here on the test may gather the changes of its repairs, set their
  //! findings rsRepaired, and make the changes in CommitRepairs (base: nothing).
  virtual void BeginRepairs() {}
  //! Makes the gathered changes at once; the findings whose change could not be made go back to
  //! rsFailedToRepair, and their number is the answer (base: nothing, 0).
  virtual int32_t CommitRepairs() { return 0; }
  //! The run has ended (after its last CommitRepairs): each repair changes at once again.
  virtual void EndRepairs() {}

  TTestStatus Status() const { return FStatus; }
  //! Stores a new status and fires OnTestStatusChange.
  void SetStatus(TTestStatus value);
  TtalvoChangeMethod ChangeMethod() const { return FChangeMethod; }
  //! Accepts rmNone and rmSaveUndoInformation only.
  void SetChangeMethod(TtalvoChangeMethod value);

  void DoTestBegin();
  void DoTestProgress(int32_t curPos, int32_t maxPos, const std::string& msg);
  //! DoTestProgress(1, 1, ""), then OnTestEnd.
  void DoTestEnd();
  void DoRepairBegin(TtalvoSecurityProblemItem* problem);
  void DoRepairProgress(TtalvoSecurityProblemItem* problem, int32_t curPos, int32_t maxPos,
                        const std::string& msg);
  //! DoRepairProgress(problem, 1, 1, ""), then OnRepairEnd.
  void DoRepairEnd(TtalvoSecurityProblemItem* problem);

  //! Prepares a run: Canceled false, no suggestion, tsPending when the test takes part (QuickTest
  //! in a quick run, Include otherwise), else tsNotTested (no status event).
  void InitializeTest(bool quick);
  bool TakesPart(bool quick) const { return quick ? QuickTest : Include; }

  //! Over the tool's problem list: this test's findings and those of them repaired.
  void GetTestProblemCounts(int32_t& problemCount, int32_t& repairedCount) const;
  struct TProblemCounts {
    int32_t ProblemCount = 0;
    int32_t RepairedCount = 0;
  };
  TProblemCounts GetProblemCount() const;
  int32_t GetTestSuggestionCount() const;
  //! Findings ignored in the problem list plus those of the ignored list.
  int32_t GetIgnoredCount() const;

  TtalvoSecurityProblemItems* ProblemItems = nullptr;
  TtalvoSecurityProblemItems* IgnoredProblemItems = nullptr;
  TtalvoSecurityProblemItem* SuggestionItem = nullptr;
  std::string ToolName = "Security Optimizer";
  std::string TestName;
  std::string TestDesc;
  bool Canceled = false;
  int32_t TestIndex = 0;
  TSecurityTestGroup TestGroup = TSecurityTestGroup::stg_WindowsServices;
  bool Customizable = false;
  bool Include = false;
  bool DefInclude = true;
  bool QuickTest = true;
  int32_t HelpContextID = -1;

  TOnSecOptTestBeginEvent OnTestBegin;
  TOnSecOptTestProgressEvent OnTestProgress;
  TOnSecOptTestEndEvent OnTestEnd;
  TOnSecOptProblemRepairBeginEvent OnRepairBegin;
  TOnSecOptProblemRepairProgressEvent OnRepairProgress;
  TOnSecOptProblemRepairEndEvent OnRepairEnd;
  TOnSecurityTestStatusChangeEvent OnTestStatusChange;

 protected:
  //! A new finding of class T for this test: filed into the ignored list when IsProblemIgnored
  //! (kindKey, id), else into the problem list; RefTestObject and GroupID are set.
  template <typename T>
  T* AddProblem(std::string_view kindKey, std::string_view id);
  //! The frame of every repair: nothing for nullptr; else tsRepairing, DoRepairBegin, the
  //! steps, rsFailedToRepair unless they set rsRepaired, DoRepairEnd and the status back (also
  //! when a step raises, which then passes on).
  void RunRepair(TtalvoSecurityProblemItem* problem, const std::function<void()>& steps);
  //! Points the change-tracking facade at this test before a change.
  void PointChangeTool();
  //! While set, RunRepair leaves the status alone: a test that repairs many findings in one
  //! run holds tsRepairing itself and sets its status back once, instead of twice a finding
  //! (each status change recounts the test's findings for its row).
  bool HoldsRepairingStatus = false;
  //! Commits the registry's pending changes to the hive files now (a repair that acts on more
  //! than the registry commits before it goes on); false, logged, when the commit failed.
  static bool CommitRegistry();
  //! Include from the default value of HKCU key\subkey (DefInclude when absent), and back.
  void LoadIncludeFrom(const std::string& key, std::string_view subkey);
  void SaveIncludeTo(const std::string& key, std::string_view subkey);

 private:
  TTestStatus FStatus = TTestStatus::tsPending;
  TtalvoChangeMethod FChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
};

//! Makes a test of one class for the tool's two problem lists.
using TtalvoSecurityHoleTestClass = std::function<std::unique_ptr<TtalvoSecurityHoleTest>(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)>;
template <typename T>
TtalvoSecurityHoleTestClass SecurityTestClass() {
  return [](TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored) {
    return std::make_unique<T>(problems, ignored);
  };
}

// ---- The base finding ------------------------------------------------------------------------

class TtalvoSecurityProblemItem : public TtalvoItemFound {
 public:
  explicit TtalvoSecurityProblemItem(TtalvoItemsFound* collection) : TtalvoItemFound(collection) {}

  //! The class name, as stored rows name the kind ("ItemClass").
  virtual std::string ClassName() const { return "TtalvoSecurityProblemItem"; }
  //! The kind key and the id within the kind under which the ignore flags are kept; the base
  //! has no kind (its flags are not stored).
  virtual std::string KindKey() const { return {}; }
  virtual std::string KindId() const { return {}; }
  virtual bool IsSuggestion() const { return false; }
  //! Whether a new finding of this kind starts checked: every repairable kind does.
  virtual bool StartsChecked() const { return !IsSuggestion(); }

  //! The found-item part, then (from another finding) RefTestObject, RepairStatus, the texts,
  //! ThreatLevel, Ignored and IgnoredPermanently; HelpContextID is not copied.
  void Assign(const TtalvoItemFound& source) override;
  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return DescWordWrapAdj + 40; }
  int32_t GetVerticalAlignment() override { return 12; }
  //! Acts only while the check box is visible.
  void SetChecked(bool value) override;
  //! Hiding the check box unchecks the finding first.
  void SetCheckVisible(bool value) override;
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  //! 0 More Info, 1 Repair, 2 Options, 3 Suggestion: where the link was drawn.
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  int32_t DefinedActionsCount() override { return 4; }

  //! Writes Ignored and IgnoredPermanently under the kind's keys (nothing without a kind).
  virtual void SaveIgnoreState();
  virtual std::string GetRepairDesc() { return RepairDesc; }
  virtual std::string GetProblemName() { return ProblemName; }
  //! The stored key: MD5 of TestName + GetProblemName + ThreatLevel (ANSI), 32 lower-case
  //! hexadecimal digits; kinds with fields digest this hash followed by their fields.
  virtual std::string GetHash();
  //! The kind's own fields as child elements of node, and back (base: nothing).
  virtual void SaveTestSpecificData(pugi::xml_node /*node*/) {}
  virtual void LoadTestSpecificData(pugi::xml_node /*node*/) {}
  //! The name as the row shows it: "PERMANENTLY IGNORED:  ", "IGNORED:  ", "REPAIRED:  " or
  //! "REPAIR FAILED:  " before GetProblemName (suggestions show no repair state).
  std::string DisplayName();
  //! Opens the help topic when HelpContextID is not 0.
  virtual void DoOnMoreInfoClick();
  virtual void DoOnSuggestionClick() {}

  //! Repairs the finding through its test: nothing without a test, when repaired or ignored;
  //! a repaired finding loses its check and check box.
  void Repair();

  int32_t ThreatLevel() const { return FThreatLevel; }
  //! Clamped to 1 .. 10.
  void SetThreatLevel(int32_t value);
  bool Ignored() const { return FIgnored; }
  //! Ignored := value, then SaveIgnoreState.
  void SetIgnored(bool value);
  bool IgnoredPermanently() const { return FIgnoredPermanently; }
  //! true also sets Ignored; false leaves Ignored; then SaveIgnoreState.
  void SetIgnoredPermanently(bool value);
  std::string Hash() { return GetHash(); }

  TtalvoSecurityHoleTest* RefTestObject = nullptr;
  TSecurityRepairStatus RepairStatus = TSecurityRepairStatus::rsNone;
  std::string ProblemName;
  std::string ThreatDesc;
  std::string RepairDesc;
  int32_t HelpContextID = 0;
  TItemRect RectMoreInfo;
  TItemRect RectOptions;
  TItemRect RectRepair;
  TItemRect RectSuggestion;
  bool DrawMoreInfoLink = true;
  bool DrawOptionsLink = true;
  bool DrawRepairLink = true;
  int32_t DescWordWrapAdj = 72;
  bool RestartRequired = false;

 protected:
  //! The base digest over text (ANSI of the machine's code page).
  static std::string DigestText(std::string_view text);

 private:
  int32_t FThreatLevel = 0;
  bool FIgnored = false;
  bool FIgnoredPermanently = false;
};

//! A finding that cannot be repaired, only acted on: rsNotRepairable, no check box.
class TtalvoSecurityProblemItem_Suggestion : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_Suggestion(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_Suggestion"; }
  bool IsSuggestion() const override { return true; }

 protected:
  void Created() override { SetCheckVisible(false); }
};

//! The stored TestSpecificInfo of a finding: an XML document (version 1.0, UTF-8, indented)
//! whose root "TestSpecificData" holds the kind's fields.
std::string TestSpecificInfoText(TtalvoSecurityProblemItem& item);
//! Reads such a text back into the finding's fields; false (fields left as they are) when the
//! text is no XML or its root is another element.
bool ReadTestSpecificInfo(TtalvoSecurityProblemItem& item, std::string_view text);

// ---- The problem list ------------------------------------------------------------------------

class TtalvoSecurityProblemItems : public TtalvoItemsFound, public IDBEnumerator {
 public:
  static constexpr std::string_view kTableName = "SecurityOptimizer";
  static constexpr int32_t kFieldCount = 13;

  TtalvoSecurityProblemItems();

  //! A new finding of the class in the list: checked when its kind starts checked, else
  //! unchecked.
  TtalvoSecurityProblemItem* AddEx(const TItemFactory& itemClass);
  template <typename T>
  T* AddEx() {
    return static_cast<T*>(AddEx(ItemClass<T>()));
  }
  TtalvoSecurityProblemItem* GetItem(int32_t index);
  void SetItem(int32_t index, const TtalvoSecurityProblemItem& value) {
    GetItem(index)->Assign(value);
  }

  TSecurityProblemSortMode SortBy() const { return FSortBy; }
  //! A new value first moves the old one to LastSortMode.
  void SetSortBy(TSecurityProblemSortMode value);
  TSecurityProblemSortMode LastSortMode() const { return FLastSortMode; }

  // ---- IDBEnumerator: the stored table "SecurityOptimizer" --------------------------------
  std::string GetTableName() override { return std::string(kTableName); }
  int32_t GetFieldCount() override { return kFieldCount; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 11; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return FCurrentRecordNo; }
  //! Also skips repaired findings and suggestions, which are never stored.
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || FEof; }
  bool IsEmpty() override { return Count() == 0; }
  void Clear() override { TtalvoItemsFound::Clear(); }
  void AppendRecord() override {}
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(FCurrentRecordNo + 1); }

  // ---- Grid presentation --------------------------------------------------------------------
  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 750; }
  int32_t GetColumnWidth(int32_t /*column*/) override { return 98; }
  bool voHeaderVisible() override { return false; }
  std::string GetGroupName(int32_t groupId) override;
  int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index) override;
  int32_t GetVertAlign(int32_t level, int32_t indexParent, int32_t index) override;
  int32_t GetImageIndex(int32_t level, int32_t indexParent, int32_t index, int32_t column,
                        int32_t imageListNo) override;
  //! The line in parentheses below a group's name: the open, repaired and ignored parts joined
  //! by " / ".
  std::string GroupSummary(int32_t groupId);
  //! Whether a group holds a finding that is neither repaired nor a suggestion (its header then
  //! shows the "Repair Group" link).
  bool GroupRepairable(int32_t groupId);
  void DrawItem(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth,
                int32_t column) override;
  //! A group header's action 4 is its "Repair Group" link.
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t level,
                         int32_t indexParent, int32_t index, int32_t actionNo,
                         int32_t column) override;
  int32_t DefinedActionsCount() override { return 5; }
  //! 0 opens the finding's help topic, 3 acts on its suggestion; the others run the list's
  //! actions (the tool sets them).
  void DoItemAction(TtalvoItemFound* item, int32_t actionNo, int32_t column) override;

  int32_t CheckboxWidth = 16;
  void* GroupImages = nullptr;
  void* ItemImages = nullptr;
  void* ThreatLevelImages = nullptr;

 private:
  TtalvoSecurityProblemItem* Current();
  void DrawGroupHeader(IItemCanvas& canvas, const TItemRect& itemRect, int32_t groupId);

  TItemFactory FPendingClass;
  TSecurityProblemSortMode FSortBy = TSecurityProblemSortMode::sbThreat;
  TSecurityProblemSortMode FLastSortMode = TSecurityProblemSortMode::sbRepaired;
  bool FEof = true;
  int32_t FCurrentRecordNo = -1;
  std::map<int32_t, TItemRect> FRepairGroupRects;
};

template <typename T>
T* TtalvoSecurityHoleTest::AddProblem(std::string_view kindKey, std::string_view id) {
  TtalvoSecurityProblemItems* list =
      IsProblemIgnored(kindKey, id) ? IgnoredProblemItems : ProblemItems;
  T* item = list->template AddEx<T>();
  item->RefTestObject = this;
  item->SetGroupID(static_cast<int32_t>(TestGroup));
  return item;
}

// ---- The test list and the status list --------------------------------------------------------

//! One registered test; owns it.
class TtalvoSecurityTestItem : public TtalvoItemFound {
 public:
  explicit TtalvoSecurityTestItem(TtalvoItemsFound* collection) : TtalvoItemFound(collection) {}

  TtalvoSecurityHoleTest* TestObject() const { return FTestObject.get(); }
  void SetTestObject(std::unique_ptr<TtalvoSecurityHoleTest> test) {
    FTestObject = std::move(test);
  }
  //! "Test object not available" without a test.
  std::string TestName() const;
  std::string TestDesc() const;

  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return DescWordWrapAdj + 20; }
  int32_t GetVerticalAlignment() override { return 12; }
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  //! Action 0: the "Customize" link.
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  int32_t DefinedActionsCount() override { return 1; }
  //! The test's customizing dialog, when there is a test.
  void CustomizeTest();

  int32_t DescWordWrapAdj = 18;
  TItemRect CustomizeRect;

 private:
  std::unique_ptr<TtalvoSecurityHoleTest> FTestObject;
};

//! The state of one test in the last run. It watches its test (not owned), which must outlive
//! every use of the row.
class TtalvoSecurityTestStatusItem : public TtalvoExtendedItem {
 public:
  explicit TtalvoSecurityTestStatusItem(TtalvoItemsFound* collection)
      : TtalvoExtendedItem(collection) {}
  ~TtalvoSecurityTestStatusItem() override;

  TtalvoSecurityHoleTest* TestObject() const { return FTestObject; }
  //! Also takes over the test's OnTestStatusChange (the count update).
  void SetTestObject(TtalvoSecurityHoleTest* test);
  std::string TestName() const;
  std::string TestDesc() const;
  //! The status cell's word: "Passed", "Repaired", "Failed" for a completed test, else the
  //! status's name.
  std::string StatusText() const;
  //! The sentences below a completed test's status word, trimmed; empty in other states.
  std::string StatusSummary() const;
  //! Copies the counts from the test and reports the row changed.
  void UpdateCounts();
  //! The test's suggestion, when it has one.
  void DoOnSuggestionClicked();

  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return std::max(FWrapAdj[0], FWrapAdj[1]) + 24; }
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  //! 0 the suggestion link, 1 the repair link of the status cell.
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  int32_t DefinedActionsCount() override { return 3; }

  int32_t ProblemCount = 0;
  int32_t RepairedCount = 0;
  int32_t IgnoredCount = 0;
  TItemRect SuggestionRect;
  TItemRect RepairRect;

 private:
  TtalvoSecurityHoleTest* FTestObject = nullptr;
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
  int32_t FWrapAdj[2] = {0, 0};
};

class TtalvoSecurityTestStatusItems : public TtalvoExtendedItems {
 public:
  TtalvoSecurityTestStatusItems();
  TtalvoSecurityTestStatusItem* Add() {
    return static_cast<TtalvoSecurityTestStatusItem*>(TtalvoItemsFound::Add());
  }
  TtalvoSecurityTestStatusItem* GetItem(int32_t index) {
    return static_cast<TtalvoSecurityTestStatusItem*>(Items(index));
  }

  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 750; }
  int32_t GetColumnWidth(int32_t column) override { return column == 0 ? 64 : 34; }
  bool GetColumnClickable(int32_t /*column*/) override { return false; }
  std::string GetGroupName(int32_t groupId) override;
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;
};

//! The registered tests in registration order, grouped by test group; creates and owns them.
class TtalvoSecurityTestItems : public TtalvoItemsFound {
 public:
  TtalvoSecurityTestItems(TtalvoSecurityTestStatusItems* testStatusItems,
                          TtalvoSecurityProblemItems* problemItems,
                          TtalvoSecurityProblemItems* ignoredProblemItems);

  //! Creates the test, gives it the list's tool name, change method and events, its group and
  //! its settings (LoadSettings(key)), files it in a row (TestIndex := the row's index, the
  //! check state := Include) and adds its status row.
  TtalvoSecurityTestItem* AddTest(const TtalvoSecurityHoleTestClass& testClass,
                                  TSecurityTestGroup group, const std::string& key);
  TtalvoSecurityTestItem* GetItem(int32_t index) {
    return static_cast<TtalvoSecurityTestItem*>(Items(index));
  }
  //! The test of row index.
  TtalvoSecurityHoleTest* Test(int32_t index) { return GetItem(index)->TestObject(); }
  int32_t GetPendingCount();
  //! Every row's check := its test's Include, and back.
  void UpdateCheckboxes();
  void UpdateIncludedTests();

  const std::string& ToolName() const { return FToolName; }
  void SetToolName(std::string value);
  TtalvoChangeMethod ChangeMethod() const { return FChangeMethod; }
  void SetChangeMethod(TtalvoChangeMethod value);
  // Each setter also sets the event on every test of the list.
  void SetOnTestBegin(TOnSecOptTestBeginEvent value);
  void SetOnTestProgress(TOnSecOptTestProgressEvent value);
  void SetOnTestEnd(TOnSecOptTestEndEvent value);
  void SetOnRepairBegin(TOnSecOptProblemRepairBeginEvent value);
  void SetOnRepairProgress(TOnSecOptProblemRepairProgressEvent value);
  void SetOnRepairEnd(TOnSecOptProblemRepairEndEvent value);

  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t /*column*/) override { return "Test names"; }
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 750; }
  int32_t GetColumnWidth(int32_t /*column*/) override { return 97; }
  bool voHeaderVisible() override { return false; }
  int32_t GetItemHeight(int32_t /*level*/, int32_t /*indexParent*/, int32_t /*index*/) override {
    return 40;
  }
  int32_t GetVertAlign(int32_t level, int32_t indexParent, int32_t index) override;
  //! " " and the group's display name.
  std::string GetGroupName(int32_t groupId) override;
  //! A group header reads "<name> (<checked>/ <rows>)".
  std::string GetTextItem(int32_t level, int32_t indexParent, int32_t index,
                          int32_t column) override;
  int32_t GetImageIndex(int32_t level, int32_t indexParent, int32_t index, int32_t column,
                        int32_t imageListNo) override;
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;
  //! Action 0 of a row: its "Customize" link.
  void DoItemAction(TtalvoItemFound* item, int32_t actionNo, int32_t column) override;

  void* GroupImages = nullptr;
  void* ItemImages = nullptr;

 private:
  template <typename Fn>
  void ForEachTest(Fn&& fn);
  //! Stores an event and sets it on every test.
  template <typename Event>
  void SetEvent(Event& stored, Event value, Event TtalvoSecurityHoleTest::*member);

  TtalvoSecurityTestStatusItems* FTestStatusItems;
  TtalvoSecurityProblemItems* FProblemItems;
  TtalvoSecurityProblemItems* FIgnoredProblemItems;
  std::string FToolName = "Security Optimizer";
  TtalvoChangeMethod FChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
  TOnSecOptTestBeginEvent FOnTestBegin;
  TOnSecOptTestProgressEvent FOnTestProgress;
  TOnSecOptTestEndEvent FOnTestEnd;
  TOnSecOptProblemRepairBeginEvent FOnRepairBegin;
  TOnSecOptProblemRepairProgressEvent FOnRepairProgress;
  TOnSecOptProblemRepairEndEvent FOnRepairEnd;
};

}  // namespace nimbrel
