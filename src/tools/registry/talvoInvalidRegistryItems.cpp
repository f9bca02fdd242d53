/*
 * Keeps the list of problems that registry tests report, draws it as grouped rows and exposes it
 * as a table of fields. A test hands its finding to Add, which captures the key's time and the
 * value's text at that moment; the item keeps a plain pointer to the test, asks it for names and
 * passes Repair back to it. Replacement candidates live in each item's targets and travel as XML
 * inside one field. To load a table, AppendRecord makes a record current and SetFieldValue fills
 * it; the test arrives as a class name, without setting RefTestObject.
 */
#include "tools/registry/talvoInvalidRegistryItems.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include <pugixml.hpp>

#include "helpers/md5.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryHelpers.h"
#include "helpers/talvologgingtools.h"
#include "platform/text.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/registry/talvoRegistryEnumeration.h"
#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {

namespace {

constexpr const char* kRepairGroupText = "Repair Group";
// Colours carry red in the low byte, so 0xFF0000 is blue.
constexpr TItemColor kBlue = 0xFF0000;
constexpr TItemColor kRepairOptionsGreen = 0x009900;

// Delphi's StrToBool: "True"/"False" in any case, or a number (non-zero true).
bool TextToBool(std::string_view text, bool& value) {
  if (platform::iequals(text, "true")) {
    value = true;
    return true;
  }
  if (platform::iequals(text, "false")) {
    value = false;
    return true;
  }
  // value is written on success alone; TargetsFromXML counts on this to keep its initial false
  // when the Selected text makes no sense. Texts such as 12x and numbers beyond 64 bits fail.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  value = n != 0;
  return true;
}

// T sets the accepted range, and the whole text must be used up. 12x returns false although value
// already holds 12; an out-of-range number leaves value alone.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string Replace0(std::string_view format, std::string_view arg) {
  std::string out(format);
  // Just the first placeholder is replaced, so an argument that itself contains %0:s goes in as it
  // stands. A format without one comes back unchanged.
  const size_t at = out.find("%0:s");
  if (at != std::string::npos) out.replace(at, 4, arg);
  return out;
}

}  // namespace

std::string FileTimeToDisplayText(uint64_t fileTime) {
  // A temporary TRegistryItem does the conversion. FILETIME counts from the start of 1601, so that
  // year in the text is taken as a stamp that was not set.
  TRegistryItem stamp(0, std::string(), std::string(), std::string());
  stamp.SetTimeStampRaw(fileTime);
  std::string text = stamp.TimeStamp();
  if (text.empty() || text.find("1601") != std::string::npos) return "N/A";
  return text;
}

// ---- One problem -------------------------------------------------------------------------------

TtalvoInvalidRegistryItem::TtalvoInvalidRegistryItem(TtalvoItemsFound* collection)
    : TtalvoItemFound(collection) {}

TtalvoInvalidRegistryItem::~TtalvoInvalidRegistryItem() = default;

// Null when the item sits in another kind of list; DrawItem tests for that.
TtalvoInvalidRegistryItems* TtalvoInvalidRegistryItem::Problems() const {
  return dynamic_cast<TtalvoInvalidRegistryItems*>(Collection());
}

TtalvoRegItemFound& TtalvoInvalidRegistryItem::AvailableTargets() {
  // Created on first use. Const code cannot call this and has to test FAvailableTargets for null
  // itself.
  if (!FAvailableTargets) FAvailableTargets = std::make_unique<TtalvoRegItemFound>();
  return *FAvailableTargets;
}

int32_t TtalvoInvalidRegistryItem::TestIndex() const {
  // -1 doubles as the no-image answer of GetImageIndex.
  return RefTestObject ? RefTestObject->TestIndex() : -1;
}

std::string TtalvoInvalidRegistryItem::Hash() const {
  // Computed afresh from the current fields on each call: editing ValueData or clearing
  // RefTestObject gives the same item another hash. The digest covers the ANSI form of the text.
  const std::string testName = RefTestObject ? RefTestObject->TestName() : std::string();
  const std::string text = std::to_string(RootKey) + KeyName + ValueName + ValueData + testName;
  return MD5Print(MD5String(platform::toAnsi(text)));
}

