// The disk defragmenter's statistics ("DataDefrag"): one item per drive row with its rounded
// fragmentation and entropy, the averages over the checked rows, their XML form and property
// paths; the tool's side (filling, loading, storing, the item handlers, credits and the health
// quotient).
#include <cctype>
#include <cmath>
#include <string>

#include "helpers/talvoRegistryTools.h"
#include "platform/text.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/defrag/talvoDiskDefragTool.h"

namespace nimbrel {

namespace {

// Both credit getters and setters name their registry values through these two constants. Changing
// a text leaves the credits already stored under the old name unread.
constexpr std::string_view kAutoRepairCredit = "AutoRepairCredit";
constexpr std::string_view kManualRepairCredit = "ManualRepairCredit";

// Adds a new element with a single text child and does not look for an existing one, so calling it
// twice with the same name on one parent gives two elements. The caller passes raw text, because
// pugixml does the escaping when the document is written.
void AppendText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
}

//! An integer element's value: 0 when the text is not a number.
int64_t NumberOr0(const std::string& text) {
  // std::stoll stops at the first character that is no digit, so "12abc" gives 12. Text without
  // leading digits and a number too large for 64 bits both throw, and both end as 0 in the handler
  // below.
  try {
    size_t used = 0;
    const long long value = std::stoll(std::string(platform::trimText(text)), &used);
    return used > 0 ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

//! The platform's Round: to the nearest, halves to the even neighbour.
int32_t RoundEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

}  // namespace

// ---- Items -----------------------------------------------------------------------------------

void TToolDBStatItemDefrag::Assign(const TToolDBStatItemBase& source) {
  TToolDBStatItemBase::Assign(source);
  // The cast lets a record of another type through with its base fields alone. RootDrive,
  // DefragDate, DriveFormat and the file counts are not copied here, so a copy needs them set
  // separately.
  if (const auto* other = dynamic_cast<const TToolDBStatItemDefrag*>(&source)) {
    DiskLetter = other->DiskLetter;
    Fragmentation = other->Fragmentation;
  }
}

// ---- TDefragToolDBStatistics -----------------------------------------------------------------

TDefragToolDBStatistics::TDefragToolDBStatistics(TToolDBStatCollection::Factory itemClass,
                                                 std::string collectionName)
    : TToolDBStatisticsCollection(std::move(itemClass), std::move(collectionName)) {}

// Calls ReparseIfNeeded before it reads the field. Code that reads fAvgFragmentation directly, as
// SaveToXMLNode does, skips that step.
int32_t TDefragToolDBStatistics::GetAvgFragmentation() {
  ReparseIfNeeded();
  return fAvgFragmentation;
}

void TDefragToolDBStatistics::SetAvgFragmentation(int32_t value) {
  StoreField(fAvgFragmentation, value);
}

void TDefragToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  // The reset comes first so that a document with a missing or empty element yields 0 and not the
  // average of an earlier load.
  fAvgFragmentation = 0;
  TToolDBStatisticsCollection::LoadFromXMLNode(root);
  std::string text;
  // Not a number raises the conversion error to the reader.
  if (ReadNodeText(root, "AvgFragmentation", text) && !text.empty()) {
    // Unlike NumberOr0, std::stoi lets its exceptions out, also for a number beyond the int range.
    // By then the base class has already loaded its part.
    fAvgFragmentation = std::stoi(text);
  }
}

// The base writes its content first, and the average is then appended to the same root as a
// sibling. LoadFromXMLNode finds it by its element name, so the two names must stay equal.
void TDefragToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::SaveToXMLNode(root);
  AppendText(root, "AvgFragmentation", std::to_string(fAvgFragmentation));
}

// Resolves a name in three steps: the average, then whatever the base class knows, then a field of
// one item by its path. An empty variant means that none of them knew the name, and the data
// variant's override relies on that to go on with its own fields.
TtalvoVariant TDefragToolDBStatistics::GetPropertyByName(const std::string& name) {
  if (platform::iequals(name, "AvgFragmentation")) {
    return static_cast<int64_t>(GetAvgFragmentation());
  }
  TtalvoVariant base = TToolDBStatisticsCollection::GetPropertyByName(name);
  if (!VarIsNull(base)) return base;
  int32_t index = 0;
  std::string prop;
  if (!ParseItemPath(name, index, prop)) return {};
  TToolDBStatItemDefrag* rec = Record(index);
  if (rec == nullptr) return {};
  if (platform::iequals(prop, "DiskLetter")) return std::string(1, rec->DiskLetter);
  if (platform::iequals(prop, "Fragmentation")) return static_cast<int64_t>(rec->Fragmentation);
  if (platform::iequals(prop, "RootDrive")) return rec->RootDrive;
  if (platform::iequals(prop, "FragFileCount")) return rec->FragFileCount;
  if (platform::iequals(prop, "FragFileSize")) return rec->FragFileSize;
  if (platform::iequals(prop, "DriveFormat")) return static_cast<int64_t>(rec->DriveFormat);
  return {};
}

