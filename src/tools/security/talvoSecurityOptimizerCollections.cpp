/*
 * Holds the shared behaviour of the security tests and of the problems they find. A test adds
 * problem items to a list it shares with other tests, and each item points back to its test
 * through RefTestObject; repairing an item calls that test, which wraps its steps in RunRepair to
 * keep the status and the events consistent. Ignore flags are kept in the registry under the
 * current user, where the tests look them up again. The item list also acts as a table of numbered
 * fields over a current record, and supplies the grid with group headers, summaries and action
 * areas.
 */
#include "tools/security/talvoSecurityOptimizerCollections.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "helpers/md5.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoHelpHelper.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "resources/tools_security.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

namespace {

// Indexed by the numeric value of TSecurityTestGroup, so the order must follow the enum.
const std::array<std::string, kSecurityTestGroupCount> kGroupNames = {
    "Windows Services", "Network Settings", "Internet Explorer", "Recommendations",
    "File Associations"};
// Indexed by the numeric value of TTestStatus; a new status needs its name at the same position.
const std::array<std::string, 6> kStatusNames = {"Not Tested", "Pending",  "Testing",
                                                 "Repairing",  "Canceled", "Completed"};

//! Writes a Boolean under HKCU key (created when missing); a key that cannot be opened is
//! skipped.
void WriteUserBool(const std::string& key, std::string_view name, bool value) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  try {
    if (reg.OpenKey(key, true)) reg.WriteBool(name, value);
  } catch (const ERegistryException&) {
  }
}

}  // namespace

const std::string& SecurityTestGroupName(TSecurityTestGroup group) {
  return kGroupNames[static_cast<size_t>(group)];
}

// Checks the range before the cast, so the result can be used as an index into kGroupNames.
// Negative ids and ids from kSecurityTestGroupCount upwards give nullopt.
std::optional<TSecurityTestGroup> SecurityTestGroupFromId(int32_t groupId) {
  if (groupId < 0 || groupId >= kSecurityTestGroupCount) return std::nullopt;
  return static_cast<TSecurityTestGroup>(groupId);
}

const std::string& TestStatusName(TTestStatus status) {
  return kStatusNames[static_cast<size_t>(status)];
}

// Permanent and session ignores live under separate subkeys, each with one key per kind of
// problem. SaveIgnoreState and IsProblemIgnored both build their path here, so what one writes the
// other finds.
std::string IgnoreKindKeyPath(bool permanent, std::string_view kindKey) {
  return std::string(kSecurityOptimizerKey) +
         std::string(permanent ? kIgnoreSubkey : kIgnoreSessionSubkey) + "\\" +
         std::string(kindKey);
}

// ==== Shared by the tests
// ==========================================================================

const TSecurityOptimizerSettings& SecurityOptimizerSettings() {
  // Built once, on the first call, and shared by reference afterwards. A missing resource or one
  // that isn't a JSON object leaves the default-constructed settings.
  static const TSecurityOptimizerSettings settings = [] {
    TSecurityOptimizerSettings out;
    const auto resource = resources::tools_security().find("RCDATA", "SECOPT_SETTINGS");
    // With exceptions turned off, a syntax error yields a discarded value, which the is_object()
    // test below turns away.
    const nlohmann::json json =
        resource ? nlohmann::json::parse(*resource, nullptr, false) : nlohmann::json();
    if (!json.is_object()) return out;
    // A missing key gives an empty list, and array entries that aren't strings are skipped.
    auto list = [&](const char* key) {
      std::vector<std::string> values;
      for (const nlohmann::json& v : json.value(key, nlohmann::json::array()))
        if (v.is_string()) values.push_back(v.get<std::string>());
      return values;
    };
    auto text = [&](const char* key) { return json.value(key, std::string()); };
    out.StartPageDomains = list("startPageDomains");
    out.SearchPageDomains = list("searchPageDomains");
    out.StartPageResetURL = text("startPageResetHost") + "/";
    out.SearchPageResetURL = text("searchPageResetHost") + "/isapi/redir.dll?prd=ie&ar=iesearch";
    out.SearchAssistantResetURL =
        text("searchAssistantResetHost") + "/{SUB_RFC1766}/srchasst/srchcust.htm";
    out.SearchProviderResetURL =
        text("searchProviderResetHost") + "/results.aspx?q={searchTerms}&src={referrer:source?}";
    out.HostsHeaderNotice = text("hostsHeaderNotice");
    return out;
  }();
  return settings;
}