bool TtalvoInvalidRegistryItem::Linked() const {
  // The range is open below and closed above: kCOMGroupID itself is not a linked group.
  return GroupID() > kCOMGroupID && GroupID() <= kLastLinkedGroupID;
}

std::string TtalvoInvalidRegistryItem::RepairDescription() const {
  // The missing choice is tested before the diagnosis, so -1 yields this text whatever
  // DiagnosisResult says. The two replace texts below keep their %0:s, which DrawItem fills with
  // the target's path.
  if (SelectedTarget == -1) return "Delete erroneous value (recommended)";
  switch (DiagnosisResult) {
    case TDiagnosisResult::drEmptyKey:
      return "Delete empty key (recommended)";
    case TDiagnosisResult::drInvalidKey:
      return "Delete erroneous value (recommended)";
    case TDiagnosisResult::drInvalidValueName:
      return "Replace Value Name with \"%0:s\"";
    case TDiagnosisResult::drInvalidValueData:
      return "Replace Value Data with \"%0:s\"";
  }
  return {};
}

std::string TtalvoInvalidRegistryItem::ToString() const {
  std::string text;
  BuildRegistryPathText(RootKey, KeyName, ValueName, text);
  return text;
}

void TtalvoInvalidRegistryItem::Repair() {
  // An item loaded from a table, or one whose test was forgotten, may have no test; it can be
  // shown but not repaired.
  if (RefTestObject == nullptr)
    throw std::logic_error("A registry problem without its test cannot be repaired");
  RefTestObject->RepairInvalidItem(*this);
}

void TtalvoInvalidRegistryItem::Assign(const TtalvoItemFound& source) {
  // An item of another class gets the base assignment and nothing more.
  const auto* other = dynamic_cast<const TtalvoInvalidRegistryItem*>(&source);
  if (other == nullptr) {
    TtalvoItemFound::Assign(source);
    return;
  }
  RootKey = other->RootKey;
  KeyName = other->KeyName;
  ValueName = other->ValueName;
  ValueData = other->ValueData;
  Diagnosis = other->Diagnosis;
  DiagnosisResult = other->DiagnosisResult;
  DateEntered = other->DateEntered;
  RepairStatus = other->RepairStatus;
  FLoadedTestType = other->FLoadedTestType;
  RefTestObject = other->RefTestObject;
  // Targets are copied one by one into this item's own list, so the two items can be edited apart.
  // The list is emptied first, so source must be a different item. other is const, hence the
  // direct look at its pointer; null means no targets.
  TtalvoRegItemFound& targets = AvailableTargets();
  targets.Clear();
  if (other->FAvailableTargets) {
    for (int32_t i = 0; i < other->FAvailableTargets->Count(); ++i)
      targets.Add()->Assign(*other->FAvailableTargets->Items(i));
  }
  SelectedTarget = other->SelectedTarget;
  SessionID = other->SessionID;
  GroupCaption = other->GroupCaption;
}

int32_t TtalvoInvalidRegistryItem::DoCompare(TtalvoItemFound& with, int32_t column) {
  // Column 0 alone has an order, the others compare equal. Root key, key name and value name
  // decide in turn, the names without regard to case.
  if (column != 0) return 0;
  auto* other = dynamic_cast<TtalvoInvalidRegistryItem*>(&with);
  if (other == nullptr) return 0;
  if (RootKey != other->RootKey) return RootKey < other->RootKey ? -1 : 1;
  if (int c = platform::icompare(KeyName, other->KeyName); c != 0) return c;
  return platform::icompare(ValueName, other->ValueName);
}

// ---- Targets XML -------------------------------------------------------------------------------

