#include "tools/startup/talvoStartupItemsWinlogon.h"

#include <algorithm>

#include "helpers/talvoRegistryTools.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {

using A = TtalvoStartupItemAllowedAction;
using S = TtalvoStartupItemStatus;

namespace {}  // namespace

// ---- Winlogon -------------------------------------------------------------------------------

TtalvoStartupItemWinlogon::TtalvoStartupItemWinlogon() {
  FAllowedActions.Exclude({A::aaStart, A::aaStop, A::aaRestart});
}

TtalvoStartupItemWinlogonShell::TtalvoStartupItemWinlogonShell() = default;
TtalvoStartupItemWinlogonUIHost::TtalvoStartupItemWinlogonUIHost() = default;
TtalvoStartupItemWinlogonUserInit::TtalvoStartupItemWinlogonUserInit() {
  FAllowedActions.Include(A::aaStart);
}

std::string TtalvoStartupItemWinlogon::GetDescription() const {
  return FormatStartupText("Winlogon Entries: %s", GetWinlogonValueName());
}

void TtalvoStartupItemWinlogon::ScanWinlogon(const TtalvoStartupNewItemEvent& onNewItem,
                                             std::string_view remote) const {
  if (!onNewItem) return;
  bool findNext = true;
  const std::string key = GetInternalName();
  const std::string value = GetWinlogonValueName();
  auto make = [&](std::string data, bool disabled) {
    bool local = disabled || remote.empty();
    std::unique_ptr<TtalvoStartupItemBase> item = ClassType()->Create();
    auto& entry = dynamic_cast<TtalvoStartupItemWinlogon&>(*item);
    entry.SetValueName(value);
    if (!disabled) {
      std::erase(data, ',');
      entry.FileSummary().SetExpandEnv(local);
    }
    entry.FileSummary().SetFullCommandLine(data);
    entry.SetReference(key);
    entry.SetRemoteMachineName(disabled ? std::string_view() : remote);
    if (disabled) entry.Statuses().Include(S::isDisabled);
    entry.FinishScan(
        key + entry.RemoteMachineName() + entry.FileSummary().FullCommandLine() + value, local);
    if (!local)
      entry.AllowedActions().Exclude(
          {A::aaEnable, A::aaDisable, A::aaStart, A::aaStop, A::aaRestart, A::aaBlock});
    onNewItem(std::move(item), findNext);
  };
  if (CanConnectToMachine(remote)) {
    std::string data = StartupRegistryText(GetRootKey(), key, value);
    if (!data.empty()) make(data, false);
  }
  if (!findNext || !remote.empty()) return;
  std::string disabled = StartupRegistryText(HKEY_CURRENT_USER, GetDisabledKeyPath(), value);
  if (!disabled.empty()) make(disabled, true);
}

void TtalvoStartupItemWinlogon::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (node) SetXMLChildText(node, "RegValueName", GetWinlogonValueName());
}

bool TtalvoStartupItemWinlogon::NewEntry(std::string_view fullCommandLine, bool disabled) const {
  TtalvoRegistry reg(KEY_READ | KEY_WRITE, false);
  reg.SetRootKey(disabled ? HKEY_CURRENT_USER : GetRootKey());
  if (!reg.OpenKey(disabled ? GetDisabledKeyPath() : GetInternalName(), true)) return false;
  reg.WriteString(GetWinlogonValueName(), fullCommandLine);
  return true;
}

// ---- Multi-strings --------------------------------------------------------------------------

bool ReadMultiStringValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                          std::vector<std::string>& lines) {
  lines.clear();
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(root);
  if (!reg.OpenKeyReadOnly(keyPath)) return false;
  platform::RegValue v;
  if (platform::regQueryValue(reg.CurrentKey(), valueName, v) != platform::regerr::Success ||
      v.type != platform::regtype::MultiSz)
    return false;
  lines = platform::regValueStrings(v);
  return true;
}

