// The registry cleaner's settings: the option sets, the tool's own values, the user exclusions
// and the built-in white list.
#include <charconv>

#include <pugixml.hpp>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "resources/tools_registry.h"
#include "tools/registry/talvoRegistryTool.h"

namespace nimbrel {

namespace {

// A Boolean value of the open key: its value when it exists and reads, else fallback.
bool ReadBoolOr(TRegistry& reg, std::string_view name, bool fallback) {
  if (!reg.ValueExists(name)) return fallback;
  try {
    return reg.ReadBool(name);
  } catch (const ERegistryException&) {
    return fallback;  // a value of another type keeps what the setting was
  }
}

int32_t ReadIntegerOr(TRegistry& reg, std::string_view name, int32_t fallback) {
  if (!reg.ValueExists(name)) return fallback;
  try {
    return reg.ReadInteger(name);
  } catch (const ERegistryException&) {
    return fallback;
  }
}

std::string ExclusionsKey() { return std::string(kRegistryCleanerToolKey) + "\\Exclusions"; }

// The HKEY_CLASSES_ROOT form of a path below a classes root; empty for other paths.
std::string ClassesRootForm(std::string_view path) {
  for (std::string_view prefix :
       {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\", "HKEY_CURRENT_USER\\Software\\Classes\\"}) {
    if (path.size() > prefix.size() && platform::istartsWith(path, prefix))
      return "HKEY_CLASSES_ROOT\\" + std::string(path.substr(prefix.size()));
  }
  return {};
}

// The key path of a white-list item: its character-data section, or its text without the
// whitespace around it.
std::string KeyNameText(pugi::xml_node keyName) {
  for (pugi::xml_node child : keyName.children())
    if (child.type() == pugi::node_cdata) return child.value();
  std::string_view text = keyName.text().get();
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

void AddGlobalExclusion(std::string_view keyName, bool recursive, std::string_view valName,
                        bool partialMatch) {
  GlobalExclusions().AddExclusion(keyName, recursive, valName, partialMatch);
  const std::string classes = ClassesRootForm(keyName);
  if (!classes.empty()) GlobalExclusions().AddExclusion(classes, recursive, valName, partialMatch);
}

// ---- Option sets -------------------------------------------------------------------------------

TtalvoRegistryCleanerOptions::TtalvoRegistryCleanerOptions(std::string optionsKey)
    : FOptionsKey(std::move(optionsKey)) {}

void TtalvoRegistryCleanerOptions::Clear() {
  Version = 0;
  AutomaticallyRepair = true;
  SearchForRepairOptions = true;
  SaveUndoInformation = true;
}

void TtalvoRegistryCleanerOptions::Load(TtalvoRegistryCleanerTests* tests, bool /*isDisplayCall*/) {
  Clear();
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(FOptionsKey, true)) {
    AutomaticallyRepair = ReadBoolOr(reg, "Automatically Repair", false);
    SearchForRepairOptions = ReadBoolOr(reg, "Search for Repair Options", false);
    SaveUndoInformation = ReadBoolOr(reg, "Save Undo information", true);
    Version = ReadIntegerOr(reg, "Version", Version);
    reg.CloseKey();
  }
  if (tests == nullptr) return;
  for (int32_t i = 0; i < tests->Count(); ++i) {
    TtalvoRegistryCleanerTestItem* entry = tests->Items(i);
    entry->SetChecked(true);
    if (reg.OpenKey(FOptionsKey + "\\Test\\" + entry->TestName(), false)) {
      entry->SetChecked(ReadBoolOr(reg, "Checked", false));
      reg.CloseKey();
    }
  }
}

void TtalvoRegistryCleanerOptions::Save(TtalvoRegistryCleanerTests* tests) {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(FOptionsKey, true)) {
    reg.WriteBool("Automatically Repair", AutomaticallyRepair);
    reg.WriteBool("Search for Repair Options", SearchForRepairOptions);
    reg.WriteBool("Save Undo information", SaveUndoInformation);
    reg.WriteInteger("Version", Version);
    reg.CloseKey();
  }
  if (tests == nullptr) return;
  reg.DeleteKey(FOptionsKey + "\\Test");
  for (int32_t i = 0; i < tests->Count(); ++i) {
    TtalvoRegistryCleanerTestItem* entry = tests->Items(i);
    if (reg.OpenKey(FOptionsKey + "\\Test\\" + entry->TestName(), true)) {
      reg.WriteBool("Checked", entry->GetChecked());
      reg.CloseKey();
    }
  }
}

void TtalvoRegistryCleanerOptions::Refresh() {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(FOptionsKey, true)) {
    SaveUndoInformation = ReadBoolOr(reg, "Save Undo information", SaveUndoInformation);
    reg.CloseKey();
  }
}

// ---- The white list ----------------------------------------------------------------------------

void LoadRegistryWhiteListFrom(std::string_view xml) {
  GlobalExclusions().Clear();
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return;
  pugi::xml_node whiteList = doc.document_element().child("white_list");
  for (pugi::xml_node group : whiteList.children()) {
    if (group.type() != pugi::node_element) continue;
    for (pugi::xml_node item : group.children()) {
      if (item.type() != pugi::node_element) continue;
      const std::string_view rootText = item.child("hkey_root").text().get();
      uint32_t root = 0;
      auto [end, ec] = std::from_chars(rootText.data(), rootText.data() + rootText.size(), root);
      if (ec != std::errc() || end != rootText.data() + rootText.size()) continue;
      const std::string rootName = platform::rootKeyName(root);
      if (rootName.empty()) continue;
      pugi::xml_node keyName = item.child("key_name");
      pugi::xml_attribute recursive = keyName.attribute("recursive");
      // A Boolean: "1" or "0", or its name in any case.
      const std::string_view flag = recursive.value();
      const bool on = flag == "1" || platform::iequals(flag, "true");
      if (!recursive || (!on && flag != "0" && !platform::iequals(flag, "false"))) continue;
      const std::string path = rootName + "\\" + KeyNameText(keyName);
      const std::string value = item.child("value_name").text().get();
      AddGlobalExclusion(platform::toUpper(path), on, value, false);
    }
  }
}

void LoadRegistryWhiteList() {
  GlobalExclusions().Clear();
  const auto bytes = resources::tools_registry().find("RCDATA", "RGWLIST");
  if (!bytes) return;
  LoadRegistryWhiteListFrom(*bytes);
}

// ---- The tool's settings -----------------------------------------------------------------------

void TtalvoRegistryCleanerTool::LoadSettings() {
  LoadRegistryWhiteList();
  TtalvoRegistry reg(IsWindows64Bit());
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(kRegistryCleanerToolKey, true)) {
    ExcludeOnRepairFail = ReadBoolOr(reg, "ExcludeOnRepairFail", ExcludeOnRepairFail);
    SetIsInExpertMode(ReadBoolOr(reg, "ExpertMode", FIsInExpertMode));
    reg.CloseKey();
  }
  std::vector<std::string> names;
  if (reg.OpenKey(ExclusionsKey(), true)) {
    reg.GetKeyNames(names);
    reg.CloseKey();
  }
  for (const std::string& name : names) {
    const std::string path = ExclusionsKey() + "\\" + name;
    if (!RegistryKeyExists(HKEY_CURRENT_USER, path, false)) continue;
    std::string keyName, valueName;
    ReadRegistryString(path, "Key Name", HKEY_CURRENT_USER, keyName, false, "");
    ReadRegistryString(path, "Value Name", HKEY_CURRENT_USER, valueName, false, "");
    const bool recursive = ReadRegistryBool(path, "Recursive", HKEY_CURRENT_USER, false, false);
    const bool partial =
        ReadRegistryBool(path, "Partial Matching", HKEY_CURRENT_USER, false, false);
    if (keyName.empty() && valueName.empty()) {
      LogLine("The registry cleaner's exclusion " + name + " names no key and no value; skipped");
      continue;
    }
    TExclusionItem* row = FExclusions->Add();
    row->KeyName = keyName;
    row->Recursive = recursive;
    row->ValueName = valueName;
    row->PartialMatching = partial;
    AddGlobalExclusion(keyName, recursive, valueName, partial);
  }
}