std::string TtalvoInvalidRegistryItem::TargetsToXML() {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("Targets");
  TtalvoRegItemFound& targets = AvailableTargets();
  for (int32_t i = 0; i < targets.Count(); ++i) {
    TtalvoFileDetails* t = targets.Items(i);
    pugi::xml_node node = root.append_child("Target");
    // The choice is stored on the target itself; with SelectedTarget at -1 no node carries the
    // attribute.
    if (i == SelectedTarget) node.append_attribute("Selected") = "True";
    // TargetsFromXML looks for the same child names, so a change here needs its match there.
    auto child = [&](const char* name, const std::string& text) {
      node.append_child(name).text().set(text.c_str());
    };
    child("FileName", t->FileName);
    child("FilePath", t->FilePath);
    child("Attributes", std::to_string(t->Attributes));
    child("CreationTime", StatDateTimeToStr(t->CreationTime));
    child("LastAccessTime", StatDateTimeToStr(t->LastAccessTime));
    child("LastWriteTime", StatDateTimeToStr(t->LastWriteTime));
    child("Size", std::to_string(t->Size()));
    child("AltFileName", t->AlternateFileName);
    child("CRC", std::to_string(t->CRC));
    child("Reserved0", std::to_string(t->Reserved0));
    child("Reserved1", std::to_string(t->Reserved1));
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void TtalvoInvalidRegistryItem::TargetsFromXML(std::string_view xml) {
  TtalvoRegItemFound& targets = AvailableTargets();
  // Reset before parsing, so text that is not XML or has another root leaves the item with no
  // targets and no selection.
  targets.Clear();
  SelectedTarget = -1;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return;
  pugi::xml_node root = doc.document_element();
  if (!platform::iequals(root.name(), "Targets")) return;
  for (pugi::xml_node node : root.children()) {
    if (node.type() != pugi::node_element || !platform::iequals(node.name(), "Target")) continue;
    bool selected = false;
    for (pugi::xml_attribute a : node.attributes()) {
      if (platform::iequals(a.name(), "Selected")) TextToBool(a.value(), selected);
    }
    auto text = [&](const char* name) {
      std::string value;
      GetXMLChildText(node, name, value);
      return value;
    };
    const std::string fileName = text("FileName");
    // A nameless target is dropped, which is why the selection below goes by the count and not by
    // the node's position.
    if (fileName.empty()) continue;
    TtalvoFileDetails* t = targets.Add();
    t->FileName = fileName;
    t->FilePath = text("FilePath");
    // The numbers in the widths they are written in; the first that does not convert ends this
    // target's conversion, keeping what was read before it.
    [&] {
      // Each return leaves just this lambda: a target with unreadable Attributes keeps its name
      // and path, stays in the list and can still be selected.
      if (!ParseNumber(text("Attributes"), t->Attributes)) return;
      t->CreationTime = StatStrToDateTime(text("CreationTime"));
      t->LastAccessTime = StatStrToDateTime(text("LastAccessTime"));
      t->LastWriteTime = StatStrToDateTime(text("LastWriteTime"));
      int64_t size = 0;
      if (!ParseNumber(text("Size"), size)) return;
      t->SetSize(size);
      t->AlternateFileName = text("AltFileName");
      if (!ParseNumber(text("CRC"), t->CRC)) return;
      if (!ParseNumber(text("Reserved0"), t->Reserved0)) return;
      ParseNumber(text("Reserved1"), t->Reserved1);
    }();
    // With three targets, the second nameless and the third selected, the index is 1. When several
    // are marked, the last one wins.
    if (selected) SelectedTarget = targets.Count() - 1;
  }
}

// ---- A problem's row ---------------------------------------------------------------------------

std::string TtalvoInvalidRegistryItem::GetTextData(int32_t /*column*/) { return {}; }

int32_t TtalvoInvalidRegistryItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (column == 0 && imageListNo == 1) return TestIndex();
  return -1;
}

int32_t TtalvoInvalidRegistryItem::GetHeight() {
  // Has to use the same test as DrawItem. At 14 units a line from offset 4, three lines end at 46
  // and the five with name and data at 74. An item without a test draws all five, so it gets the
  // tall row.
  return RefTestObject && !RefTestObject->DrawValue() ? 64 : 100;
}

void TtalvoInvalidRegistryItem::CustomizeFont(IItemCanvas& canvas, int32_t column) {
  // The complement is an int, so the mask is cast back to the byte that holds the style.
  if (column == 1) canvas.Font().Style &= static_cast<uint8_t>(~fontstyle::Underline);
}

void TtalvoInvalidRegistryItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                         const TItemRect& textRect, bool /*fullWidth*/,
                                         int32_t column) {
  if (column != 1) return;
  TtalvoInvalidRegistryItems* problems = Problems();
  const bool selected = GetSelected();
  const bool unfocused = problems && problems->DrawingAsUnfocused();
  int32_t y = 0;
  int32_t addedHeight = 0;
  int32_t addedWidth = 0;
  // Prints one label and its text, then moves y down by 14, so the order of the calls is the order
  // on screen. y and the two added sizes are shared by all calls of one paint.
  auto line = [&](const std::string& label, const std::string& text, bool link, TItemRect* rect,
                  TItemColor color) {
    TOutputTextArgs a;
    a.ItemToPrint = label + "\t" + text;
    a.OneTabStop = 90;
    a.Color = color;
    a.FontName = "Tahoma";
    a.FontSize = 8;
    a.BaseX = textRect.Left;
    a.BaseY = textRect.Top + 4;
    a.Selected = selected;
    a.DrawingAsUnfocused = unfocused;
    a.StringIsLink = link;
    a.LinkRect = rect;
    a.CellRight = textRect.Right;
    OutputText(canvas, a, y, addedHeight, addedWidth);
    y += 14;
  };
  line("Key Location:", ToString(), true, &FRegKeyRect, 0);
  if (!RefTestObject || RefTestObject->DrawValue()) {
    line("Value Name:", ValueName, false, nullptr, 0);
    line("Value Data:", ValueData, false, nullptr, 0);
  }
  line("Diagnosis:", Diagnosis, false, nullptr, 0);
  std::string repair = RepairDescription();
  // The bounds test guards Items(), since SelectedTarget may be -1 or exceed the present list. The
  // key diagnoses are left out because their texts have no placeholder to fill.
  if (SelectedTarget >= 0 && SelectedTarget < AvailableTargets().Count() &&
      (DiagnosisResult == TDiagnosisResult::drInvalidValueName ||
       DiagnosisResult == TDiagnosisResult::drInvalidValueData)) {
    TtalvoFileDetails* target = AvailableTargets().Items(SelectedTarget);
    // Width left for the path: the cell minus the tab stop of 90 minus the text around the
    // placeholder. A cell of 500 with 160 of text leaves 250; a narrow cell is held at 0 instead
    // of going negative.
    const int32_t room = std::max<int32_t>(
        0, textRect.Right - textRect.Left - 90 - canvas.TextExtent(Replace0(repair, "")).cx);
    repair = Replace0(
        repair, CompactPathToWidth([&](std::string_view t) { return canvas.TextExtent(t).cx; },
                                   room, target->FilePath + target->FileName));
  }
  // Green marks a row that has targets to choose from; a selected row gets 0 like the other lines.
  const TItemColor repairColor = HasTargets() && !selected ? kRepairOptionsGreen : 0;
  if (problems && problems->IsInExpertMode()) {
    line("Repair:", repair + "   Options   ", false, nullptr, repairColor);
    const int32_t width = canvas.TextExtent("Options   ").cx;
    FOptionsRect = {textRect.Right - width, y - 14, textRect.Right, y};
  } else {
    line("Repair:", repair, false, nullptr, repairColor);
  }
}

