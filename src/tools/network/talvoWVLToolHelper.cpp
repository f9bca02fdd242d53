#include "tools/network/talvoWVLToolHelper.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/commands/netsh_command.h"
#include "platform/machine.h"
#include "platform/network/icmp_echo.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {

using G = TGlobalNetPropertiesValues;

namespace {

constexpr std::string_view kNetworkCardsKey =
    "\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
constexpr std::string_view kInterfacesKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr std::string_view kMsmqParametersKey = "\\SOFTWARE\\Microsoft\\MSMQ\\Parameters";
constexpr uint32_t kStillActive = 259;
constexpr int32_t kQueryTimeoutSeconds = 5;
constexpr int32_t kSetTimeoutSeconds = 10;

//! The REG_DWORD value of an open key; nullopt when it is missing or of another type.
std::optional<int32_t> DwordValue(TtalvoRegistry& reg, std::string_view name) {
  if (reg.GetDataTypeEx(name) != TRegDataTypeEx::erdInteger) return std::nullopt;
  return reg.ReadInteger(name);
}

//! The text after the first ":" as a decimal number; fallback when it is none, nullopt when the
//! line has no ":".
std::optional<int32_t> NumberAfterColon(const std::string& line, int32_t fallback) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view text = platform::trimText(std::string_view(line).substr(colon + 1));
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value;
}

bool Contains(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

//! Sets field by the tests of a state row, in order; the last one that matches wins.
void ApplyStateTests(const std::string& line, G& field,
                     std::initializer_list<std::pair<const char*, G>> tests) {
  for (const auto& [text, value] : tests) {
    if (Contains(line, text)) field = value;
  }
}

}  // namespace

bool IsWow64() { return IsWindows64Bit(); }

std::string GetNetshExePath() {
  return GetWindowsFolder() + (IsWow64() ? "SysNative\\netsh.exe" : "System32\\netsh.exe");
}

std::vector<std::string> SplitTextLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

bool ExecuteAndCapture(std::string_view commandLine, std::vector<std::string>& output,
                       std::string_view workingFolder, int32_t timeoutSeconds, uint32_t& exitCode) {
  output.clear();
  platform::ProcessOptions options;
  options.showMode = platform::showmode::Hide;
  options.workingFolder = std::string(workingFolder);
  options.captureOutput = true;
  auto process = platform::Process::start({}, commandLine, options);
  if (!process) return false;
  auto code = process->waitFor(std::chrono::seconds(std::max(timeoutSeconds, 0)));
  if (!code) {
    process->terminate(kStillActive);
    process->wait();
  }
  exitCode = code.value_or(kStillActive);
  const std::string text = process->output();
  if (text.size() >= kCaptureBufferSize) {
    throw std::runtime_error("DSiExecuteAndCapture: Buffer full!");
  }
  output = SplitTextLines(text);
  return true;
}

void RunCommandChecked(const std::vector<std::string>& argv, int32_t timeoutSeconds,
                       std::vector<std::string>& output, uint32_t& exitCode) {
  const std::string command = platform::joinCommandLine(argv);
  if (!ExecuteAndCapture(command, output, {}, timeoutSeconds, exitCode)) {
    throw std::runtime_error(command + " could not be started");
  }
  if (exitCode == kStillActive) {
    throw std::runtime_error(command + " did not end within " + std::to_string(timeoutSeconds) +
                             " seconds");
  }
  if (exitCode != 0) {
    std::string text;
    for (const std::string& line : output) {
      if (!platform::trimText(line).empty()) text += (text.empty() ? "" : " ") + line;
    }
    throw std::runtime_error(command + " failed with exit code " + std::to_string(exitCode) +
                             (text.empty() ? "" : ": " + text));
  }
}

bool WriteBinaryValue(HKEY root, std::string_view keyPath, const void* data, size_t size,
                      std::string_view valueName) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, IsWindows64Bit());
  reg.SetRootKey(root);
  if (!reg.OpenKey(keyPath, false)) return false;
  if (!reg.WriteBinaryData(valueName, data, static_cast<int32_t>(size))) {
    throw std::runtime_error("The value " + std::string(valueName) + " of " + std::string(keyPath) +
                             " could not be written");
  }
  return true;
}

// ---- The adapters -----------------------------------------------------------------------------

