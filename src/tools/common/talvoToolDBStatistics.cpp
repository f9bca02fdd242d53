/*
 * Keeps a tool's statistics in two forms, typed fields and an XML text, and converts between them
 * only when one is needed. FReparse says the text must be loaded before a field is read; FRepack
 * says the text must be rebuilt before it is handed out. When both are set, the text is loaded
 * first and then rebuilt. The collection class adds a list of records to the same XML under the
 * same two flags. Availability, count and record date stay outside the text.
 */
#include "tools/common/talvoToolDBStatistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

std::string StatDateTimeToStr(TDateTime value) {
  // Non-finite and out-of-range values are turned away before DecodeDateTime has to split them.
  if (!std::isfinite(value) || value < -693593.0 || value > 2958465.99999) return "n/a";
  auto p = DecodeDateTime(value);
  if (p.year < 1 || p.year > 9999) return "n/a";
  char buf[40];
  // Milliseconds count in this test but are not written: half a second past midnight is written
  // with the time 00:00:00, and the fraction is lost when the text is read back.
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0) {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.month, p.day, p.year);
  } else {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.month, p.day, p.year, p.hour,
                  p.minute, p.second);
  }
  return buf;
}

namespace {
// Takes at most maxDigits digits off the front of s; further digits stay there for the next check
// to refuse. When it fails, s is unchanged. The callers ask for four digits at most, so the number
// fits an int.
bool readNumber(std::string_view& s, int& out, size_t maxDigits, size_t minDigits = 1) {
  size_t n = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < minDigits) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}
bool expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}
}  // namespace

// Reads the parts from left to right, each helper cutting off what it accepted. "n/a" already
// fails at the month, so a date that could not be written comes back as 0.
TDateTime StatStrToDateTime(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  TDateTimeParts p;
  if (!readNumber(text, p.month, 2) || !expect(text, '/') || !readNumber(text, p.day, 2) ||
      // The year has its four digits: "6/15/14" names no century and reads as 0.
      !expect(text, '/') || !readNumber(text, p.year, 4, 4)) {
    return 0;
  }
  p.hour = p.minute = p.second = 0;
  if (!text.empty()) {
    // A fifth year digit is caught here: "6/15/20145" leaves "5", which is not a space, so the
    // result is 0.
    if (!expect(text, ' ')) return 0;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!readNumber(text, p.hour, 2) || !expect(text, ':') || !readNumber(text, p.minute, 2)) {
      return 0;
    }
    // Seconds may be left out, but once a colon follows the minutes they must be there.
    if (!text.empty() && (!expect(text, ':') || !readNumber(text, p.second, 2))) return 0;
    if (!text.empty()) return 0;
  }
  auto v = EncodeDateTime(p);
  return v ? *v : 0;
}

// ==== TToolDBStatistics =========================================================================

TToolDBStatistics::TToolDBStatistics() = default;

void TToolDBStatistics::SetAvailable(bool value) {
  bool was = FAvailable;
  FAvailable = value;
  // Only the change from true to false clears anything. The analysis and repair dates and both
  // flags stay as they are.
  if (was && !value) {
    FRecordDate = 0;
    FCount = 0;
    FCustomData.clear();
  }
}

std::string TToolDBStatistics::GetCustomData() {
  if (FRepack) SaveToCustomData();
  return FCustomData;
}

void TToolDBStatistics::SetCustomData(const std::string& value) {
  // Setting the same text again changes no flag, so field changes waiting to be packed survive. A
  // different text replaces them.
  if (value == FCustomData) return;
  FCustomData = value;
  if (!value.empty()) FAvailable = true;
  // The text is now newer than the fields: it is read before the next read of a field, and it
  // is what the next read of CustomData gives (not a text rebuilt from the fields it replaces).
  FReparse = true;
  FRepack = false;
}

TDateTime TToolDBStatistics::GetRecordDate() { return FAvailable ? FRecordDate : Now(); }

void TToolDBStatistics::TextToBeReadAgain() {
  // Fields newer than the text go into it first: the text read next says what they say.
  if (FRepack && !FReparse) SaveToCustomData();
  // SaveToCustomData clears this flag, so it has to be set after that call.
  FReparse = true;
}

void TToolDBStatistics::SetHandlers(IToolDBStatisticsHandlers* value) {
  if (value == FHandlers) return;
  // Runs while the old handlers are still attached, so that if the text is rebuilt here they write
  // their values into it. The new handlers then get their values from that text at the next load.
  TextToBeReadAgain();
  FHandlers = value;
  // Has the text rebuilt on its next read, so that it also holds what the new handlers write.
  FRepack = true;
}