// Answers rectangles kept in the item from painting, so a row has to be drawn before its areas can
// be hit.
TItemRect TtalvoInvalidRegistryItem::WithinAction(IItemCanvas& /*canvas*/,
                                                  const TItemRect& /*itemRect*/, int32_t actionNo,
                                                  int32_t /*column*/) {
  if (actionNo == 0) return FRegKeyRect;
  if (actionNo == 1) return FOptionsRect;
  return kNoActionRect;
}

// ---- The problem list --------------------------------------------------------------------------

TtalvoInvalidRegistryItems::TtalvoInvalidRegistryItems()
    : TtalvoItemsFound(ItemClass<TtalvoInvalidRegistryItem>()) {}

TtalvoInvalidRegistryItem* TtalvoInvalidRegistryItems::Add(
    TtalvoRegistryTest* testObj, HKEY rootKey, std::string_view keyName, std::string_view valueName,
    std::string_view diagnosis, TDiagnosisResult diagnosisResult, int32_t groupIndex) {
  // The key is read in the registry view that RegistryCleanerUses64BitView selects, and opened
  // read-only although the object is made with full access.
  TtalvoRegistry reg(KEY_ALL_ACCESS, RegistryCleanerUses64BitView());
  reg.SetRootKey(rootKey);
  const bool opened = reg.OpenKeyReadOnly(keyName);
  TRegKeyInfo info;
  // A key that cannot be opened or queried still yields a problem: its info is zeroed, and after a
  // failed open the type counts as unknown, which leaves ValueData empty.
  if (!opened || !reg.GetKeyInfo(info)) info = {};
  const TRegDataTypeEx type = opened ? reg.GetDataTypeEx(valueName) : TRegDataTypeEx::erdUnknown;

  TtalvoInvalidRegistryItem* item = Add();
  item->RootKey = rootKey;
  item->KeyName = std::string(keyName);
  item->ValueName = std::string(valueName);
  item->Diagnosis = std::string(diagnosis);
  item->DiagnosisResult = diagnosisResult;
  item->SetGroupID(groupIndex);
  item->RefTestObject = testObj;
  item->DateEntered = FileTimeToDisplayText(info.FileTime);
  // Just the two text types are read; a number or binary value keeps an empty ValueData and is
  // still listed.
  if (type == TRegDataTypeEx::erdString || type == TRegDataTypeEx::erdExpandString) {
    // A failing read must not cost the problem its row, so the error is dropped and ValueData
    // stays empty.
    try {
      item->ValueData = reg.ReadString(valueName);
    } catch (const ERegistryException&) {
    }
  }
  reg.CloseKey();
  return item;
}