void TtalvoRegistryCleanerTool::RefreshSettings() {
  FExclusions->Clear();
  LoadSettings();
}

void TtalvoRegistryCleanerTool::SaveSettings() {
  if (!AllowSaveOptions) return;
  TtalvoRegistry reg(IsWindows64Bit());
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(kRegistryCleanerToolKey, true)) {
    reg.WriteBool("ExcludeOnRepairFail", ExcludeOnRepairFail);
    reg.WriteBool("ExpertMode", FIsInExpertMode);
    reg.CloseKey();
  }
  reg.DeleteKey(ExclusionsKey());
  if (!reg.OpenKey(ExclusionsKey(), true)) return;
  reg.CloseKey();
  for (int32_t i = 0; i < FExclusions->Count(); ++i) {
    TExclusionItem* row = FExclusions->Items(i);
    if (!row->GetVisible()) continue;
    if (!reg.OpenKey(ExclusionsKey() + "\\Exclusion" + std::to_string(i + 1), true)) continue;
    reg.WriteString("Key Name", row->KeyName);
    reg.WriteBool("Recursive", row->Recursive);
    reg.WriteString("Value Name", row->ValueName);
    reg.WriteBool("Partial Matching", row->PartialMatching);
    reg.CloseKey();
  }
}

}  // namespace nimbrel