std::vector<std::string> AdapterInterfaceKeys() {
  std::vector<std::string> keys;
  TtalvoRegistry reg(KEY_READ, IsWindows64Bit());
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(kNetworkCardsKey)) return keys;
  std::vector<std::string> cards;
  reg.GetKeyNames(cards);
  for (const std::string& card : cards) {
    if (!reg.OpenKeyReadOnly(std::string(kNetworkCardsKey) + card)) continue;
    const TRegDataTypeEx type = reg.GetDataTypeEx("ServiceName");
    if (type != TRegDataTypeEx::erdString && type != TRegDataTypeEx::erdExpandString) continue;
    const std::string service = reg.ReadString("ServiceName");
    if (!service.empty()) keys.push_back(std::string(kInterfacesKey) + service);
  }
  return keys;
}

std::optional<int32_t> SmallestAdapterValue(std::string_view valueName) {
  std::optional<int32_t> smallest;
  TtalvoRegistry reg(KEY_READ, IsWindows64Bit());
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  for (const std::string& key : AdapterInterfaceKeys()) {
    if (!reg.OpenKeyReadOnly(key)) continue;
    auto value = DwordValue(reg, valueName);
    if (value && (!smallest || *value < *smallest)) smallest = value;
  }
  return smallest;
}

void WriteAdapterValue(std::string_view valueName, int32_t value) {
  const uint32_t dword = static_cast<uint32_t>(value);
  const std::string data(reinterpret_cast<const char*>(&dword), sizeof dword);
  for (const std::string& key : AdapterInterfaceKeys()) {
    if (!RegistryKeyExists(HKEY_LOCAL_MACHINE, key, IsWindows64Bit())) continue;
    if (!ProgramSettings().ChangeTool().ChangeRegistryValueData(
            HKEY_LOCAL_MACHINE, key, valueName, platform::regtype::Dword, data, IsWindows64Bit())) {
      throw std::runtime_error("The value " + std::string(valueName) + " of " + key +
                               " could not be written");
    }
  }
}

// ---- The MTU probe's and the DNS benchmark's settings -------------------------------------------

namespace {

struct NetworkSettingsStore {
  std::mutex mutex;
  TWaveliftNetworkSettings settings;
};

NetworkSettingsStore& networkSettings() {
  static NetworkSettingsStore store;
  return store;
}

}  // namespace

TWaveliftNetworkSettings WaveliftNetworkSettings() {
  auto& store = networkSettings();
  std::lock_guard lock(store.mutex);
  return store.settings;
}

void SetWaveliftNetworkSettings(TWaveliftNetworkSettings settings) {
  auto& store = networkSettings();
  std::lock_guard lock(store.mutex);
  store.settings = std::move(settings);
}

// ---- The DNS server in use ------------------------------------------------------------------

namespace {

//! The adapter's first DNS server that is a dotted IPv4 address, in network byte order.
std::optional<uint32_t> FirstIPv4DNSServer(const platform::NetworkAdapter& adapter) {
  for (const std::string& server : adapter.dnsServers) {
    if (auto address = platform::network::parseDottedIPv4(platform::trimText(server)))
      return address;
  }
  return std::nullopt;
}

//! The primary adapter (see PrimaryDNSAdapterName) of the current machine.
std::optional<platform::NetworkAdapter> PrimaryDNSAdapter() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& state) -> std::optional<platform::NetworkAdapter> {
        const platform::NetworkAdapter* firstUp = nullptr;
        for (const platform::NetworkAdapter& adapter : state.adapters) {
          if (!adapter.up) continue;
          if (FirstIPv4DNSServer(adapter)) return adapter;
          if (firstUp == nullptr) firstUp = &adapter;
        }
        if (firstUp == nullptr) return std::nullopt;
        return *firstUp;
      });
}

}  // namespace

std::optional<std::string> PrimaryDNSAdapterName() {
  auto adapter = PrimaryDNSAdapter();
  if (!adapter) return std::nullopt;
  return adapter->name;
}

std::string GetCurrentDNSServer() {
  auto adapter = PrimaryDNSAdapter();
  if (!adapter) return {};
  auto server = FirstIPv4DNSServer(*adapter);
  return server ? platform::network::dottedIPv4(*server) : std::string();
}

std::string AdapterInterfaceKey(std::string_view adapterName) {
  return std::string(kInterfacesKey) + std::string(adapterName);
}

bool IsDNSServerText(std::string_view text) {
  return text.empty() || platform::network::parseDottedIPv4(text).has_value();
}