int32_t TtalvoInvalidRegistryItems::IndexOf(HKEY rootKey, std::string_view keyName,
                                            std::string_view valName) {
  // The first match wins. Test and diagnosis are not compared, so two reports on the same value
  // look like one to a caller of IndexOf.
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoInvalidRegistryItem* item = Items(i);
    if (item->RootKey == rootKey && platform::iequals(item->KeyName, keyName) &&
        platform::iequals(item->ValueName, valName))
      return i;
  }
  return -1;
}

void TtalvoInvalidRegistryItems::ClearTargets() {
  UpdateScope update(*this);
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoInvalidRegistryItem* item = Items(i);
    // The index has to go with its list: a selection kept past Clear() would refer to a target
    // that is gone.
    item->SelectedTarget = -1;
    item->AvailableTargets().Clear();
  }
}

int32_t TtalvoInvalidRegistryItems::TargetsCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < Count(); ++i) n += Items(i)->AvailableTargets().Count();
  return n;
}

// To be called before a test is destroyed, as items do not own it. Afterwards the affected items
// answer -1 as TestIndex, throw on Repair and hash differently.
void TtalvoInvalidRegistryItems::ForgetTest(TtalvoRegistryTest* test) {
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoInvalidRegistryItem* item = Items(i);
    if (item->RefTestObject == test) item->RefTestObject = nullptr;
  }
}

std::string TtalvoInvalidRegistryItems::GetGroupName(int32_t groupId) {
  const std::vector<int32_t>& ids = GroupItemIDs(groupId);
  // A group holds item IDs, and its first item speaks for it in name, description and image. An
  // empty group, or an ID that leads to no registry problem, gets this numbered fallback.
  if (ids.empty()) return "Invalid registry group " + std::to_string(groupId);
  auto* first = dynamic_cast<TtalvoInvalidRegistryItem*>(FindItemID(ids.front()));
  if (first == nullptr) return "Invalid registry group " + std::to_string(groupId);
  // A linked group is named by its caption; without one it falls through and takes the test's name
  // like any other group.
  if (first->Linked() && !first->GroupCaption.empty())
    return "Invalid COM References: \"" + first->GroupCaption + "\"";
  if (first->RefTestObject == nullptr) {
    // Reached after ForgetTest when the group has no caption to fall back on.
    Assert(false, "Invalid registry item should have registry test object assigned");
    return {};
  }
  return first->RefTestObject->TestName();
}