void TDefragToolDBStatistics::SetPropertyByName(const std::string& name,
                                                const TtalvoVariant& value) {
  if (platform::iequals(name, "AvgFragmentation")) {
    SetAvgFragmentation(static_cast<int32_t>(VarToInt(value)));
    return;
  }
  // The base setter returns nothing that tells whether it took the name, so the item path is
  // parsed afterwards in any case. A path without a matching item or field falls through with no
  // error.
  TToolDBStatisticsCollection::SetPropertyByName(name, value);
  int32_t index = 0;
  std::string prop;
  if (!ParseItemPath(name, index, prop)) return;
  TToolDBStatItemDefrag* rec = Record(index);
  if (rec == nullptr) return;
  if (platform::iequals(prop, "DiskLetter")) {
    const std::string text = VarToStr(value);
    // Only the first character counts, so "D:" stores 'D'. An empty text leaves the letter as it
    // was.
    if (!text.empty()) rec->DiskLetter = text[0];
  } else if (platform::iequals(prop, "Fragmentation")) {
    rec->Fragmentation = static_cast<int32_t>(VarToInt(value));
  } else if (platform::iequals(prop, "RootDrive")) {
    rec->RootDrive = VarToInt(value) != 0;
  } else if (platform::iequals(prop, "FragFileCount")) {
    rec->FragFileCount = VarToInt(value);
  } else if (platform::iequals(prop, "FragFileSize")) {
    rec->FragFileSize = VarToInt(value);
  } else if (platform::iequals(prop, "DriveFormat")) {
    const int64_t ordinal = VarToInt(value);
    // The range is checked before the cast, so a bad ordinal leaves the old format in place. A
    // format added after dfExFAT would be turned down here until this upper bound is moved.
    if (ordinal >= 0 && ordinal <= static_cast<int64_t>(TDriveFormat::dfExFAT)) {
      rec->DriveFormat = static_cast<TDriveFormat>(ordinal);
    }
  }
}

// Returns nullptr for an index outside the collection and also for an item of another type.
// Callers in this class test for that and treat it as "no such item".
TToolDBStatItemDefrag* TDefragToolDBStatistics::Record(int32_t index) {
  TToolDBStatCollection& items = Collection();
  if (index < 0 || index >= items.Count()) return nullptr;
  return dynamic_cast<TToolDBStatItemDefrag*>(items.Items(index));
}

// ---- TDataDefragToolDBStatistics -------------------------------------------------------------

TDataDefragToolDBStatistics::TDataDefragToolDBStatistics()
    : TDefragToolDBStatistics([] { return std::make_unique<TToolDBStatItemDataDefrag>(); },
                              std::string(kCollectionName)) {}

int32_t TDataDefragToolDBStatistics::GetAvgDataFragmentation() {
  ReparseIfNeeded();
  return fAvgDataFragmentation;
}

void TDataDefragToolDBStatistics::SetAvgDataFragmentation(int32_t value) {
  StoreField(fAvgDataFragmentation, value);
}

void TDataDefragToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  // Same pattern as in the parent class: reset, let the parent load, then read the own element. If
  // the conversion below throws, the items and AvgFragmentation are already loaded while this
  // average is still 0.
  fAvgDataFragmentation = 0;
  TDefragToolDBStatistics::LoadFromXMLNode(root);
  std::string text;
  if (ReadNodeText(root, "AvgDataFragmentation", text) && !text.empty()) {
    fAvgDataFragmentation = std::stoi(text);
  }
}

void TDataDefragToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TDefragToolDBStatistics::SaveToXMLNode(root);
  AppendText(root, "AvgDataFragmentation", std::to_string(fAvgDataFragmentation));
}