TtalvoVariant TToolDBStatistics::GetPropertyByName(const std::string& /*name*/) {
  // The base class knows no property by name. The null result tells a descendant to look among its
  // own.
  ReparseIfNeeded();
  return {};
}

void TToolDBStatistics::SetPropertyByName(const std::string& /*name*/,
                                          const TtalvoVariant& /*value*/) {
  FRepack = true;
}

// Each use defines a getter that loads unread text first and a setter that goes through
// StoreField, so that setting an equal value does not cause a rebuild.
#define NIMBREL_STAT_DATE(Name, Field)       \
  TDateTime TToolDBStatistics::Get##Name() { \
    ReparseIfNeeded();                       \
    return Field;                            \
  }                                          \
  void TToolDBStatistics::Set##Name(TDateTime value) { StoreField(Field, value); }
NIMBREL_STAT_DATE(LastQuickAnalysis, FLastQuickAnalysis)
NIMBREL_STAT_DATE(LastDeepAnalysis, FLastDeepAnalysis)
NIMBREL_STAT_DATE(LastQuickRepair, FLastQuickRepair)
NIMBREL_STAT_DATE(LastDeepRepair, FLastDeepRepair)
#undef NIMBREL_STAT_DATE

TOperationMode TToolDBStatistics::GetLastAnalysisOperationMode() {
  ReparseIfNeeded();
  return FLastAnalysisOperationMode;
}
TOperationMode TToolDBStatistics::GetLastRepairOperationMode() {
  ReparseIfNeeded();
  return FLastRepairOperationMode;
}
void TToolDBStatistics::SetLastAnalysisOperationMode(TOperationMode value) {
  StoreField(FLastAnalysisOperationMode, value);
}
void TToolDBStatistics::SetLastRepairOperationMode(TOperationMode value) {
  StoreField(FLastRepairOperationMode, value);
}

bool TToolDBStatistics::GetValidQuickAnalysisExists() {
  // TDateTime counts in days, so 1.0 is 24 hours. An analysis that never ran has date 0, which
  // lies far enough back to fail the test.
  return Now() - GetLastQuickAnalysis() < 1.0;
}
bool TToolDBStatistics::GetValidDeepAnalysisExists() { return Now() - GetLastDeepAnalysis() < 3.0; }
bool TToolDBStatistics::GetValidAnalysisExists() {
  // The later of the two dates decides. A deep analysis two days old with no newer quick one
  // passes GetValidDeepAnalysisExists but fails here, since 2.0 is not below 1.0.
  return Now() - std::max(GetLastQuickAnalysis(), GetLastDeepAnalysis()) < 1.0;
}

void TToolDBStatistics::SaveToCustomData() {
  // Text not read yet is read first: the fields it holds are written back, not the defaults.
  ReparseIfNeeded();
  // Cleared before the fields are written: if a handler changes a field through StoreField while
  // saving, the flag is set again and the change reaches the next text.
  FRepack = false;
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  // RootName and SaveToXMLNode are virtual, so a descendant changes the root and adds elements
  // without repeating this method.
  auto root = doc.append_child(RootName().c_str());
  SaveToXMLNode(root);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  FCustomData = out.str();
  // The text now says what the fields say: nothing in it is newer.
  FReparse = false;
}

namespace {
void appendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
}
}  // namespace

void TToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  auto dates = root.append_child("LastDates");
  appendText(dates, "LastQuickAnalysis", StatDateTimeToStr(FLastQuickAnalysis));
  appendText(dates, "LastDeepAnalysis", StatDateTimeToStr(FLastDeepAnalysis));
  appendText(dates, "LastQuickRepair", StatDateTimeToStr(FLastQuickRepair));
  appendText(dates, "LastDeepRepair", StatDateTimeToStr(FLastDeepRepair));
  // The modes are stored as their ordinals, so renumbering TOperationMode would change the meaning
  // of texts already saved.
  appendText(dates, "LastAnalysisMode",
             std::to_string(static_cast<int>(FLastAnalysisOperationMode)));
  appendText(dates, "LastRepairMode", std::to_string(static_cast<int>(FLastRepairOperationMode)));
  if (FHandlers) FHandlers->SaveToXMLNode(root);
}