std::string TtalvoInvalidRegistryItems::GetGroupDescription(int32_t groupId) {
  const std::vector<int32_t>& ids = GroupItemIDs(groupId);
  if (ids.empty()) return "N/A";
  auto* first = dynamic_cast<TtalvoInvalidRegistryItem*>(FindItemID(ids.front()));
  return first && first->RefTestObject ? first->RefTestObject->Description() : "N/A";
}

std::string TtalvoInvalidRegistryItems::GetColumnName(int32_t column) {
  if (column == 0) return "Category";
  if (column == 1) return "Details";
  return {};
}

int32_t TtalvoInvalidRegistryItems::GetColumnWidth(int32_t column) {
  // Three widths for two named columns: the third is where DrawItem paints the repair link.
  static constexpr int32_t widths[] = {80, 65, 21};
  return column >= 0 && column < 3 ? widths[column] : 0;
}

TtalvoCellKindSet TtalvoInvalidRegistryItems::GetColumnType(int32_t column) {
  // Each entry is a set of cell kinds packed in one number; a column out of range has the empty
  // set.
  static constexpr TtalvoCellKindSet types[] = {102, 740, 674};
  return column >= 0 && column < 3 ? types[column] : 0;
}

std::string TtalvoInvalidRegistryItems::GetTextItem(int32_t level, int32_t indexParent,
                                                    int32_t index, int32_t column) {
  // No text while an update is open: group indexes are not looked up then.
  if (Updating()) return {};
  if (level != 0) return TtalvoItemsFound::GetTextItem(level, indexParent, index, column);
  if (GroupRecord(index) == nullptr) return {};
  const int32_t groupId = TranslateIndexToGroupID(index);
  if (column == 0) {
    // Five problems of a test named Fonts read Fonts [5]; a linked group gets a star after the
    // bracket.
    std::string text =
        GetGroupName(groupId) + " [" + std::to_string(GetItemCountForGroup(groupId)) + "]";
    if (groupId > kCOMGroupID && groupId <= kLastLinkedGroupID) text += "*";
    return text;
  }
  // Twelve spaces, as many as the link has characters; the visible words are painted by DrawItem.
  if (column == 2) return std::string(std::string_view(kRepairGroupText).size(), ' ');
  return {};
}

int32_t TtalvoInvalidRegistryItems::GetImageIndex(int32_t level, int32_t indexParent, int32_t index,
                                                  int32_t column, int32_t imageListNo) {
  if (Updating()) return -1;
  if (level != 0)
    return TtalvoItemsFound::GetImageIndex(level, indexParent, index, column, imageListNo);
  if (column != 0 || GroupRecord(index) == nullptr) return -1;
  const std::vector<int32_t>& ids = GroupItemIDs(TranslateIndexToGroupID(index));
  if (ids.empty()) return -1;
  auto* first = dynamic_cast<TtalvoInvalidRegistryItem*>(FindItemID(ids.front()));
  return first ? first->TestIndex() : -1;
}

int32_t TtalvoInvalidRegistryItems::GetItemHeight(int32_t level, int32_t indexParent,
                                                  int32_t index) {
  if (level == 0) return 40;
  auto* item = ItemByVisualPos(level, indexParent, index);
  // 100 is the height of a full problem row and serves when no item is found at the position.
  return item ? item->GetHeight() : 100;
}

int32_t TtalvoInvalidRegistryItems::GetVertAlign(int32_t level, int32_t indexParent,
                                                 int32_t index) {
  // Half the height of 40 that GetItemHeight gives a group row.
  if (level == 0) return 20;
  return TtalvoItemsFound::GetVertAlign(level, indexParent, index);
}

void TtalvoInvalidRegistryItems::CustomizeFont(int32_t level, int32_t indexParent, int32_t index,
                                               IItemCanvas& canvas, int32_t column) {
  if (level != 0) {
    TtalvoItemsFound::CustomizeFont(level, indexParent, index, canvas, column);
    return;
  }
  if (column != 0) return;
  canvas.Font().Name = "Tahoma";
  canvas.Font().Size = 9;
  canvas.Font().Style |= fontstyle::Bold;
}

