/*
 * Moves the startup optimizer's settings between the registry and memory, matches startup entries
 * against stored exclusions, and carries three result counts through properties and XML. The
 * options key is fixed at construction with a trailing backslash, so subkey names are simply
 * appended to it. Load fills the in-memory lists and Save rewrites them, while adding, finding and
 * deleting exclusions touch memory alone, so a change lasts only once Save runs. Exclusion
 * matching rests on StartupOptimizerIDHash, with older hashes and field comparison as fallbacks.
 * The statistics class lets its base handle names and nodes first, then adds its own counts.
 */
#include "tools/startup/talvoStartupOptimizerOptions.h"

#include <stdexcept>

#include "helpers/md5.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/registry/tregistry.h"
#include "platform/text.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

namespace {

constexpr const char* kSaveUndoValue = "Save undo information";
constexpr const char* kEstimateValue = "Automatically estimate optimization results";
constexpr const char* kDownloadValue = "Automatically download available updates";

// Text that already ends in a backslash comes back unchanged, and empty text becomes a single
// backslash.
std::string withBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

//! The value when it is a string, else empty.
std::string readText(TRegistry& reg, const char* name) {
  // A value that cannot be read as a string counts as missing, so one bad value does not abort the
  // whole Load.
  try {
    if (reg.ValueExists(name)) return reg.ReadString(name);
  } catch (const ERegistryException&) {
  }
  return {};
}

// Any non-zero number is true; a missing or unreadable value is false.
bool readFlag(TRegistry& reg, const char* name) {
  try {
    if (reg.ValueExists(name)) return reg.ReadInteger(name) != 0;
  } catch (const ERegistryException&) {
  }
  return false;
}

}  // namespace

TStartupOptimizerOptions::TStartupOptimizerOptions(std::string_view optionsKey)
    : FOptionsKey(withBackslash(std::string(optionsKey))) {}

// Both methods map onto the one SaveUndoInformation flag. Setting any method other than
// rmSaveUndoInformation therefore reads back as rmDelete.
TtalvoChangeMethod TStartupOptimizerOptions::ChangeMethod() const {
  return SaveUndoInformation ? TtalvoChangeMethod::rmSaveUndoInformation
                             : TtalvoChangeMethod::rmDelete;
}

void TStartupOptimizerOptions::SetChangeMethod(TtalvoChangeMethod method) {
  SaveUndoInformation = method == TtalvoChangeMethod::rmSaveUndoInformation;
}

void TStartupOptimizerOptions::Load() {
  {
    // Opening with create set makes the key exist before the values are read; the block closes it
    // again at once.
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKey(FOptionsKey, true)) reg.CloseKey();
  }
  // The last argument is the result for a missing value. It overrides the member initialisers:
  // EstimateOptimizationResults starts as true in a new object but becomes false here when nothing
  // is stored.
  SaveUndoInformation =
      ReadRegistryBool(FOptionsKey, kSaveUndoValue, HKEY_CURRENT_USER, false, true);
  EstimateOptimizationResults =
      ReadRegistryBool(FOptionsKey, kEstimateValue, HKEY_CURRENT_USER, false, false);
  AutomaticallyDownloadUpdates =
      ReadRegistryBool(FOptionsKey, kDownloadValue, HKEY_CURRENT_USER, false, false);

  // Areas are tied to their stored keys by position, not by name: Items(0) reads "Test #1".
  // Changing the order of the list would attach stored check marks and names to other areas.
  for (int32_t i = 0; i < FTests.Count(); ++i) {
    TStartupOptimizerTestItem* test = FTests.Items(i);
    // Checked is the default for an area without a stored key. Once the key exists, readFlag
    // decides, so a key lacking "Checked" leaves the area unchecked.
    test->SetChecked(true);
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly(FOptionsKey + "Tests\\Test #" + std::to_string(i + 1))) continue;
    test->SetChecked(readFlag(reg, "Checked"));
    try {
      if (reg.ValueExists("Name")) test->Name = reg.ReadString("Name");
    } catch (const ERegistryException&) {
    }
    reg.CloseKey();
  }

  // The subkey names are collected first and their parent key closed; each exclusion is then
  // opened by its own full path, whatever its key is called.
  std::vector<std::string> names;
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKey(FOptionsKey + "Exclusions", true)) {
      reg.GetKeyNames(names);
      reg.CloseKey();
    }
  }
  // Reloading replaces the list, so exclusions added since the last Save are dropped, and the list
  // stays empty when no subkeys were found.
  FExclusions.Clear();
  for (const std::string& name : names) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly(FOptionsKey + "Exclusions\\" + name)) continue;
    TStartupOptimizerExclusionItem* e = FExclusions.Add();
    e->Hash = readText(reg, "Hash");
    if (reg.ValueExists("File Path")) e->SetFilePath(readText(reg, "File Path"));
    e->FileName = readText(reg, "File Name");
    e->FileParams = readText(reg, "File Params");
    e->TestName = readText(reg, "Test Name");
    e->Reference = readText(reg, "Reference");
    e->SetPartialMatching(readFlag(reg, "Partial Matching"));
    // Zero or a missing value means kept on, any other number means decided later. Save writes the
    // enumerator's ordinal, so the round trip depends on etKeptOn being 0.
    e->ExclusionType = readFlag(reg, "Exclusion Type")
                           ? TStartupOptimizerExclusionType::etToBeDecidedLater
                           : TStartupOptimizerExclusionType::etKeptOn;
    reg.CloseKey();
  }
}