// The returned node belongs to doc, so the caller must keep doc alive while it uses the node.
pugi::xml_node TToolDBStatistics::ParseCustomData(pugi::xml_document& doc) {
  auto result = doc.load_buffer(FCustomData.data(), FCustomData.size(), pugi::parse_default,
                                pugi::encoding_utf8);
  if (!result) return {};
  return doc.document_element();
}

void TToolDBStatistics::LoadFromCustomData() {
  // Cleared before loading, because a getter called by a handler during the load would otherwise
  // start the load again.
  FReparse = false;
  if (FCustomData.empty()) return;
  pugi::xml_document doc;
  auto root = ParseCustomData(doc);
  // Text that is empty or does not parse leaves the fields at their present values.
  if (root) LoadFromXMLNode(root);
}

void TToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  if (auto dates = root.child("LastDates")) {
    std::string text;
    auto date = [&](const char* name, TDateTime& field) {
      // A missing or empty element keeps the field, while text that is there but is no date sets
      // it to 0. The field is assigned directly, so loading does not mark the text for rebuilding.
      if (ReadNodeText(dates, name, text) && !text.empty()) field = StatStrToDateTime(text);
    };
    date("LastQuickAnalysis", FLastQuickAnalysis);
    date("LastDeepAnalysis", FLastDeepAnalysis);
    date("LastQuickRepair", FLastQuickRepair);
    date("LastDeepRepair", FLastDeepRepair);
    if (ReadNodeText(dates, "LastAnalysisMode", text) && !text.empty()) {
      FLastAnalysisOperationMode =
          OperationModeFromOrdinal(VarToInt(text), FLastAnalysisOperationMode);
    }
    if (ReadNodeText(dates, "LastRepairMode", text) && !text.empty()) {
      FLastRepairOperationMode = OperationModeFromOrdinal(VarToInt(text), FLastRepairOperationMode);
    }
  }
  if (FHandlers) FHandlers->LoadFromXMLNode(root);
}

// ==== Collections ===============================================================================

TToolDBStatItemBase* TToolDBStatCollection::Add() { return items_.emplace_back(factory_()).get(); }

TToolDBStatItemBase* TToolDBStatCollection::Insert(int32_t index) {
  // Any index is accepted: with three records, -5 inserts at the front and 99 at the end.
  index = std::clamp(index, 0, Count());
  // The vector owns the records through unique_ptr, so a pointer to a record stays valid when
  // others are inserted, until Clear or the end of the collection.
  return items_.insert(items_.begin() + index, factory_())->get();
}

TToolDBStatItemBase* TToolDBStatCollection::Items(int32_t index) const {
  // Unlike Insert, a wrong index is not moved into range but throws.
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<size_t>(index)].get();
}

TToolDBStatisticsCollection::TToolDBStatisticsCollection(TToolDBStatCollection::Factory itemClass,
                                                         std::string collectionName)
    : CollectionName(std::move(collectionName)), collection_(std::move(itemClass)) {}

TToolDBStatCollection& TToolDBStatisticsCollection::Collection() {
  // Loads unread text before giving access. Edits made through the returned reference do not set
  // FRepack, so the caller follows them with SetRepack. A later load deletes the records, and
  // pointers to them with it.
  ReparseIfNeeded();
  return collection_;
}

int32_t TToolDBStatisticsCollection::ItemsCount() {
  ReparseIfNeeded();
  return FAvailable ? collection_.Count() : 0;
}

void TToolDBStatisticsCollection::LoadFromCustomData() {
  FReparse = false;
  // LoadFromXMLNode appends, so without this a second load would double the records. Empty or
  // unreadable text therefore leaves an empty list, although the base fields keep their values.
  collection_.Clear();
  if (FCustomData.empty()) return;
  pugi::xml_document doc;
  auto root = ParseCustomData(doc);
  // The root name must match exactly, case included: a collection named "Drive" loads only a root
  // named "DriveStatistics".
  if (root && std::string_view(root.name()) == RootName()) LoadFromXMLNode(root);
}