void TtalvoInvalidRegistryItems::DrawItem(int32_t level, int32_t indexParent, int32_t index,
                                          IItemCanvas& canvas, const TItemRect& itemRect,
                                          const TItemRect& textRect, bool fullWidth,
                                          int32_t column) {
  if (level != 0) {
    TtalvoItemsFound::DrawItem(level, indexParent, index, canvas, itemRect, textRect, fullWidth,
                               column);
    return;
  }
  // At group level column 2 alone needs painting here; an index without a group record is refused
  // before group is used below.
  if (Updating() || column != 2 || GroupRecord(index) == nullptr) return;
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  // Assigned, not added, so a style set earlier such as bold does not reach the link.
  font.Style = fontstyle::Underline;
  TGroupIDsRec* group = GroupRecord(index);
  // Blue would be hard to tell from the highlight, so a selected group takes the highlight text
  // colour while the list is drawn as focused.
  font.Color = group->Selected && !DrawingAsUnfocused() ? kItemHighlightText : kBlue;
  const TItemSize size = canvas.TextExtent(kRepairGroupText);
  // With a right edge of 600 and a text 70 wide, the link runs from 522 to 592, 8 short of the
  // edge.
  const int32_t x = itemRect.Right - 8 - size.cx;
  const int32_t y = itemRect.Top + 12;
  canvas.TextOut(x, y, kRepairGroupText);
  // One rectangle serves the whole list: it is that of the group header painted last, and
  // WithinAction answers it for action 0.
  FRepairGroupLinkRect = {x, y, x + size.cx, y + size.cy};
}

TItemRect TtalvoInvalidRegistryItems::WithinAction(IItemCanvas& canvas, const TItemRect& itemRect,
                                                   int32_t level, int32_t indexParent,
                                                   int32_t index, int32_t actionNo,
                                                   int32_t column) {
  if (level == 0) return actionNo == 0 ? FRepairGroupLinkRect : kNoActionRect;
  return TtalvoItemsFound::WithinAction(canvas, itemRect, level, indexParent, index, actionNo,
                                        column);
}

// ---- The stored table --------------------------------------------------------------------------

namespace {

struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};
// A field is known by its position: GetFieldValue and SetFieldValue switch on the same numbers, so
// an entry inserted in the middle shifts the meaning of those after it. The last one, ItemID, is
// the computed hash.
constexpr FieldDef kFields[14] = {
    {"RootKey", TFieldType::ftInteger, 4},           {"KeyName", TFieldType::ftWideString, 1024},
    {"ValueName", TFieldType::ftWideString, 128},    {"ValueData", TFieldType::ftWideString, 2048},
    {"Diagnosis", TFieldType::ftWideString, 1024},   {"DiagnosisResult", TFieldType::ftInteger, 4},
    {"DateEntered", TFieldType::ftWideString, 64},   {"TestType", TFieldType::ftWideString, 64},
    {"AvailableTargets", TFieldType::ftBlob, 8},     {"RepairStatus", TFieldType::ftInteger, 4},
    {"SessionID", TFieldType::ftInteger, 4},         {"GroupID", TFieldType::ftInteger, 4},
    {"GroupCaption", TFieldType::ftWideString, 256}, {"ItemID", TFieldType::ftWideString, 64},
};

const FieldDef& Field(int32_t index) {
  // The bound repeats the array's length and has to change with it.
  if (index < 0 || index >= 14) RaiseFieldIndexOutOfBounds(index);
  return kFields[index];
}

}  // namespace

std::string TtalvoInvalidRegistryItems::GetFieldName(int32_t index) { return Field(index).name; }
TFieldType TtalvoInvalidRegistryItems::GetFieldType(int32_t index) { return Field(index).type; }
int32_t TtalvoInvalidRegistryItems::GetFieldSize(int32_t index) { return Field(index).size; }

TtalvoInvalidRegistryItem& TtalvoInvalidRegistryItems::Current() {
  // -1 is a possible record number, left by SetCurrentRecordNo on an empty list, so both ends are
  // tested.
  if (fCurrentRecordNo < 0 || fCurrentRecordNo >= Count())
    RaiseCurrentItemOutOfBounds(fCurrentRecordNo);
  return *Items(fCurrentRecordNo);
}