TtalvoVariant TDataDefragToolDBStatistics::GetPropertyByName(const std::string& name) {
  if (platform::iequals(name, "AvgDataFragmentation")) {
    return static_cast<int64_t>(GetAvgDataFragmentation());
  }
  // The parent compares whole field names, so "DataFragmentation" does not match its
  // "Fragmentation". It comes back empty and is answered by the second path lookup below.
  TtalvoVariant base = TDefragToolDBStatistics::GetPropertyByName(name);
  if (!VarIsNull(base)) return base;
  int32_t index = 0;
  std::string prop;
  if (!ParseItemPath(name, index, prop)) return {};
  TToolDBStatItemDataDefrag* rec = Record(index);
  if (rec == nullptr) return {};
  if (platform::iequals(prop, "DataFragmentation")) {
    return static_cast<int64_t>(rec->DataFragmentation);
  }
  if (platform::iequals(prop, "DataFragFileCount")) return rec->DataFragFileCount;
  if (platform::iequals(prop, "DataFragFileSize")) return rec->DataFragFileSize;
  return {};
}

void TDataDefragToolDBStatistics::SetPropertyByName(const std::string& name,
                                                    const TtalvoVariant& value) {
  if (platform::iequals(name, "AvgDataFragmentation")) {
    SetAvgDataFragmentation(static_cast<int32_t>(VarToInt(value)));
    return;
  }
  // The parent handles its own fields and ignores the three data fields, which are then set here
  // after the path is parsed once more.
  TDefragToolDBStatistics::SetPropertyByName(name, value);
  int32_t index = 0;
  std::string prop;
  if (!ParseItemPath(name, index, prop)) return;
  TToolDBStatItemDataDefrag* rec = Record(index);
  if (rec == nullptr) return;
  if (platform::iequals(prop, "DataFragmentation")) {
    rec->DataFragmentation = static_cast<int32_t>(VarToInt(value));
  } else if (platform::iequals(prop, "DataFragFileCount")) {
    rec->DataFragFileCount = VarToInt(value);
  } else if (platform::iequals(prop, "DataFragFileSize")) {
    rec->DataFragFileSize = VarToInt(value);
  }
}

// Hides the parent's Record, which is not virtual, so the parent's property methods go on using
// their own version. A nullptr from the parent passes through the cast unchanged.
TToolDBStatItemDataDefrag* TDataDefragToolDBStatistics::Record(int32_t index) {
  return dynamic_cast<TToolDBStatItemDataDefrag*>(TDefragToolDBStatistics::Record(index));
}

int32_t DefragQuotientCode(TDataDefragToolDBStatistics& statistics) {
  int32_t code = 0;
  TToolDBStatCollection& items = statistics.Collection();
  for (int32_t i = 0; i < items.Count(); ++i) {
    const auto* rec = dynamic_cast<const TToolDBStatItemDataDefrag*>(items.Items(i));
    if (rec == nullptr || !rec->RootDrive) continue;
    // The limits are compared with rounded figures: a measured 7.5 per cent is stored as 8 and so
    // reaches the limit of 8, while 7.4 is stored as 7 and does not.
    const bool frag = rec->Fragmentation >= 8;
    const bool data = rec->DataFragmentation >= 10;
    // Both limits must be tested together first, or code 3 could not be reached. With several
    // marked items the last one over a limit decides: 9 and 12 per cent give 3, and a following
    // item with 8 and 3 per cent turns that into 2.
    if (data && frag) {
      code = 3;
    } else if (frag) {
      code = 2;
    } else if (data) {
      code = 1;
    }
  }
  return code;
}

// ---- The tool's side -------------------------------------------------------------------------