void TStartupOptimizerOptions::Save(bool exclusionsOnly) {
  if (!exclusionsOnly) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKey(FOptionsKey, true)) {
      reg.WriteBool(kSaveUndoValue, SaveUndoInformation);
      reg.WriteBool(kEstimateValue, EstimateOptimizationResults);
      reg.WriteBool(kDownloadValue, AutomaticallyDownloadUpdates);
      reg.CloseKey();
    }
    // The old area keys go first, so that numbers beyond the present count do not survive from a
    // longer list.
    DeleteRegistryKey(HKEY_CURRENT_USER, FOptionsKey + "Tests", false);
    for (int32_t i = 0; i < FTests.Count(); ++i) {
      TStartupOptimizerTestItem* test = FTests.Items(i);
      if (!reg.OpenKey(FOptionsKey + "Tests\\Test #" + std::to_string(i + 1), true)) continue;
      reg.WriteBool("Checked", test->GetChecked());
      reg.WriteString("Name", test->Name);
      reg.CloseKey();
    }
  }
  // Since exclusions are renumbered from 1, stale keys must go first: after shrinking from five
  // exclusions to three, "Exclusion #4" and "Exclusion #5" would otherwise return on the next
  // Load.
  DeleteRegistryKey(HKEY_CURRENT_USER, FOptionsKey + "Exclusions", false);
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  // The parent key is created even when there are no exclusions to write.
  if (!reg.CreateKey(FOptionsKey + "Exclusions")) return;
  for (int32_t i = 0; i < FExclusions.Count(); ++i) {
    TStartupOptimizerExclusionItem* e = FExclusions.Items(i);
    if (!reg.OpenKey(FOptionsKey + "Exclusions\\Exclusion #" + std::to_string(i + 1), true))
      continue;
    reg.WriteString("Hash", e->Hash);
    reg.WriteString("File Path", e->FilePath());
    reg.WriteString("File Name", e->FileName);
    reg.WriteString("File Params", e->FileParams);
    reg.WriteString("Test Name", e->TestName);
    reg.WriteString("Reference", e->Reference);
    reg.WriteBool("Partial Matching", e->PartialMatching());
    reg.WriteInteger("Exclusion Type", static_cast<int32_t>(e->ExclusionType));
    reg.CloseKey();
  }
}

// The other settings, the areas and the exclusions keep their in-memory state, so unsaved edits to
// them survive this call.
void TStartupOptimizerOptions::Refresh() {
  SaveUndoInformation =
      ReadRegistryBool(FOptionsKey, kSaveUndoValue, HKEY_CURRENT_USER, false, true);
}

namespace {

//! An exclusion stored with the entry's plain identity hash (before the reference kind was part
//! of the identity): the hash is the entry's and the test, when named, the entry's class.
bool IsOldExclusionOf(TStartupOptimizerExclusionItem& e, const TtalvoStartupItemBase& item) {
  // The empty check matters: without it, an entry with no identity hash would match an exclusion
  // whose Hash is empty.
  if (item.IDHash().empty() || e.Hash != item.IDHash()) return false;
  return e.TestName.empty() || platform::iequals(e.TestName, item.ClassType()->ClassName());
}

}  // namespace

// Hashes the identity hash, a colon and the reference kind's ordinal: "abc" with ordinal 3 gives
// the MD5 of "abc:3". Renumbering the reference kinds would change the identities and orphan
// stored exclusions. An entry without an identity hash yields an empty string, which the lookups
// treat as no match.
std::string StartupOptimizerIDHash(const TtalvoStartupItemBase& item) {
  if (item.IDHash().empty()) return {};
  const std::string text =
      item.IDHash() + ":" + std::to_string(static_cast<int>(item.ReferenceType()));
  return MD5Print(MD5String(text));
}