// ---- The query ----------------------------------------------------------------------------------

void ParseTCPGlobalParameters(const std::vector<std::string>& lines, bool windows8OrLater,
                              TTCPGlobalParameterFields& fields) {
  size_t sep = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (Contains(line, "---------")) sep = k;
    const size_t r = k - sep;
    switch (r) {
      case 1:
        ApplyStateTests(line, fields.fRCV_SIDE_SCALING_STATE,
                        {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}});
        break;
      case 2:
        ApplyStateTests(line, fields.fCHIMMEY_OFFLOAD_STATE,
                        {{"enabled", G::gnpEnabled},
                         {"disabled", G::gnpDisabled},
                         {"automatic", G::gnpAutomatic},
                         {"default", G::gnpDefault}});
        break;
      case 3:
        ApplyStateTests(line, fields.fNET_DMA_STATE,
                        {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}});
        break;
      case 4:
        ApplyStateTests(line, fields.fDIRECT_DCA,
                        {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}});
        break;
      case 5:
        ApplyStateTests(line, fields.fRCV_WIN_AUTO_TUN,
                        {{"enabled", G::gnpEnabled},
                         {"disabled", G::gnpDisabled},
                         {"normal", G::gnpNormal},
                         {"restricted", G::gnpRestricted},
                         {"highlyrestricted", G::gnpHighlyrestricted},
                         {"experimental", G::gnpExperimental}});
        break;
      case 6:
        ApplyStateTests(line, fields.fADD_ON_CONGESTION_PRV,
                        {{"default", G::gnpDefault}, {"none", G::gnpNone}, {"ctcp", G::gnpCtcp}});
        break;
      case 7:
        ApplyStateTests(line, fields.fECN_CAPABILITY,
                        {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}});
        break;
      case 8:
        ApplyStateTests(line, fields.fRFC_1323_TIMESTAMPS,
                        {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}});
        break;
      case 9:
        if (!windows8OrLater) break;
        if (auto n = NumberAfterColon(line, 3000)) fields.fINITIAL_RTO = *n;
        break;
      case 10:
        if (!windows8OrLater) break;
        ApplyStateTests(
            line, fields.fRCV_SEGMENT_COAL_STATE,
            {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}, {"default", G::gnpDefault}});
        break;
      case 11:
        if (!windows8OrLater) break;
        ApplyStateTests(line, fields.fNON_SACK_RTT_RESILIENCY,
                        {{"enabled", G::gnpEnabled}, {"disabled", G::gnpDisabled}});
        break;
      case 12:
        if (!windows8OrLater) break;
        if (auto n = NumberAfterColon(line, 2)) fields.fMAX_SYN_RETRANSMISSIONS = *n;
        break;
      default:
        break;
    }
  }
}

// ---- The manager --------------------------------------------------------------------------------

TTCPManager::TTCPManager() : fNetsh(GetNetshExePath()) {}

bool TTCPManager::Windows8OrLater() const { return GetOSVersion() >= TOSVersion::osWin8; }

void TTCPManager::GetTCPGlobalParameters() {
  output.clear();
  for (G* state : {&f.fRCV_SIDE_SCALING_STATE, &f.fCHIMMEY_OFFLOAD_STATE, &f.fNET_DMA_STATE,
                   &f.fDIRECT_DCA, &f.fRCV_WIN_AUTO_TUN, &f.fADD_ON_CONGESTION_PRV,
                   &f.fECN_CAPABILITY, &f.fRFC_1323_TIMESTAMPS, &f.fNON_SACK_RTT_RESILIENCY}) {
    *state = G::gnpDefault;
  }
  try {
    const std::string command = platform::joinCommandLine({fNetsh, "int", "tcp", "show", "global"});
    if (!ExecuteAndCapture(command, output, {}, kQueryTimeoutSeconds, exitCode)) {
      throw std::runtime_error("error: " + command + " could not be started");
    }
    ParseTCPGlobalParameters(output, Windows8OrLater(), f);
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: the global TCP parameters could not be read: ") + e.what());
  }
}

void TTCPManager::RunSetCommand(std::string_view key, std::string_view value) {
  RunCommandChecked(
      {fNetsh, "int", "tcp", "set", "global", std::string(key) + "=" + std::string(value)},
      kSetTimeoutSeconds, output, exitCode);
}