void TtalvoDiskDefragTool::UpdateStatisticsData() {
  // Availability is set before the loop because the date getters and HealthQuotient depend on it.
  // The items are then rebuilt from nothing, so a drive whose row has gone leaves no item behind.
  fStats->SetAvailable(true);
  fStats->Collection().Clear();
  fStats->SetRepack();
  int64_t sum = 0, dataSum = 0;
  int32_t checked = 0;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    // SaveResults and ClearResults come through here too, so they can also renew the credit when
    // the Automatic bit is clear. The delta is in hours while a TDateTime counts days, hence the
    // division: 36 would end the credit one and a half days from now.
    if ((fCurrentOperation & defragop::Automatic) == 0 && !fCancelled && row->FRootDrive &&
        row->GetChecked()) {
      // A run of the defragmenter window earns the credit; the check's item sets its own.
      SetManualRepairCredit(Now() + fStateDefs->ManualRepairCreditDefaultDelta / 24.0);
      // Any mode other than the quick one is recorded as deep, tomNone included.
      if (OperationMode != TOperationMode::tomQuick) {
        SetLastRepairOperationMode(TOperationMode::tomDeep);
        SetLastDeepRepair(Now());
      } else {
        SetLastRepairOperationMode(TOperationMode::tomQuick);
        SetLastQuickRepair(Now());
      }
    }
    auto* rec = ItemAs<TToolDBStatItemDataDefrag>(fStats->Collection().Add());
    rec->DiskLetter = row->DriveLetter();
    rec->DriveFormat = row->FDriveFormat;
    rec->Name = row->FVolumeName;
    rec->DefragDate = row->FLastDefrag;
    rec->RootDrive = row->FRootDrive;
    rec->FragFileCount = row->FragFileCount;
    rec->FragFileSize = row->SizeFragFiles;
    // Halves go to the even neighbour: 7.5 becomes 8, and 8.5 becomes 8 as well.
    rec->Fragmentation = RoundEven(row->FileFragPct());
    // In the ordinary variant the data fields of the new item keep their zero defaults, so
    // DefragQuotientCode can then give only 0 or 2 for it.
    if (FDataDefrag) {
      rec->DataFragFileCount = row->DataFragFileCount;
      rec->DataFragFileSize = row->SizeDataFragFiles;
      rec->DataFragmentation = RoundEven(row->FileEntrPct());
    }
    // Unchecked rows get an item too but stay out of the averages. The sums take the already
    // rounded figures, so checked drives with 4.4 and 5.4 per cent count as 4 and 5, and their
    // average of 4.5 is stored as 4.
    if (row->GetChecked()) {
      sum += rec->Fragmentation;
      dataSum += rec->DataFragmentation;
      ++checked;
    }
  }
  // Without a checked row the average is set to 0, which also avoids a division by zero.
  fStats->SetAvgFragmentation(checked > 0 ? RoundEven(static_cast<double>(sum) / checked) : 0);
  if (FDataDefrag && checked > 0) {
    fStats->SetAvgDataFragmentation(RoundEven(static_cast<double>(dataSum) / checked));
  }
}

// The parameter is ignored, so both values load the same data.
void TtalvoDiskDefragTool::LoadStatistics(bool /*forHomepageTool*/) {
  int32_t count = 0;
  TDateTime recordDate = 0;
  std::string customData;
  const bool available = ProgramSettings().ChangeTool().LoadCollectionStatistics(
      fDriveItems.get(), count, recordDate, customData);
  // Set before the early return, so a failed load also switches off statistics from an earlier
  // one: the date getters then return 0, and HealthQuotient uses the credit date alone.
  fStats->SetAvailable(available);
  if (!available) return;
  fStats->SetCount(count);
  fStats->SetRecordDate(recordDate);
  fStats->SetCustomData(customData);
}

void TtalvoDiskDefragTool::SaveStatisticsData() {
  // Stores the statistics as they stand, without rebuilding them. After a change to the rows,
  // UpdateStatisticsData has to run first. If the validation fails, nothing is written and the
  // caller is not told.
  if (!fStats->ValidateCustomData(fStats->Collection().Count())) return;
  ProgramSettings().ChangeTool().SaveStatisticsByName(
      fDriveItems->GetTableName(), Now(), fStats->Collection().Count(), fStats->GetCustomData());
}

void TtalvoDiskDefragTool::SaveResults(IDBEnumeratorProgress* progress) {
  // Must come first, because the custom data saved with the rows is taken from the statistics. It
  // also makes one item per row, so the row count checked below matches the items.
  UpdateStatisticsData();
  if (fStats->ValidateCustomData(fDriveItems->Count())) {
    ProgramSettings().ChangeTool().SaveCollection(fDriveItems.get(), fStats->GetCustomData(), true,
                                                  progress);
  }
}

// Hands over the drive rows and leaves fStats alone. Statistics that should match the loaded rows
// need a call of UpdateStatisticsData.
void TtalvoDiskDefragTool::LoadResults(IDBEnumeratorProgress* progress) {
  ProgramSettings().ChangeTool().LoadCollection(fDriveItems.get(), true, progress, nullptr);
}