void TToolDBStatisticsCollection::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatistics::LoadFromXMLNode(root);
  auto items = root.child("Items");
  // The attribute only has to be present. Its number is not used; the Item elements found decide
  // how many records there are.
  if (!items || !items.attribute("ItemsCount")) return;
  std::string text;
  for (auto child : items.children()) {
    if (child.type() != pugi::node_element || !platform::iequals(child.name(), "Item")) continue;
    auto* rec = collection_.Add();
    if (ReadNodeText(child, "Name", text) && !text.empty()) rec->Name = text;
    if (ReadNodeText(child, "Tag", text) && !text.empty()) rec->Tag = StatTagOf(text);
    // The index is that of the record just added, so the handler can find it in the collection.
    if (ItemHandlers) ItemHandlers->LoadStatItem(child, collection_.Count() - 1);
  }
}

void TToolDBStatisticsCollection::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatistics::SaveToXMLNode(root);
  auto items = root.append_child("Items");
  items.append_attribute("ItemsCount") = collection_.Count();
  for (int32_t i = 0; i < collection_.Count(); ++i) {
    auto* rec = collection_.Items(i);
    auto item = items.append_child("Item");
    // A CDATA section cannot hold "]]>": such a name is written as plain element text.
    const bool plain = rec->Name.find("]]>") != std::string::npos;
    item.append_child("Name")
        .append_child(plain ? pugi::node_pcdata : pugi::node_cdata)
        .set_value(rec->Name.c_str());
    appendText(item, "Tag", std::to_string(rec->Tag));
    if (ItemHandlers) ItemHandlers->SaveStatItem(item, i);
  }
}

int32_t StatTagOf(const TtalvoVariant& value) {
  // Converted in 64 bits and then checked, so 3000000000 throws and does not wrap to a negative
  // tag.
  const int64_t n = VarToInt(value);
  if (n < INT32_MIN || n > INT32_MAX)
    throw std::invalid_argument("'" + VarToStr(value) + "' is not a valid integer value");
  return static_cast<int32_t>(n);
}

// For "Items[3].Name" the bracket is at 5 and "]." at 7, which gives index 3 and property "Name".
// The word before the bracket is not checked. The outputs are written only on success.
bool ParseItemPath(std::string_view path, int32_t& index, std::string& property) {
  size_t open = path.find('[');
  size_t close = path.find("].");
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    return false;
  }
  std::string_view digits = path.substr(open + 1, close - open - 1);
  int32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The brackets must hold a number and nothing else, so "3x" fails. A minus sign is accepted,
  // which is why the callers check the range.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  index = n;
  property = std::string(path.substr(close + 2));
  return true;
}

TtalvoVariant TToolDBStatisticsCollection::GetPropertyByName(const std::string& name) {
  // This call also loads unread text, so collection_ can be used directly below.
  auto base = TToolDBStatistics::GetPropertyByName(name);
  if (!VarIsNull(base)) return base;
  if (platform::iequals(name, "CollectionName")) return CollectionName;
  if (platform::iequals(name, "ItemsCount")) return static_cast<int64_t>(ItemsCount());
  int32_t index = 0;
  std::string prop;
  if (!ParseItemPath(name, index, prop) || index < 0 || index >= collection_.Count()) return {};
  auto* rec = collection_.Items(index);
  if (platform::iequals(prop, "Name")) return rec->Name;
  if (platform::iequals(prop, "Tag")) return static_cast<int64_t>(rec->Tag);
  return {};
}

void TToolDBStatisticsCollection::SetPropertyByName(const std::string& name,
                                                    const TtalvoVariant& value) {
  FRepack = true;
  if (platform::iequals(name, "CollectionName")) {
    CollectionName = VarToStr(value);
    return;
  }
  int32_t index = 0;
  std::string prop;
  // Unread text is loaded before a record is picked; a later load would clear the list and drop
  // the value set here.
  ReparseIfNeeded();
  if (!ParseItemPath(name, index, prop) || index < 0 || index >= collection_.Count()) return;
  auto* rec = collection_.Items(index);
  if (platform::iequals(prop, "Name")) {
    rec->Name = VarToStr(value);
  } else if (platform::iequals(prop, "Tag")) {
    rec->Tag = StatTagOf(value);
  }
}

bool TToolDBStatisticsCollection::ValidateCustomData(int32_t itemCount) {
  try {
    std::string data = GetCustomData();
    for (int attempt = 0; attempt < 3 && data.empty() && itemCount > 0; ++attempt) {
      // GetCustomData rebuilds only while FRepack is set, and the previous rebuild cleared it.
      FRepack = true;
      data = GetCustomData();
    }
    return !data.empty();
  } catch (const std::exception&) {
    // If building the text throws, the text still stored decides the result.
    return !FCustomData.empty();
  }
}

}  // namespace nimbrel