// Lays the value out as a registry DWORD, lowest byte first, whatever the byte order of the
// machine: 0x12345678 becomes the bytes 78 56 34 12.
std::string SecurityDwordData(uint32_t value) {
  std::string data(4, '\0');
  for (size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return data;
}

// Gives the raw bytes of a registry string: UTF-16LE with a two-byte terminator. "ab" becomes 61
// 00 62 00 00 00.
std::string SecurityStringData(std::string_view text) {
  return platform::utf8ToUtf16le(text) + std::string(2, '\0');
}

// Checks the type first, so a missing value or one of another type gives nullopt rather than a
// converted number.
std::optional<int32_t> ReadDwordValue(TRegistry& reg, std::string_view name) {
  if (reg.GetDataType(name) != TRegDataType::rdInteger) return std::nullopt;
  try {
    return reg.ReadInteger(name);
  } catch (const ERegistryException&) {
    return std::nullopt;  // a DWORD of another size
  }
}

// Accepts plain and expandable strings; other types, and a read that raises a registry error, give
// nullopt.
std::optional<std::string> ReadStringValue(TtalvoRegistry& reg, std::string_view name) {
  const TRegDataType type = reg.GetDataType(name);
  if (type != TRegDataType::rdString && type != TRegDataType::rdExpandString) return std::nullopt;
  try {
    return reg.ReadString(name);
  } catch (const ERegistryException&) {
    return std::nullopt;
  }
}

// Adds a new element each time, even for empty text or when a child of that name exists. The text
// goes in as character data, so pugixml escapes it on saving.
void AddChildText(pugi::xml_node node, const char* name, const std::string& text) {
  if (!node) return;
  node.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
}

// Leaves field as it was when the node is null or the child can't be read, so callers can preset a
// default.
void ReadChildText(pugi::xml_node node, const char* name, std::string& field) {
  if (!node) return;
  std::string text;
  if (GetXMLChildText(node, name, text)) field = std::move(text);
}

// Changes field only when the whole trimmed text is a number that fits int32_t: " 42 " gives 42,
// while "42x" and "3000000000" leave the old value.
void ReadChildInteger(pugi::xml_node node, const char* name, int32_t& field) {
  std::string text;
  ReadChildText(node, name, text);
  std::string_view digits = platform::trimText(text);
  if (digits.empty()) return;
  int32_t value = 0;
  const char* begin = digits.data();
  // std::from_chars accepts a minus sign but not a plus, so a leading plus is stepped over.
  if (digits.front() == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size()) field = value;
}

// ==== TtalvoSecurityHoleTest
// ======================================================================

TtalvoSecurityHoleTest::TtalvoSecurityHoleTest(TtalvoSecurityProblemItems* problemItems,
                                               TtalvoSecurityProblemItems* ignoredProblemItems)
    : ProblemItems(problemItems), IgnoredProblemItems(ignoredProblemItems) {}

// Looks for a value named id that is true, first under the permanent key and then under the
// session key; one hit is enough. A problem without a kind can't have been stored, so it counts as
// not ignored.
bool TtalvoSecurityHoleTest::IsProblemIgnored(std::string_view kindKey, std::string_view id) {
  if (kindKey.empty()) return false;
  for (bool permanent : {true, false}) {
    if (ReadRegistryBool(IgnoreKindKeyPath(permanent, kindKey), id, HKEY_CURRENT_USER, false,
                         false))
      return true;
  }
  return false;
}

// Does nothing by default, so a test that can repair must override it. Without an override the
// problem keeps its status and stays open.
void TtalvoSecurityHoleTest::RepairProblem(TtalvoSecurityProblemItem* /*problem*/) {}

// A pending test turns to cancelled at once. For a test already under way only the flag is raised
// here, and its status is left alone.
void TtalvoSecurityHoleTest::Stop() {
  Canceled = true;
  if (FStatus == TTestStatus::tsPending) SetStatus(TTestStatus::tsCanceled);
}

void TtalvoSecurityHoleTest::SaveSettings(const std::string& /*key*/) {}
void TtalvoSecurityHoleTest::LoadSettings(const std::string& /*key*/) {}

// Fires the event only on a real change, after the new value is stored, so a handler reading the
// status sees the new one.
void TtalvoSecurityHoleTest::SetStatus(TTestStatus value) {
  if (value == FStatus) return;
  FStatus = value;
  if (OnTestStatusChange) OnTestStatusChange(this);
}

// Takes these two methods and silently keeps the old one for any other value.
void TtalvoSecurityHoleTest::SetChangeMethod(TtalvoChangeMethod value) {
  if (value == TtalvoChangeMethod::rmNone || value == TtalvoChangeMethod::rmSaveUndoInformation)
    FChangeMethod = value;
}

void TtalvoSecurityHoleTest::DoTestBegin() {
  if (OnTestBegin) OnTestBegin(this, this);
}

void TtalvoSecurityHoleTest::DoTestProgress(int32_t curPos, int32_t maxPos,
                                            const std::string& msg) {
  if (OnTestProgress) OnTestProgress(this, this, curPos, maxPos, msg);
}

// Reports 1 of 1 before the end event, so a listener sees the progress complete even if the test
// stopped reporting earlier.
void TtalvoSecurityHoleTest::DoTestEnd() {
  DoTestProgress(1, 1, {});
  if (OnTestEnd) OnTestEnd(this, this);
}

void TtalvoSecurityHoleTest::DoRepairBegin(TtalvoSecurityProblemItem* problem) {
  if (OnRepairBegin) OnRepairBegin(this, problem);
}

void TtalvoSecurityHoleTest::DoRepairProgress(TtalvoSecurityProblemItem* problem, int32_t curPos,
                                              int32_t maxPos, const std::string& msg) {
  if (OnRepairProgress) OnRepairProgress(this, problem, curPos, maxPos, msg);
}

// Sends a last 1 of 1 progress before the end event, whether the repair worked or not; the outcome
// is in the problem's RepairStatus.
void TtalvoSecurityHoleTest::DoRepairEnd(TtalvoSecurityProblemItem* problem) {
  DoRepairProgress(problem, 1, 1, {});
  if (OnRepairEnd) OnRepairEnd(this, problem);
}

// Prepares the test for a new run: an earlier cancel and suggestion are forgotten. FStatus is
// written directly, so OnTestStatusChange doesn't fire for this reset.
void TtalvoSecurityHoleTest::InitializeTest(bool quick) {
  Canceled = false;
  SuggestionItem = nullptr;
  FStatus = TakesPart(quick) ? TTestStatus::tsPending : TTestStatus::tsNotTested;
}

// The list holds problems of other tests too, so items are matched by RefTestObject. Both outputs
// are zeroed first, and suggestions linked to this test are counted as well.
void TtalvoSecurityHoleTest::GetTestProblemCounts(int32_t& problemCount,
                                                  int32_t& repairedCount) const {
  problemCount = 0;
  repairedCount = 0;
  for (int32_t i = 0; i < ProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = ProblemItems->GetItem(i);
    if (item->RefTestObject != this) continue;
    ++problemCount;
    if (item->RepairStatus == TSecurityRepairStatus::rsRepaired) ++repairedCount;
  }
}

TtalvoSecurityHoleTest::TProblemCounts TtalvoSecurityHoleTest::GetProblemCount() const {
  TProblemCounts counts;
  GetTestProblemCounts(counts.ProblemCount, counts.RepairedCount);
  return counts;
}

int32_t TtalvoSecurityHoleTest::GetTestSuggestionCount() const {
  int32_t n = 0;
  for (int32_t i = 0; i < ProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = ProblemItems->GetItem(i);
    if (item->RefTestObject == this && item->IsSuggestion()) ++n;
  }
  return n;
}

// Adds up two places: items flagged as ignored in the main list, and this test's items in the
// separate list of ignored ones. An item with both flags set counts once.
int32_t TtalvoSecurityHoleTest::GetIgnoredCount() const {
  int32_t n = 0;
  for (int32_t i = 0; i < ProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = ProblemItems->GetItem(i);
    if (item->RefTestObject == this && (item->Ignored() || item->IgnoredPermanently())) ++n;
  }
  for (int32_t i = 0; i < IgnoredProblemItems->Count(); ++i) {
    if (IgnoredProblemItems->GetItem(i)->RefTestObject == this) ++n;
  }
  return n;
}

// Wraps the actual repair steps so that begin and end events pair up and the test's status returns
// to what it was. The steps report success by setting the problem's RepairStatus to rsRepaired. A
// null problem fires no events at all.
void TtalvoSecurityHoleTest::RunRepair(TtalvoSecurityProblemItem* problem,
                                       const std::function<void()>& steps) {
  if (problem == nullptr) return;
  const TTestStatus before = FStatus;
  // When HoldsRepairingStatus is set, the status is managed outside this call, so it is neither
  // set nor restored here. The value is read once so that both ends act alike even if the steps
  // change the flag.
  const bool held = HoldsRepairingStatus;
  if (!held) SetStatus(TTestStatus::tsRepairing);
  DoRepairBegin(problem);
  // A status the steps left at anything but repaired or not repairable becomes a failure, so a
  // repair that ends without reporting counts as failed. This comes before the end event, whose
  // listeners can then read the final status.
  auto finish = [&] {
    if (problem->RepairStatus != TSecurityRepairStatus::rsRepaired &&
        problem->RepairStatus != TSecurityRepairStatus::rsNotRepairable)
      problem->RepairStatus = TSecurityRepairStatus::rsFailedToRepair;
    DoRepairEnd(problem);
    if (!held) SetStatus(before);
  };
  try {
    steps();
  } catch (...) {
    // Completes the bookkeeping before passing the exception on; otherwise the test would stay in
    // the repairing status and listeners would miss the end event.
    finish();
    throw;
  }
  finish();
}

// Prepares the program-wide change tool for this test. Because it is shared, the tool name and
// change method must be in place before BeginChange.
void TtalvoSecurityHoleTest::PointChangeTool() {
  TtalvoChangeToolWrapper& changeTool = ProgramSettings().ChangeTool();
  if (changeTool.Toolname() != ToolName) changeTool.SetToolname(ToolName);
  changeTool.SetChangeMethod(FChangeMethod);
  changeTool.BeginChange();
}

// Returns false on a flush error after logging its code, leaving it to the caller to decide what
// that means for the repair.
bool TtalvoSecurityHoleTest::CommitRegistry() {
  const long error = platform::flushRegistry();
  if (error == 0) return true;
  LogLine("Security optimizer: writing the registry failed (" + std::to_string(error) + ")");
  return false;
}

// The flag is the unnamed default value of the subkey. DefInclude is handed over as the fallback
// for the read.
void TtalvoSecurityHoleTest::LoadIncludeFrom(const std::string& key, std::string_view subkey) {
  Include = ReadRegistryBool(IncludeTrailingBackslashW(key) + std::string(subkey), "",
                             HKEY_CURRENT_USER, false, DefInclude);
}

void TtalvoSecurityHoleTest::SaveIncludeTo(const std::string& key, std::string_view subkey) {
  WriteUserBool(key + "\\" + std::string(subkey), "", Include);
}

// ==== TtalvoSecurityProblemItem
// ===================================================================

void TtalvoSecurityProblemItem::Assign(const TtalvoItemFound& source) {
  // The base part is copied from any item; the security fields follow only if the source is a
  // security problem too. The fields are set directly, not through the setters, so copying an
  // ignored item writes nothing to the registry. RefTestObject is shared with the source.
  TtalvoItemFound::Assign(source);
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem*>(&source);
  if (other == nullptr || other == this) return;
  RefTestObject = other->RefTestObject;
  RepairStatus = other->RepairStatus;
  ProblemName = other->ProblemName;
  ThreatDesc = other->ThreatDesc;
  FThreatLevel = other->FThreatLevel;
  RepairDesc = other->RepairDesc;
  FIgnored = other->FIgnored;
  FIgnoredPermanently = other->FIgnoredPermanently;
}

int32_t TtalvoSecurityProblemItem::GetImageIndex(int32_t /*column*/, int32_t /*imageListNo*/) {
  return -1;
}

// An item whose check box is hidden can't be checked or unchecked, which keeps hidden items out of
// reach of bulk selection.
void TtalvoSecurityProblemItem::SetChecked(bool value) {
  if (!GetCheckVisible()) return;
  TtalvoItemFound::SetChecked(value);
}

// Unchecks before hiding, because SetChecked refuses to act once the box is hidden and the item
// would stay checked out of sight.
void TtalvoSecurityProblemItem::SetCheckVisible(bool value) {
  if (!value && GetChecked()) SetChecked(false);
  TtalvoItemFound::SetCheckVisible(value);
}

// Orders two problems by the list's sort mode and settles ties by the mode used before it. Returns
// 0, meaning equal, when the other item or the owning list is of a different type.
int32_t TtalvoSecurityProblemItem::DoCompare(TtalvoItemFound& with, int32_t /*column*/) {
  auto* other = dynamic_cast<TtalvoSecurityProblemItem*>(&with);
  auto* list = dynamic_cast<TtalvoSecurityProblemItems*>(Collection());
  if (other == nullptr || list == nullptr) return 0;
  auto compareBy = [&](TSecurityProblemSortMode mode) -> int32_t {
    switch (mode) {
      case TSecurityProblemSortMode::sbThreat:
        // The operands are swapped so that higher threats come first: for this = 8 and other = 3
        // the result is 0 - 1 = -1, which puts this item ahead.
        return (other->FThreatLevel > FThreatLevel) - (other->FThreatLevel < FThreatLevel);
      case TSecurityProblemSortMode::sbProblem: {
        const int c = platform::icompare(GetProblemName(), other->GetProblemName());
        return (c > 0) - (c < 0);
      }
      case TSecurityProblemSortMode::sbRepaired:
        return (RepairStatus > other->RepairStatus) - (RepairStatus < other->RepairStatus);
    }
    return 0;
  };
  const int32_t first = compareBy(list->SortBy());
  return first != 0 ? first : compareBy(list->LastSortMode());
}

// Maps action numbers 0 to 3 to the item's stored rectangles. Number 4 belongs to group headers
// and is answered by the list's own WithinAction.
TItemRect TtalvoSecurityProblemItem::WithinAction(IItemCanvas& /*canvas*/,
                                                  const TItemRect& /*itemRect*/, int32_t actionNo,
                                                  int32_t /*column*/) {
  switch (actionNo) {
    case 0:
      return RectMoreInfo;
    case 1:
      return RectRepair;
    case 2:
      return RectOptions;
    case 3:
      return RectSuggestion;
    default:
      return kNoActionRect;
  }
}

// Writes both flags even when false, so clearing an ignore overwrites the earlier true. The
// problem's id serves as the value name under its kind; an empty kind means the state can't be
// stored.
void TtalvoSecurityProblemItem::SaveIgnoreState() {
  const std::string kind = KindKey();
  if (kind.empty()) return;
  const std::string id = KindId();
  WriteUserBool(IgnoreKindKeyPath(false, kind), id, FIgnored);
  WriteUserBool(IgnoreKindKeyPath(true, kind), id, FIgnoredPermanently);
}

std::string TtalvoSecurityProblemItem::DigestText(std::string_view text) {
  // ASCII is the same in every ANSI code page: only other text is converted (a repair takes the
  // hash of every finding it repairs, and the conversion would cost more than the digest).
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return MD5Print(MD5String(text));
  // Other text is hashed as bytes of the machine's ANSI code page, so the digest of the same text
  // can differ between machines with different code pages.
  const uint32_t codePage = platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
  return MD5Print(MD5String(platform::toAnsi(text, codePage)));
}

// Identifies a problem by test name, problem name and threat level, joined without separators. It
// is what the ItemID field returns, so changing any of the three changes the item's key.
std::string TtalvoSecurityProblemItem::GetHash() {
  std::string text = RefTestObject != nullptr ? RefTestObject->TestName : std::string();
  text += GetProblemName();
  text += std::to_string(FThreatLevel);
  return DigestText(text);
}

void TtalvoSecurityProblemItem::DoOnMoreInfoClick() {
  if (HelpContextID != 0) TtalvoHelpHelper::CallHelp(HelpContextID);
}

// Leaves an item alone if it has no test, is already repaired or is ignored. The test does the
// work and reports through RepairStatus.
void TtalvoSecurityProblemItem::Repair() {
  if (RefTestObject == nullptr || RepairStatus == TSecurityRepairStatus::rsRepaired || FIgnored)
    return;
  RefTestObject->RepairProblem(this);
  if (RepairStatus == TSecurityRepairStatus::rsRepaired) {
    // Unchecked first and then hidden, since a hidden box no longer accepts a change. A failed
    // repair keeps its check box, so it can be tried again.
    SetChecked(false);
    SetCheckVisible(false);
  }
  DoItemChangedVisual();
}

// Keeps the level within 1 to 10: 0 becomes 1 and 15 becomes 10.
void TtalvoSecurityProblemItem::SetThreatLevel(int32_t value) {
  FThreatLevel = std::clamp(value, 1, 10);
}

void TtalvoSecurityProblemItem::SetIgnored(bool value) {
  FIgnored = value;
  SaveIgnoreState();
}

// A permanent ignore implies the plain one. Clearing it doesn't undo that: the item stays ignored
// until SetIgnored(false) is called.
void TtalvoSecurityProblemItem::SetIgnoredPermanently(bool value) {
  if (value) FIgnored = true;
  FIgnoredPermanently = value;
  SaveIgnoreState();
}

// A suggestion starts as not repairable. RunRepair leaves that status in place instead of turning
// it into a failure, and the record cursor skips such items.
TtalvoSecurityProblemItem_Suggestion::TtalvoSecurityProblemItem_Suggestion(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  RepairStatus = TSecurityRepairStatus::rsNotRepairable;
}

// ==== TtalvoSecurityProblemItems
// ==================================================================

namespace {

struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};
// The position in this table is the field number that GetFieldValue and SetFieldValue switch on,
// so a field can't be moved or inserted here without changing both.
constexpr std::array<FieldDef, TtalvoSecurityProblemItems::kFieldCount> kFields = {{
    {"ItemClass", TFieldType::ftWideString, 64},
    {"RepairStatus", TFieldType::ftInteger, 4},
    {"ProblemName", TFieldType::ftWideString, 64},
    {"ThreatDescr", TFieldType::ftWideString, 1024},
    {"ThreatLevel", TFieldType::ftInteger, 4},
    {"RepairDescr", TFieldType::ftWideString, 1024},
    {"Ignored", TFieldType::ftInteger, 4},
    {"IgnoredPermanently", TFieldType::ftInteger, 4},
    {"HelpContextID", TFieldType::ftInteger, 4},
    {"TestSpecificInfo", TFieldType::ftBlob, 8},
    {"GroupID", TFieldType::ftInteger, 4},
    {"ItemID", TFieldType::ftWideString, 64},
    {"TestClass", TFieldType::ftWideString, 64},
}};

// Checks the index before the table is touched. GetFieldValue and SetFieldValue call it just for
// this check and drop the result.
const FieldDef& Field(int32_t index) {
  if (index < 0 || index >= TtalvoSecurityProblemItems::kFieldCount)
    RaiseFieldIndexOutOfBounds(index);
  return kFields[static_cast<size_t>(index)];
}

// Limits a 64-bit number to the int32_t range instead of cutting off its upper bits: 5000000000
// becomes 2147483647.
int32_t ToInt32(const TtalvoVariant& value) {
  const int64_t v = VarToInt(value);
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// Packs the data specific to the item's test into a small XML document, so one blob field can
// carry it for any item class. ReadTestSpecificInfo is the reverse and expects the same root name.
std::string TestSpecificInfoText(TtalvoSecurityProblemItem& item) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  item.SaveTestSpecificData(doc.append_child("TestSpecificData"));
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

// Returns false without touching the item if the text doesn't parse or has another root element.
// The root name is compared without regard to case.
bool ReadTestSpecificInfo(TtalvoSecurityProblemItem& item, std::string_view text) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
    return false;
  pugi::xml_node root = doc.document_element();
  if (!platform::iequals(root.name(), "TestSpecificData")) return false;
  item.LoadTestSpecificData(root);
  return true;
}

// The factory looks at FPendingClass each time an item is made: while AddEx is running it builds
// the requested class, otherwise the plain problem item.
TtalvoSecurityProblemItems::TtalvoSecurityProblemItems()
    : TtalvoItemsFound([](TtalvoItemsFound* c) -> std::unique_ptr<TtalvoItemFound> {
        auto* self = static_cast<TtalvoSecurityProblemItems*>(c);
        if (self->FPendingClass) return self->FPendingClass(c);
        return std::make_unique<TtalvoSecurityProblemItem>(c);
      }) {}

// Passes the wanted class to the factory through FPendingClass, as Add() takes no argument for it.
// The guard empties the slot on leaving, also by an exception, so a later plain Add() doesn't
// reuse the class.
TtalvoSecurityProblemItem* TtalvoSecurityProblemItems::AddEx(const TItemFactory& itemClass) {
  FPendingClass = itemClass;
  struct Reset {
    TItemFactory& slot;
    ~Reset() { slot = nullptr; }
  } reset{FPendingClass};
  auto* item = static_cast<TtalvoSecurityProblemItem*>(Add());
  // Done after Add() has returned, when the item is fully built and StartsChecked can answer for
  // its actual class.
  item->SetChecked(item->StartsChecked());
  return item;
}

// The cast is unchecked, so factories given to AddEx must create classes derived from
// TtalvoSecurityProblemItem.
TtalvoSecurityProblemItem* TtalvoSecurityProblemItems::GetItem(int32_t index) {
  return static_cast<TtalvoSecurityProblemItem*>(Items(index));
}

// Remembers the previous mode, which DoCompare uses to break ties. Setting the same mode again
// returns early; otherwise both modes would become equal and the tie-break would be lost.
void TtalvoSecurityProblemItems::SetSortBy(TSecurityProblemSortMode value) {
  if (value == FSortBy) return;
  FLastSortMode = FSortBy;
  FSortBy = value;
}

std::string TtalvoSecurityProblemItems::GetFieldName(int32_t index) { return Field(index).name; }
TFieldType TtalvoSecurityProblemItems::GetFieldType(int32_t index) { return Field(index).type; }
int32_t TtalvoSecurityProblemItems::GetFieldSize(int32_t index) { return Field(index).size; }

// Moves the cursor to value or, if that record isn't to be stored, forward to the next one that
// is. With items 0 and 1 repaired and 2 open, asking for 0 lands on 2. Going past the last item
// sets FEof and leaves the cursor on the last index, or on -1 in an empty list. A negative value
// parks it at -1, before the first record.
void TtalvoSecurityProblemItems::SetCurrentRecordNo(int32_t value) {
  for (;;) {
    const int32_t count = Count();
    FEof = value >= count;
    FCurrentRecordNo = std::clamp(value, -1, count - 1);
    if (FEof || FCurrentRecordNo == -1) return;
    TtalvoSecurityProblemItem* item = GetItem(FCurrentRecordNo);
    // Repaired problems, those that can't be repaired and suggestions are passed over, so a caller
    // stepping through the records sees just the open problems.
    const bool stored = item->RepairStatus != TSecurityRepairStatus::rsRepaired &&
                        item->RepairStatus != TSecurityRepairStatus::rsNotRepairable &&
                        !item->IsSuggestion();
    if (stored) return;
    value = FCurrentRecordNo + 1;
  }
}

// Checks the cursor before use, since it is -1 before the first record and in an empty list.
TtalvoSecurityProblemItem* TtalvoSecurityProblemItems::Current() {
  if (FCurrentRecordNo < 0 || FCurrentRecordNo > GetRecordCount() - 1)
    RaiseCurrentItemOutOfBounds(FCurrentRecordNo);
  return GetItem(FCurrentRecordNo);
}

TtalvoVariant TtalvoSecurityProblemItems::GetFieldValue(int32_t index) {
  // The cursor is checked before the field number, so with no current record that error comes
  // first, whatever the index.
  TtalvoSecurityProblemItem* item = Current();
  (void)Field(index);
  auto number = [](int64_t v) { return TtalvoVariant(v); };
  switch (index) {
    case 0:
      return item->ClassName();
    case 1:
      return number(static_cast<int64_t>(item->RepairStatus));
    case 2:
      return item->GetProblemName();
    case 3:
      return item->ThreatDesc;
    case 4:
      return number(item->ThreatLevel());
    case 5:
      return item->GetRepairDesc();
    case 6:
      return number(item->Ignored() ? 1 : 0);
    case 7:
      return number(item->IgnoredPermanently() ? 1 : 0);
    case 8:
      return number(item->HelpContextID);
    case 9:
      return TestSpecificInfoText(*item);
    case 10:
      return number(item->GroupID());
    case 11:
      return item->GetHash();
    // Field has checked the range, so this is index 12, the class name of the test; it is empty
    // for an item without one.
    default:
      return item->RefTestObject != nullptr ? item->RefTestObject->ClassName() : std::string();
  }
}

void TtalvoSecurityProblemItems::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  TtalvoSecurityProblemItem* item = Current();
  (void)Field(index);
  switch (index) {
    case 1: {
      // A number outside the enum is ignored and the item keeps its status, so a bad stored value
      // can't produce an invalid enum.
      const int32_t status = ToInt32(value);
      if (status >= 0 && status <= static_cast<int32_t>(TSecurityRepairStatus::rsNotRepairable))
        item->RepairStatus = static_cast<TSecurityRepairStatus>(status);
      break;
    }
    case 2:
      item->ProblemName = VarToStr(value);
      break;
    case 3:
      item->ThreatDesc = VarToStr(value);
      break;
    case 4:
      item->SetThreatLevel(ToInt32(value));
      break;
    case 5:
      item->RepairDesc = VarToStr(value);
      break;
    case 6:
      // Goes through the setter, so loading a record also writes the ignore state to the registry.
      // The same holds for field 7, which switches field 6 on when it is true.
      item->SetIgnored(ToInt32(value) != 0);
      break;
    case 7:
      item->SetIgnoredPermanently(ToInt32(value) != 0);
      break;
    case 8:
      item->HelpContextID = ToInt32(value);
      break;
    case 9:
      // The result isn't used: text that can't be read leaves the item's test data as it was, and
      // loading goes on.
      ReadTestSpecificInfo(*item, VarToStr(value));
      break;
    case 10:
      item->SetGroupID(ToInt32(value));
      break;
    default:  // the class names and the key: read by the factory, not stored back
      break;
  }
}