void TTCPManager::SetGlobal(std::string_view key, G value,
                            std::initializer_list<std::pair<G, const char*>> choices) {
  output.clear();
  for (const auto& [choice, text] : choices) {
    if (choice == value) {
      RunSetCommand(key, text);
      return;
    }
  }
}

G TTCPManager::GetTCP_RCV_SIDE_SCALING_STATE() {
  GetTCPGlobalParameters();
  return f.fRCV_SIDE_SCALING_STATE;
}

void TTCPManager::SetTCP_RCV_SIDE_SCALING_STATE(G value) {
  SetGlobal("rss", value,
            {{G::gnpDefault, "default"}, {G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
}

G TTCPManager::GetTCP_CHIMMEY_OFFLOAD_STATE() {
  GetTCPGlobalParameters();
  return f.fCHIMMEY_OFFLOAD_STATE;
}

void TTCPManager::SetTCP_CHIMMEY_OFFLOAD_STATE(G value) {
  SetGlobal("chimney", value,
            {{G::gnpDefault, "default"},
             {G::gnpEnabled, "enabled"},
             {G::gnpDisabled, "disabled"},
             {G::gnpAutomatic, "automatic"}});
}

G TTCPManager::GetTCP_NET_DMA_STATE() {
  GetTCPGlobalParameters();
  return f.fNET_DMA_STATE;
}

void TTCPManager::SetTCP_NET_DMA_STATE(G value) {
  SetGlobal("netdma", value, {{G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
}

G TTCPManager::GetTCP_DIRECT_DCA() {
  GetTCPGlobalParameters();
  return f.fDIRECT_DCA;
}

void TTCPManager::SetTCP_DIRECT_DCA(G value) {
  SetGlobal("dca", value, {{G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
}

G TTCPManager::GetTCP_RCV_WIN_AUTO_TUN() {
  GetTCPGlobalParameters();
  return f.fRCV_WIN_AUTO_TUN;
}

void TTCPManager::SetTCP_RCV_WIN_AUTO_TUN(G value) {
  SetGlobal("autotuninglevel", value,
            {{G::gnpDisabled, "disabled"},
             {G::gnpNormal, "normal"},
             {G::gnpHighlyrestricted, "highlyrestricted"},
             {G::gnpRestricted, "restricted"},
             {G::gnpExperimental, "experimental"}});
}

G TTCPManager::GetTCP_ADD_ON_CONGESTION_PRV() {
  GetTCPGlobalParameters();
  return f.fADD_ON_CONGESTION_PRV;
}

void TTCPManager::SetTCP_ADD_ON_CONGESTION_PRV(G value) {
  if (!Windows8OrLater()) {
    SetGlobal("congestionprovider", value,
              {{G::gnpDefault, "default"}, {G::gnpNone, "none"}, {G::gnpCtcp, "ctcp"}});
    return;
  }
  using platform::commands::kNsiCtcpTemplate0200;
  using platform::commands::kNsiCtcpTemplate1700;
  const std::string key = "\\" + std::string(platform::commands::kNsiTcpTemplatesKey);
  if (value == G::gnpCtcp) {
    // Only where the Nsi key already exists.
    if (WriteBinaryValue(HKEY_LOCAL_MACHINE, key, kNsiCtcpTemplate0200.data(),
                         kNsiCtcpTemplate0200.size(), "0200")) {
      WriteBinaryValue(HKEY_LOCAL_MACHINE, key, kNsiCtcpTemplate1700.data(),
                       kNsiCtcpTemplate1700.size(), "1700");
    }
  } else {
    DeleteRegistryValue(HKEY_LOCAL_MACHINE, key, "0200", IsWindows64Bit());
    DeleteRegistryValue(HKEY_LOCAL_MACHINE, key, "1700", IsWindows64Bit());
  }
}

G TTCPManager::GetTCP_ECN_CAPABILITY() {
  GetTCPGlobalParameters();
  return f.fECN_CAPABILITY;
}

void TTCPManager::SetTCP_ECN_CAPABILITY(G value) {
  SetGlobal("ecncapability", value,
            {{G::gnpDefault, "default"}, {G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
}

G TTCPManager::GetTCP_RFC_1323_TIMESTAMPS() {
  GetTCPGlobalParameters();
  return f.fRFC_1323_TIMESTAMPS;
}

void TTCPManager::SetTCP_RFC_1323_TIMESTAMPS(G value) {
  SetGlobal("timestamps", value,
            {{G::gnpDefault, "default"}, {G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
}

int32_t TTCPManager::GetTCP_MaxSYNRetransmissions() {
  if (Windows8OrLater()) {
    GetTCPGlobalParameters();
    return f.fMAX_SYN_RETRANSMISSIONS;
  }
  return ReadRegistryInteger(kTcpipParametersKey, "TCPMaxDataRetransmissions", HKEY_LOCAL_MACHINE,
                             false, 0);
}

void TTCPManager::SetTCP_MaxSYNRetransmissions(int32_t value) {
  if (Windows8OrLater()) {
    output.clear();
    RunSetCommand("maxsynretransmissions", std::to_string(value));
    return;
  }
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kTcpipParametersKey, false)) return;
  if (!reg.WriteInteger("TCPMaxDataRetransmissions", value)) {
    throw std::runtime_error("TCPMaxDataRetransmissions could not be written");
  }
}

int32_t TTCPManager::GetTCP_InitialRTO() {
  if (Windows8OrLater()) {
    GetTCPGlobalParameters();
    return f.fINITIAL_RTO / 1000;
  }
  // The registry keeps milliseconds; without a value Windows uses its default of 3 seconds.
  const auto rtt = SmallestAdapterValue("TcpInitialRTT");
  return rtt ? *rtt / 1000 : 3;
}

void TTCPManager::SetTCP_InitialRTO(int32_t value) {
  if (Windows8OrLater()) {
    output.clear();
    RunSetCommand("initialrto", std::to_string(value * 1000));
    return;
  }
  WriteAdapterValue("TcpInitialRTT", value * 1000);
}

G TTCPManager::GetTCP_Non_Sack_RTT_Resiliency() {
  if (Windows8OrLater()) {
    GetTCPGlobalParameters();
    return f.fNON_SACK_RTT_RESILIENCY;
  }
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (reg.OpenKeyReadOnly(kTcpipParametersKey)) {
    auto sack = DwordValue(reg, "SackOpts");
    if (sack && *sack == 0) return G::gnpDisabled;
  }
  return G::gnpEnabled;
}

void TTCPManager::SetTCP_Non_Sack_RTT_Resiliency(G value) {
  if (Windows8OrLater()) {
    SetGlobal("nonsackrttresiliency", value,
              {{G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
    return;
  }
  if (value != G::gnpDisabled) return;
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kTcpipParametersKey, false)) return;
  if (!reg.WriteInteger("SackOpts", 0)) throw std::runtime_error("SackOpts could not be written");
}

G TTCPManager::GetTCP_NaglesAlgorithmState() {
  const auto ack = SmallestAdapterValue("TCPAckFrequency");
  return ack && *ack != 0 ? G::gnpDisabled : G::gnpEnabled;
}

void TTCPManager::SetTCP_NaglesAlgorithmState(G value) {
  if (value != G::gnpDisabled && value != G::gnpEnabled) return;
  const int32_t flag = value == G::gnpDisabled ? 1 : 0;
  const auto keys = AdapterInterfaceKeys();
  const bool anyAdapter = std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
    return RegistryKeyExists(HKEY_LOCAL_MACHINE, key, IsWindows64Bit());
  });
  TtalvoRegistry msmq(false);
  msmq.SetRootKey(HKEY_LOCAL_MACHINE);
  if (anyAdapter && msmq.OpenKey(kMsmqParametersKey, false) &&
      !msmq.WriteInteger("TCPNoDelay", flag)) {
    throw std::runtime_error("TCPNoDelay could not be written");
  }
  WriteAdapterValue("TCPAckFrequency", flag);
}

int32_t TTCPManager::GetTCP_MTU() { return SmallestAdapterValue("MTU").value_or(0); }

void TTCPManager::SetTCP_MTU(int32_t value) { WriteAdapterValue("MTU", value); }

G TTCPManager::GetTCP_RCV_SEGMENT_COAL_STATE() {
  if (Windows8OrLater()) GetTCPGlobalParameters();
  return f.fRCV_SEGMENT_COAL_STATE;
}

void TTCPManager::SetTCP_RCV_SEGMENT_COAL_STATE(G value) {
  if (!Windows8OrLater()) return;
  SetGlobal("rsc", value,
            {{G::gnpDefault, "default"}, {G::gnpEnabled, "enabled"}, {G::gnpDisabled, "disabled"}});
}

}  // namespace nimbrel
