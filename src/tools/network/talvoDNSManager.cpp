/*
 * Reads and changes the DNS settings in the registry and starts system tools for the steps the
 * registry alone can't do. Refresh fills the cached server, automatic flag and connection names,
 * and the constructor calls it first because the original server it stores comes from those
 * fields. A switch runs through WriteNameServer, then SetConnectionEnabled for each cached name,
 * then Refresh again. An empty server text stands for automatic throughout, so going back to an
 * automatic original is the same write with empty text. The methods that start tools log a failure
 * and return false.
 */
#include "tools/network/talvoDNSManager.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoDigiSign.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/network/talvoWaveliftCollections.h"

namespace nimbrel {

namespace {

constexpr std::string_view kConnectionsKey =
    "\\SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
constexpr std::string_view kRestoreTaskName = "talvo DNS Fix";
constexpr std::string_view kRestoreHelper = "brisquel.exe";
constexpr int kSwitchWaitMs = 4000;
constexpr int kEnableWaitMs = 2000;
constexpr int32_t kCommandTimeoutSeconds = 10;

// Shared by every manager in the process; atomic, so it can be changed while another thread is in
// a wait.
std::atomic<bool> waitsEnabled{true};

//! Waits, then lets the main thread's pending messages run.
void WaitAndPump(int milliseconds) {
  // Only the sleep depends on the flag; messages are pumped even with the waits off, so handlers
  // can still run in the middle of a switch.
  if (waitsEnabled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  PumpWindowMessages();
}

//! The service name at the end of an adapter interface key.
std::string ServiceOf(const std::string& interfaceKey) {
  // For a key ending in "\Interfaces\{GUID}" this gives "{GUID}", the part Refresh needs to find
  // the same adapter under kConnectionsKey. A text without a backslash comes back whole.
  const size_t slash = interfaceKey.rfind('\\');
  return slash == std::string::npos ? interfaceKey : interfaceKey.substr(slash + 1);
}

}  // namespace

bool IsAcceptableConnectionName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Compared as unsigned so that bytes of non-ASCII names pass: 0xC3 is 195 here, but as a
    // signed char it would be -61, fall below 0x20 and get the name refused.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

void TDNSManager::SetWaitsEnabled(bool enabled) { waitsEnabled.store(enabled); }

TDNSManager::TDNSManager() {
  fOperationDelay = kEnableWaitMs;
  Refresh();
  // Written only while the value is absent; otherwise a later start, after a switch, would store
  // the optimizer's own server as the original.
  if (!RegistryValueExists(HKEY_CURRENT_USER, kWaveliftOriginalKey, kOriginalDNSToSwitch, false)) {
    WriteRegistryString(kWaveliftOriginalKey, kOriginalDNSToSwitch,
                        fDNSObtainAutomatic ? std::string() : fPrimaryDNSServer, false,
                        HKEY_CURRENT_USER);
  }
  fOriginalDNSServer = OriginalDNSServer();
}

void TDNSManager::Refresh() {
  fPrimaryDNSServer = GetCurrentDNSServer();
  fDNSObtainAutomatic = isCurrentDNSAutomatic();
  fConn_names.clear();
  TtalvoRegistry reg(KEY_READ, IsWindows64Bit());
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  for (const std::string& key : AdapterInterfaceKeys()) {
    // Adapters without a Connection key, or whose Name is no string, are left out of fConn_names
    // and so are never restarted by a switch.
    if (!reg.OpenKeyReadOnly(std::string(kConnectionsKey) + ServiceOf(key) + "\\Connection"))
      continue;
    const TRegDataTypeEx type = reg.GetDataTypeEx("Name");
    if (type != TRegDataTypeEx::erdString && type != TRegDataTypeEx::erdExpandString) continue;
    fConn_names.push_back(reg.ReadString("Name"));
  }
}

std::string TDNSManager::PrimaryDNSServer() {
  fPrimaryDNSServer = GetCurrentDNSServer();
  return fPrimaryDNSServer;
}

std::string TDNSManager::OriginalDNSServer() {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(kWaveliftOriginalKey, true)) return {};
  // A missing value or one of another type reads as empty, which callers take as an automatic
  // original.
  if (reg.GetDataTypeEx(kOriginalDNSToSwitch) != TRegDataTypeEx::erdString) return {};
  return reg.ReadString(kOriginalDNSToSwitch);
}

bool TDNSManager::isCurrentDNSAutomatic() {
  const auto adapter = PrimaryDNSAdapterName();
  // Without a primary adapter there is no fixed server to find, so the answer is automatic.
  if (!adapter) return true;
  std::string nameServer;
  ReadRegistryString(AdapterInterfaceKey(*adapter), "NameServer", HKEY_LOCAL_MACHINE, nameServer,
                     IsWindows64Bit(), "");
  return nameServer.empty();
}

bool TDNSManager::isDNSNotOriginal() {
  if (isOriginalDNSAutomatic() && isCurrentDNSAutomatic()) return false;
  return OriginalDNSServer() != GetCurrentDNSServer();
}

std::string TDNSManager::ShortcutLocation() {
  fWinDir = GetWindowsFolder();
  if (!fWinDir.empty() && fWinDir.back() != '\\') fWinDir += '\\';
  return fWinDir + "brisquel.lnk";
}

void TDNSManager::WriteNameServer(const std::string& server) {
  TtalvoRegistry reg(IsWindows64Bit());
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  for (const std::string& key : AdapterInterfaceKeys()) {
    // Opened without creating, so no new interface keys appear; a key that can't be opened is
    // passed over without a log line.
    if (reg.OpenKey(key, false)) reg.WriteString("NameServer", server);
  }
}

bool TDNSManager::SetConnectionEnabled(const std::string& connectionName, bool enabled) {
  if (!IsAcceptableConnectionName(connectionName)) {
    LogLine("Wavelift: the connection name \"" + connectionName + "\" is not passed to netsh");
    return false;
  }
  try {
    std::vector<std::string> output;
    uint32_t exitCode = 0;
    // A failed command arrives as an exception; turning it into false here lets SwitchDNSServer
    // carry on with the remaining connections.
    RunCommandChecked({GetNetshExePath(), "interface", "set", "interface", connectionName,
                       enabled ? "ENABLED" : "DISABLED"},
                      kCommandTimeoutSeconds, output, exitCode);
    return true;
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: error: ") + e.what());
    return false;
  }
}

bool TDNSManager::SwitchDNSServer(const std::string& newDNSServer) {
  if (!IsDNSServerText(newDNSServer)) {
    LogLine("Wavelift: \"" + newDNSServer + "\" is no DNS server address; nothing was switched");
    return false;
  }
  // The registry is written before any connection goes down, so each one comes back up with the
  // new server in place.
  WriteNameServer(newDNSServer);
  bool restarted = true;
  // Loops over a copy, because messages pumped during the waits could lead to a Refresh that
  // clears fConn_names.
  for (const std::string& name : std::vector<std::string>(fConn_names)) {
    // The call stands left of && so that an earlier failure never skips it; otherwise a failed
    // disable would keep the enable below from running. With two connections the waits add up to 2
    // x 2 x 4000 + 4000 = 20000 ms.
    restarted = SetConnectionEnabled(name, false) && restarted;
    WaitAndPump(kSwitchWaitMs);
    restarted = SetConnectionEnabled(name, true) && restarted;
    WaitAndPump(kSwitchWaitMs);
  }
  WaitAndPump(kSwitchWaitMs);
  Refresh();
  return restarted;
}

// Uses the original cached at construction, not a fresh registry read. Connections aren't
// restarted and the cached fields aren't refreshed.
void TDNSManager::RestoreOriginalDNS() { WriteNameServer(fOriginalDNSServer); }

bool TDNSManager::RestoreOriginalDNSAndReload() { return SwitchDNSServer(fOriginalDNSServer); }

void TDNSManager::EnableCurrentConnection() {
  for (const std::string& name : std::vector<std::string>(fConn_names)) {
    SetConnectionEnabled(name, true);
    WaitAndPump(kEnableWaitMs);
  }
}

bool TDNSManager::RunIpconfig(const char* parameters) {
  uint32_t error = 0;
  // Success means only that cmd was started; the outcome of ipconfig itself is not known here.
  if (!platform::shellExecute("open", "cmd", std::string("/c ipconfig ") + parameters, "",
                              platform::showmode::Hide, &error)) {
    LogLine("Wavelift: error: ipconfig " + std::string(parameters) + " did not start (error " +
            std::to_string(error) + ")");
    return false;
  }
  return true;
}

bool TDNSManager::FlushDNSCache() { return RunIpconfig("/flushdns"); }

bool TDNSManager::ReleaseIPLease() { return RunIpconfig("/release"); }

bool TDNSManager::RenewIPLease() { return RunIpconfig("/renew"); }

bool TDNSManager::CreateDNSRestoreScheduledTask() {
  const std::string target = ExeFolder() + std::string(kRestoreHelper);
  // The task runs elevated at every logon: only the maker's own, signed helper is given to it.
  if (!platform::fileExists(target) || !IsFileSignedByMaker(target)) {
    LogLine("Wavelift: " + target + " is missing or not signed by the maker; no restore task");
    return false;
  }
  const std::string link = ShortcutLocation();
  // The shortcut is made before the task because the task's command is the shortcut's path. It
  // stays in place when making the task fails.
  if (!TtalvoFileToolShortcutHelpers::CreateShortcut(link, target, "", "", "", 0)) {
    LogLine("Wavelift: the shortcut " + link + " could not be written");
    return false;
  }
  try {
    std::vector<std::string> output;
    uint32_t exitCode = 0;
    RunCommandChecked(
        {GetSystemFolder() + "schtasks.exe", "/create", "/tn", std::string(kRestoreTaskName), "/tr",
         platform::quoteArgument(link), "/sc", "onlogon", "/rl", "HIGHEST"},
        kCommandTimeoutSeconds, output, exitCode);
    return true;
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: the restore task could not be made: ") + e.what());
    return false;
  }
}

}  // namespace nimbrel