// ---- Grid presentation
// ---------------------------------------------------------------------------

std::string TtalvoSecurityProblemItems::GetColumnName(int32_t column) {
  return column == 0 ? "Problems" : std::string();
}

// An id outside the known groups gives an empty name instead of an error.
std::string TtalvoSecurityProblemItems::GetGroupName(int32_t groupId) {
  auto group = SecurityTestGroupFromId(groupId);
  return group ? SecurityTestGroupName(*group) : std::string();
}

int32_t TtalvoSecurityProblemItems::GetItemHeight(int32_t /*level*/, int32_t /*indexParent*/,
                                                  int32_t /*index*/) {
  return 40;
}

int32_t TtalvoSecurityProblemItems::GetVertAlign(int32_t /*level*/, int32_t /*indexParent*/,
                                                 int32_t /*index*/) {
  return 20;
}

int32_t TtalvoSecurityProblemItems::GetImageIndex(int32_t level, int32_t indexParent, int32_t index,
                                                  int32_t column, int32_t imageListNo) {
  // Level 0 is the group headers: their picture number is the group id, which is looked up from
  // the row because empty groups can make the two differ.
  if (level == 0) return column == 0 && imageListNo == 0 ? TranslateIndexToGroupID(index) : -1;
  return TtalvoItemsFound::GetImageIndex(level, indexParent, index, column, imageListNo);
}