bool TStartupOptimizerOptions::HasExclusionFor(const TtalvoStartupItemBase& item) const {
  const std::string hash = StartupOptimizerIDHash(item);
  if (hash.empty()) return false;
  // The cast only gives access to the list's accessors; the loop reads and changes nothing.
  auto& list = const_cast<TStartupOptimizerExclusions&>(FExclusions);
  for (int32_t i = 0; i < list.Count(); ++i) {
    TStartupOptimizerExclusionItem* e = list.Items(i);
    if (e->Hash == hash || IsOldExclusionOf(*e, item)) return true;
  }
  return false;
}

// An exclusion in the older hash form also counts as present, so the entry does not get a second
// one in the new form.
bool TStartupOptimizerOptions::AddExclusion(const TtalvoStartupItemBase* item) {
  if (item == nullptr || HasExclusionFor(*item)) return false;
  TStartupOptimizerExclusionItem* e = FExclusions.Add();
  e->Hash = StartupOptimizerIDHash(*item);
  e->TestName = item->ClassType()->ClassName();
  e->SetFilePath(item->Location());
  e->FileName = item->ProperFileName();
  e->FileParams = item->Params();
  e->Reference = item->GetReference();
  e->SetPartialMatching(false);
  e->ExclusionType = TStartupOptimizerExclusionType::etKeptOn;
  return true;
}

bool TStartupOptimizerOptions::ExclusionHashExists(std::string_view hashID) const {
  auto& list = const_cast<TStartupOptimizerExclusions&>(FExclusions);
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (list.Items(i)->Hash == hashID) return true;
  }
  return false;
}

// The hash pass covers the whole list before fields are compared, so an exact hash at index 3 wins
// over a field match at index 0.
int32_t TStartupOptimizerOptions::GetExclusionIndex(std::string_view hashID,
                                                    std::string_view fileName,
                                                    std::string_view filePath,
                                                    std::string_view fileParams,
                                                    std::string_view reference) {
  if (hashID.empty()) return -1;
  for (int32_t i = 0; i < FExclusions.Count(); ++i) {
    if (FExclusions.Items(i)->Hash == hashID) return i;
  }
  for (int32_t i = 0; i < FExclusions.Count(); ++i) {
    TStartupOptimizerExclusionItem* e = FExclusions.Items(i);
    if (platform::iequals(e->FileName, fileName) && platform::iequals(e->FilePath(), filePath) &&
        platform::iequals(e->FileParams, fileParams) &&
        platform::iequals(e->Reference, reference)) {
      return i;
    }
  }
  return -1;
}

// Tries the strongest evidence first, one full pass each: current identity, older hash, then
// fields. HasExclusionFor stops after the first two, so this can find an exclusion where that
// method reports none.
int32_t TStartupOptimizerOptions::GetExclusionIndex(const TtalvoStartupItemBase& item) {
  const std::string hash = StartupOptimizerIDHash(item);
  if (hash.empty()) return -1;
  for (int32_t i = 0; i < FExclusions.Count(); ++i) {
    if (FExclusions.Items(i)->Hash == hash) return i;
  }
  for (int32_t i = 0; i < FExclusions.Count(); ++i) {
    if (IsOldExclusionOf(*FExclusions.Items(i), item)) return i;
  }
  // The hash pass inside this overload cannot succeed here, as the first loop has already tried
  // it; only the field comparison is new. The location gets its trailing backslash because folders
  // are compared as whole strings.
  return GetExclusionIndex(hash, item.ProperFileName(), withBackslash(item.Location()),
                           item.Params(), item.GetReference());
}

bool TStartupOptimizerOptions::DeleteItemExclusions(const TtalvoStartupItemBase& item) {
  bool deleted = false;
  // Searches afresh after each deletion because later indices shift down: with matches at 1 and 4,
  // the second is found at 3. Each round removes one exclusion, so the loop ends when the search
  // returns -1.
  for (int32_t i = GetExclusionIndex(item); i >= 0; i = GetExclusionIndex(item)) {
    FExclusions.Delete(i);
    deleted = true;
  }
  return deleted;
}

// ---- Statistics ---------------------------------------------------------------------------------

namespace {
// The order is shared: the property methods use these names by index, and the arrays in
// SaveToXMLNode and LoadFromXMLNode must list the counts in the same order.
constexpr const char* kCountNames[] = {"DangerousCount", "UnnecessaryCount", "UserChoiceCount"};
}  // namespace