// Empties no rows. It rebuilds the statistics from the rows as they are at the time of the call,
// with the same effect on credits as any other update.
void TtalvoDiskDefragTool::ClearResults() { UpdateStatisticsData(); }

bool TtalvoDiskDefragTool::StatisticsAvailable() { return fStats->GetAvailable(); }
bool TtalvoDiskDefragTool::StatisticsValidAnalysis() { return fStats->GetValidAnalysisExists(); }
int32_t TtalvoDiskDefragTool::StatisticsCount() { return fStats->ItemsCount(); }

std::optional<TDataDefragRootDriveStat> TtalvoDiskDefragTool::RootDriveStatistics() {
  // The empty result stands for two cases: no statistics at all, or no item marked as root drive.
  // The first marked item is returned, whereas DefragQuotientCode looks at all of them.
  if (!fStats->GetAvailable()) return std::nullopt;
  TToolDBStatCollection& items = fStats->Collection();
  for (int32_t i = 0; i < items.Count(); ++i) {
    const auto* rec = dynamic_cast<const TToolDBStatItemDataDefrag*>(items.Items(i));
    if (rec == nullptr || !rec->RootDrive) continue;
    return TDataDefragRootDriveStat{rec->DriveFormat, rec->Fragmentation, rec->DataFragmentation,
                                    rec->FragFileCount, rec->DataFragFileCount};
  }
  return std::nullopt;
}

void TtalvoDiskDefragTool::LoadStatItem(pugi::xml_node node, int32_t index) {
  TToolDBStatItemDataDefrag* rec = fStats->Record(index);
  // The item must already be in the collection, as none is created here.
  if (rec == nullptr) return;
  std::string text;
  // A missing or empty element gives false, so the field keeps its value and text[0] below has a
  // character to read. All reads share one text buffer, so a value must be used before the next
  // read.
  auto read = [&](const char* name) { return ReadNodeText(node, name, text) && !text.empty(); };
  if (read("DiskLetter")) rec->DiskLetter = text[0];
  if (read("Fragmentation")) rec->Fragmentation = static_cast<int32_t>(NumberOr0(text));
  if (read("DefragDate")) rec->DefragDate = StatStrToDateTime(text);
  // Anything but "True", compared without regard to case, counts as false, "1" included.
  // SaveStatItem writes the matching "True" and "False".
  if (read("RootDrive")) rec->RootDrive = platform::iequals(platform::trimText(text), "True");
  if (read("FragFileCount")) rec->FragFileCount = NumberOr0(text);
  if (read("FragFileSize")) rec->FragFileSize = NumberOr0(text);
  if (read("DriveFormat")) DriveFormatFromName(platform::trimText(text), rec->DriveFormat);
  if (FDataDefrag) {
    // The element is called FileEntropy although the field and its property path say
    // DataFragmentation. SaveStatItem uses the same element name, and both have to change
    // together.
    if (read("FileEntropy")) rec->DataFragmentation = static_cast<int32_t>(NumberOr0(text));
    if (read("DataFragFileCount")) rec->DataFragFileCount = NumberOr0(text);
    if (read("DataFragFileSize")) rec->DataFragFileSize = NumberOr0(text);
  }
}

void TtalvoDiskDefragTool::SaveStatItem(pugi::xml_node node, int32_t index) {
  if (index == -1) return;
  TToolDBStatItemDataDefrag* rec = fStats->Record(index);
  if (rec == nullptr) return;
  AppendText(node, "DiskLetter", std::string(1, rec->DiskLetter));
  AppendText(node, "Fragmentation", std::to_string(rec->Fragmentation));
  // The date goes through the counterpart of the StatStrToDateTime that LoadStatItem uses, so the
  // two must keep the same text form.
  AppendText(node, "DefragDate", StatDateTimeToStr(rec->DefragDate));
  AppendText(node, "RootDrive", rec->RootDrive ? "True" : "False");
  AppendText(node, "FragFileCount", std::to_string(rec->FragFileCount));
  AppendText(node, "FragFileSize", std::to_string(rec->FragFileSize));
  AppendText(node, "DriveFormat", DriveFormatName(rec->DriveFormat));
  if (FDataDefrag) {
    AppendText(node, "FileEntropy", std::to_string(rec->DataFragmentation));
    AppendText(node, "DataFragFileCount", std::to_string(rec->DataFragFileCount));
    AppendText(node, "DataFragFileSize", std::to_string(rec->DataFragFileSize));
  }
}