// Builds the bracketed text that sums up a group. With 5 problems, 2 repaired and 1 ignored, 2 are
// open, which gives "(2 vulnerabilities remaining / 2 vulnerabilities repaired / 1 vulnerability
// ignored)".
std::string TtalvoSecurityProblemItems::GroupSummary(int32_t groupId) {
  int32_t total = 0;
  int32_t repaired = 0;
  int32_t ignored = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoSecurityProblemItem* item = GetItem(i);
    if (item->GroupID() != groupId) continue;
    ++total;
    if (item->RepairStatus == TSecurityRepairStatus::rsRepaired) ++repaired;
    if (item->Ignored()) ++ignored;
  }
  if (total == 0) return {};
  // An item both repaired and ignored is counted in each number, so the difference can drop below
  // zero: 1 - 1 - 1 = -1 is raised to 0.
  const int32_t open = std::max(0, total - repaired - ignored);
  std::vector<std::string> parts;
  if (open == 1) {
    // "Found" is used while the whole group is still open, "remaining" once some of it has been
    // dealt with.
    parts.push_back(total < 2 ? "1 vulnerability found" : "1 vulnerability remaining");
  } else if (open > 1) {
    parts.push_back(std::to_string(open) +
                    (open < total ? " vulnerabilities remaining" : " vulnerabilities found"));
  }
  auto part = [&](int32_t n, const char* word) {
    if (n == 0) return;
    // Tested before n == 1, so a group with a single repaired problem reads "All vulnerabilities
    // repaired". Zero counts add no part.
    if (n == total) {
      parts.push_back(std::string("All vulnerabilities ") + word);
    } else if (n == 1) {
      parts.push_back(std::string("1 vulnerability ") + word);
    } else {
      parts.push_back(std::to_string(n) + " vulnerabilities " + word);
    }
  };
  part(repaired, "repaired");
  part(ignored, "ignored");
  std::string text = "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += " / ";
    text += parts[i];
  }
  return text + ")";
}