bool WriteMultiStringValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                           const std::vector<std::string>& lines) {
  TtalvoRegistry reg(KEY_WRITE, false);
  reg.SetRootKey(root);
  if (!reg.OpenKey(keyPath, false)) return false;
  platform::RegValue v = platform::regStringsValue(lines);
  return platform::regSetValue(reg.CurrentKey(), valueName, v.type, v.data.data(),
                               static_cast<uint32_t>(v.data.size())) == platform::regerr::Success;
}

// ---- BootExecute ----------------------------------------------------------------------------

TtalvoStartupItemBootExecute::TtalvoStartupItemBootExecute() {
  FAllowedActions = {A::aaDelete, A::aaBlock};
}

std::string BootExecuteCommandLine(std::string_view trimmedLine) {
  size_t blank = trimmedLine.find(' ');
  if (blank == std::string_view::npos || trimmedLine.find(".exe") != std::string_view::npos)
    return std::string(trimmedLine);
  return "\"" + std::string(trimmedLine.substr(0, blank)) + "\"" +
         std::string(trimmedLine.substr(blank));
}

void TtalvoStartupItemBootExecute::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                        std::string_view remote) const {
  if (!onNewItem || !remote.empty()) return;
  bool findNext = true;
  const std::string key = GetInternalName();
  auto pass = [&](HKEY root, const std::string& path, bool disabled) {
    std::vector<std::string> lines;
    if (!ReadMultiStringValue(root, path, "BootExecute", lines)) return;
    for (const std::string& raw : lines) {
      if (!findNext) return;
      std::string line(platform::trimText(raw));
      if (line.empty()) continue;
      std::unique_ptr<TtalvoStartupItemBase> item = Class()->Create();
      auto& entry = dynamic_cast<TtalvoStartupItemBootExecute&>(*item);
      entry.SetValueName(line);
      entry.FileSummary().SetFullCommandLine(BootExecuteCommandLine(line));
      entry.SetReference(key);
      if (disabled) entry.Statuses().Include(S::isDisabled);
      entry.FinishScan(key + entry.FileSummary().FullCommandLine() + line, true);
      onNewItem(std::move(item), findNext);
    }
  };
  pass(HKEY_LOCAL_MACHINE, key, false);
  if (findNext) pass(HKEY_CURRENT_USER, GetDisabledKeyPath(), true);
}

void TtalvoStartupItemBootExecute::Delete() {
  if (!Allows(A::aaDelete)) Fail(startuptext::DeleteNotAllowed);
  StopQuietly();
  bool disabled = Has(S::isDisabled);
  HKEY root = disabled ? HKEY_CURRENT_USER : GetRootKey();
  // A disabled line lies in the disabled copy of the list (its reference names the live key).
  std::string key = disabled ? GetDisabledKeyPath() : FReference;
  std::vector<std::string> lines;
  if (!CanConnectToMachine(FRemoteMachineName) ||
      !ReadMultiStringValue(root, key, "BootExecute", lines))
    Fail(startuptext::OperationFailed);
  std::string wanted(platform::trimText(FValueName));
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return platform::trimText(l) == wanted; });
  if (it == lines.end()) Fail(startuptext::OperationFailed);
  lines.erase(it);
  if (!WriteMultiStringValue(root, key, "BootExecute", lines)) Fail(startuptext::OperationFailed);
}

void TtalvoStartupItemBootExecute::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (node) SetXMLChildText(node, "RegValueName", FValueName);
}

bool TtalvoStartupItemBootExecute::NewEntry(std::string_view fullCommandLine, bool disabled) const {
  HKEY root = disabled ? HKEY_CURRENT_USER : GetRootKey();
  std::string key = disabled ? GetDisabledKeyPath() : GetInternalName();
  std::vector<std::string> lines;
  if (!ReadMultiStringValue(root, key, "BootExecute", lines)) return false;
  lines.emplace_back(fullCommandLine);
  return WriteMultiStringValue(root, key, "BootExecute", lines);
}

}  // namespace nimbrel