TtalvoVariant TtalvoInvalidRegistryItems::GetFieldValue(int32_t index) {
  // Called for its bounds check alone; otherwise index 99 would reach the default branch and
  // answer the hash.
  Field(index);
  TtalvoInvalidRegistryItem& p = Current();
  switch (index) {
    case 0:
      // Going through int32_t keeps the 32 bits but gives them a sign: HKEY_CURRENT_USER,
      // 0x80000001, is stored as -2147483647, which fits the field's 4 bytes.
      return static_cast<int64_t>(static_cast<int32_t>(p.RootKey));
    case 1:
      return p.KeyName;
    case 2:
      return p.ValueName;
    case 3:
      return p.ValueData;
    case 4:
      return p.Diagnosis;
    case 5:
      return static_cast<int64_t>(p.DiagnosisResult);
    case 6:
      return p.DateEntered;
    case 7:
      // A pointer means nothing in a stored table, so the class name stands for the test; an item
      // without one stores an empty name.
      return p.RefTestObject ? p.RefTestObject->ClassName() : std::string();
    case 8:
      return p.TargetsToXML();
    case 9:
      return static_cast<int64_t>(p.RepairStatus);
    case 10:
      return static_cast<int64_t>(p.SessionID);
    case 11:
      return static_cast<int64_t>(p.GroupID());
    case 12:
      return p.GroupCaption;
    default:
      return p.Hash();
  }
}

void TtalvoInvalidRegistryItems::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  // Bounds check again; without it an unknown index would pass silently through the default
  // branch.
  Field(index);
  TtalvoInvalidRegistryItem& p = Current();
  switch (index) {
    case 0:
      // Takes the sign off again: -2147483647 becomes 0x80000001 before it turns into an HKEY.
      p.RootKey = static_cast<HKEY>(static_cast<uint32_t>(VarToInt(value)));
      break;
    case 1:
      p.KeyName = VarToStr(value);
      break;
    case 2:
      p.ValueName = VarToStr(value);
      break;
    case 3:
      p.ValueData = VarToStr(value);
      break;
    case 4:
      p.Diagnosis = VarToStr(value);
      break;
    case 5: {
      const int64_t kind = VarToInt(value);
      // The stored number is checked before the cast, so the field keeps to the four known
      // results; a 7 becomes drEmptyKey.
      p.DiagnosisResult = kind >= 0 && kind <= 3 ? static_cast<TDiagnosisResult>(kind)
                                                 : TDiagnosisResult::drEmptyKey;
      break;
    }
    case 6:
      p.DateEntered = VarToStr(value);
      break;
    case 7:
      p.SetLoadedTestType(VarToStr(value));
      break;
    case 8:
      // Replaces the targets and SelectedTarget together.
      p.TargetsFromXML(VarToStr(value));
      break;
    case 9: {
      const int64_t status = VarToInt(value);
      // Same guard as for DiagnosisResult, here with rsNone as the fallback.
      p.RepairStatus =
          status >= 0 && status <= 3 ? static_cast<TRepairStatus>(status) : TRepairStatus::rsNone;
      break;
    }
    case 10:
      p.SessionID = static_cast<int32_t>(VarToInt(value));
      break;
    case 11:
      p.SetGroupID(static_cast<int32_t>(VarToInt(value)));
      break;
    case 12:
      p.GroupCaption = VarToStr(value);
      break;
    default:
      break;  // the key is computed, not stored
  }
}

void TtalvoInvalidRegistryItems::SetCurrentRecordNo(int32_t value) {
  // fEof is taken from the requested number before it is clamped. With three records, 5 sets fEof
  // and stays on record 2, while -4 gives -1 with fEof clear. In an empty list 0 sets fEof and
  // gives -1.
  fEof = value >= Count();
  int32_t n = std::min(value, Count() - 1);
  fCurrentRecordNo = std::max(n, -1);
}

void TtalvoInvalidRegistryItems::AppendRecord() {
  Add();
  // The new record becomes current, so the SetFieldValue calls that follow fill it.
  fCurrentRecordNo = Count() - 1;
  fEof = false;
}

TtalvoInvalidRegistryItems& InvalidRegistryItems() {
  // Built on the first call and kept until the program exits, so it can outlive the tests its
  // items point to.
  static TtalvoInvalidRegistryItems items;
  return items;
}

}  // namespace nimbrel