// True as soon as one problem in the group is neither repaired nor a suggestion.
bool TtalvoSecurityProblemItems::GroupRepairable(int32_t groupId) {
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoSecurityProblemItem* item = GetItem(i);
    if (item->GroupID() == groupId && item->RepairStatus != TSecurityRepairStatus::rsRepaired &&
        !item->IsSuggestion())
      return true;
  }
  return false;
}

void TtalvoSecurityProblemItems::DrawItem(int32_t level, int32_t indexParent, int32_t index,
                                          IItemCanvas& canvas, const TItemRect& itemRect,
                                          const TItemRect& textRect, bool fullWidth,
                                          int32_t column) {
  if (level != 0) {
    TtalvoItemsFound::DrawItem(level, indexParent, index, canvas, itemRect, textRect, fullWidth,
                               column);
    return;
  }
  // Headers are drawn in the first column only, and not while the list is being updated.
  if (Updating() || column != 0) return;
  const int32_t groupId = TranslateIndexToGroupID(index);
  DrawGroupHeader(canvas, itemRect, groupId);
}

TItemRect TtalvoSecurityProblemItems::WithinAction(IItemCanvas& canvas, const TItemRect& itemRect,
                                                   int32_t level, int32_t indexParent,
                                                   int32_t index, int32_t actionNo,
                                                   int32_t column) {
  if (level != 0) {
    return TtalvoItemsFound::WithinAction(canvas, itemRect, level, indexParent, index, actionNo,
                                          column);
  }
  // Action 4 is the one a group header answers here. Its rectangle is looked up by group id, and a
  // group without an entry has no active area.
  if (actionNo != 4) return kNoActionRect;
  auto it = FRepairGroupRects.find(TranslateIndexToGroupID(index));
  return it != FRepairGroupRects.end() ? it->second : kNoActionRect;
}

void TtalvoSecurityProblemItems::DoItemAction(TtalvoItemFound* item, int32_t actionNo,
                                              int32_t column) {
  // The cast gives null for a null item or one of another class, and both then go to the base
  // class, as do actions other than 0 and 3.
  auto* problem = dynamic_cast<TtalvoSecurityProblemItem*>(item);
  if (problem != nullptr && actionNo == 0) {
    problem->DoOnMoreInfoClick();
  } else if (problem != nullptr && actionNo == 3) {
    problem->DoOnSuggestionClick();
  } else {
    TtalvoItemsFound::DoItemAction(item, actionNo, column);
  }
}

}  // namespace nimbrel