int32_t TStartupOptimizerToolDBStatistics::GetDangerousCount() {
  // The count getters run the base's reparse check before returning their field.
  ReparseIfNeeded();
  return fDangerousCount;
}
int32_t TStartupOptimizerToolDBStatistics::GetUnnecessaryCount() {
  ReparseIfNeeded();
  return fUnnecessaryCount;
}
int32_t TStartupOptimizerToolDBStatistics::GetUserChoiceCount() {
  ReparseIfNeeded();
  return fUserChoiceCount;
}

void TStartupOptimizerToolDBStatistics::SetCountField(int32_t& field, int32_t value) {
  // An equal value returns early, so writing 5 over 5 does not call SetRepack.
  if (field == value) return;
  field = value;
  SetRepack();
}
void TStartupOptimizerToolDBStatistics::SetDangerousCount(int32_t value) {
  SetCountField(fDangerousCount, value);
}
void TStartupOptimizerToolDBStatistics::SetUnnecessaryCount(int32_t value) {
  SetCountField(fUnnecessaryCount, value);
}
void TStartupOptimizerToolDBStatistics::SetUserChoiceCount(int32_t value) {
  SetCountField(fUserChoiceCount, value);
}

int32_t TStartupOptimizerToolDBStatistics::GetCount() {
  return GetDangerousCount() + GetUnnecessaryCount() + GetUserChoiceCount();
}

TtalvoVariant TStartupOptimizerToolDBStatistics::GetPropertyByName(const std::string& name) {
  // The base answers first; the count names are tried only when it returns null. A name neither
  // knows gives that null back.
  TtalvoVariant value = TToolDBStatistics::GetPropertyByName(name);
  if (!VarIsNull(value)) return value;
  if (platform::iequals(name, kCountNames[0])) return static_cast<int64_t>(fDangerousCount);
  if (platform::iequals(name, kCountNames[1])) return static_cast<int64_t>(fUnnecessaryCount);
  if (platform::iequals(name, kCountNames[2])) return static_cast<int64_t>(fUserChoiceCount);
  return value;
}

void TStartupOptimizerToolDBStatistics::SetPropertyByName(const std::string& name,
                                                          const TtalvoVariant& value) {
  // The base is offered every name, including the three counts, which then go through their
  // setters so that a change calls SetRepack.
  TToolDBStatistics::SetPropertyByName(name, value);
  if (platform::iequals(name, kCountNames[0])) {
    SetDangerousCount(static_cast<int32_t>(VarToInt(value)));
  } else if (platform::iequals(name, kCountNames[1])) {
    SetUnnecessaryCount(static_cast<int32_t>(VarToInt(value)));
  } else if (platform::iequals(name, kCountNames[2])) {
    SetUserChoiceCount(static_cast<int32_t>(VarToInt(value)));
  }
}

void TStartupOptimizerToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatistics::SaveToXMLNode(root);
  // Under a root with another name only the base's elements are written; the comparison ignores
  // case.
  if (!platform::iequals(root.name(), "Statistics")) return;
  const int32_t counts[] = {fDangerousCount, fUnnecessaryCount, fUserChoiceCount};
  for (size_t i = 0; i < 3; ++i) {
    root.append_child(kCountNames[i])
        .append_child(pugi::node_pcdata)
        .set_value(std::to_string(counts[i]).c_str());
  }
}

void TStartupOptimizerToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatistics::LoadFromXMLNode(root);
  if (!platform::iequals(root.name(), "Statistics")) return;
  // Pointers to the fields let the loop assign directly, bypassing the setters, so loading a count
  // does not itself call SetRepack.
  int32_t* fields[] = {&fDangerousCount, &fUnnecessaryCount, &fUserChoiceCount};
  for (size_t i = 0; i < 3; ++i) {
    std::string text;
    // A missing or empty element leaves the count at its previous value rather than resetting it
    // to zero.
    if (ReadNodeText(root, kCountNames[i], text) && !text.empty()) {
      size_t used = 0;
      const int value = std::stoi(text, &used);
      // std::stoi stops at the first character that does not fit, so "12x" gives 12 with used at 2
      // while the size is 3, and is rejected here. Text without leading digits makes std::stoi
      // throw by itself, and a number too large for int raises std::out_of_range.
      if (used != text.size()) throw std::invalid_argument("\"" + text + "\" is not a number");
      *fields[i] = value;
    }
  }
}

}  // namespace nimbrel