// The getters from here to LastRepairOperationMode return 0 or tomNone while no statistics are
// available, so callers must take these as "not known".
TDateTime TtalvoDiskDefragTool::LastQuickAnalysis() {
  return fStats->GetAvailable() ? fStats->GetLastQuickAnalysis() : 0;
}
TDateTime TtalvoDiskDefragTool::LastDeepAnalysis() {
  return fStats->GetAvailable() ? fStats->GetLastDeepAnalysis() : 0;
}
TDateTime TtalvoDiskDefragTool::LastQuickRepair() {
  return fStats->GetAvailable() ? fStats->GetLastQuickRepair() : 0;
}
TDateTime TtalvoDiskDefragTool::LastDeepRepair() {
  return fStats->GetAvailable() ? fStats->GetLastDeepRepair() : 0;
}
TOperationMode TtalvoDiskDefragTool::LastAnalysisOperationMode() {
  return fStats->GetAvailable() ? fStats->GetLastAnalysisOperationMode() : TOperationMode::tomNone;
}
TOperationMode TtalvoDiskDefragTool::LastRepairOperationMode() {
  return fStats->GetAvailable() ? fStats->GetLastRepairOperationMode() : TOperationMode::tomNone;
}
// The setters write without checking for availability. A date set while the statistics are
// unavailable does not show through the getters until availability is turned on.
void TtalvoDiskDefragTool::SetLastQuickAnalysis(TDateTime value) {
  fStats->SetLastQuickAnalysis(value);
}
void TtalvoDiskDefragTool::SetLastDeepAnalysis(TDateTime value) {
  fStats->SetLastDeepAnalysis(value);
}
void TtalvoDiskDefragTool::SetLastQuickRepair(TDateTime value) {
  fStats->SetLastQuickRepair(value);
}
void TtalvoDiskDefragTool::SetLastDeepRepair(TDateTime value) { fStats->SetLastDeepRepair(value); }
void TtalvoDiskDefragTool::SetLastAnalysisOperationMode(TOperationMode value) {
  fStats->SetLastAnalysisOperationMode(value);
}
void TtalvoDiskDefragTool::SetLastRepairOperationMode(TOperationMode value) {
  fStats->SetLastRepairOperationMode(value);
}

// ---- Credits and quotients -------------------------------------------------------------------

TDateTime TtalvoDiskDefragTool::GetAutoRepairCredit() {
  return ReadRegistryDateTime(fOptionsKey, kAutoRepairCredit, fStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoDiskDefragTool::SetAutoRepairCredit(TDateTime value) {
  // Key, value name and root must stay the same as in the getter. Writing under HKEY_LOCAL_MACHINE
  // normally needs elevated rights.
  WriteRegistryDateTime(fOptionsKey, kAutoRepairCredit, fStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TtalvoDiskDefragTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(fOptionsKey, kManualRepairCredit, fStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoDiskDefragTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(fOptionsKey, kManualRepairCredit, fStateDefs->GetToolRegRootKey(), false,
                        value);
  // This replaces an automatic credit even if that one ran longer: with the automatic credit
  // ending in ten days and a new manual one in two, both end in two.
  SetAutoRepairCredit(value);
}

TDateTime TtalvoDiskDefragTool::GetActualRepairCredit() {
  const TDateTime automatic = GetAutoRepairCredit();
  const TDateTime manual = GetManualRepairCredit();
  return automatic > manual ? automatic : manual;
}

int32_t TtalvoDiskDefragTool::AutoRepairCreditDefaultDelta() {
  return fStateDefs->AutoRepairCreditDefaultDelta;
}

int32_t TtalvoDiskDefragTool::HealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  if (now < credit) return 0;
  // The check above rules out a negative difference, so this drops the part of a day: 2.9 days
  // count as 2. A credit of 0 makes this the whole day number of the present date.
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  const int32_t quotient = fStateDefs->LastOptimizationDateScores().Estimate(days);
  if (!fStats->GetAvailable()) return quotient;
  // The two estimates are simply added, with no upper limit applied here.
  return quotient + fStateDefs->Ranges.Estimate(DefragQuotientCode(*fStats));
}

}  // namespace nimbrel
