// The network optimizer's bridge to the global TCP parameters (TTCPManager): "netsh interface
// tcp show global" run with its output captured and parsed into one field per parameter, and
// the parameters changed by "netsh interface tcp set global" or, where older systems keep them
// in the registry, by registry values. Also the command capture (ExecuteAndCapture), the
// REG_BINARY writer and the walk over the network adapters' TCP/IP interface keys that the
// adapter settings share.
//
// netsh starts from System32 (Sysnative for this 32-bit program on 64-bit Windows) with an
// argument vector; nothing passes through the command interpreter. A set command is waited for
// (at most 10 seconds) and its exit code checked: a command that does not start, does not end
// in time or fails raises, as a failed registry write does. A value that netsh has no text for
// starts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "tools/network/talvoWVLToolDefinitions.h"

namespace nimbrel {

//! This 32-bit program runs on 64-bit Windows.
bool IsWow64();
//! The Windows folder + "\SysNative\netsh.exe" under WOW64, else + "\System32\netsh.exe".
std::string GetNetshExePath();

//! The lines of a text as a string list takes them: CR LF, LF and CR each end a line, and a
//! line end at the very end adds no empty line.
std::vector<std::string> SplitTextLines(std::string_view text);

//! Output of this size or more is refused: "DSiExecuteAndCapture: Buffer full!".
constexpr size_t kCaptureBufferSize = 1048576;

//! Runs a command line (no shell) with standard output and error captured into output, one item
//! per line, and waits at most timeoutSeconds. exitCode is the process's exit code, or 259
//! (STILL_ACTIVE) when it did not end in time (it is then ended). False when the process could
//! not be started (output then empty). Raises std::runtime_error when the output reaches
//! kCaptureBufferSize bytes.
bool ExecuteAndCapture(std::string_view commandLine, std::vector<std::string>& output,
                       std::string_view workingFolder, int32_t timeoutSeconds, uint32_t& exitCode);

//! Runs a command given as an argument vector (no shell) with its output captured and waits at
//! most timeoutSeconds. Raises std::runtime_error naming the command when it cannot start, does
//! not end in time, or exits with another code than 0 (with what it printed).
void RunCommandChecked(const std::vector<std::string>& argv, int32_t timeoutSeconds,
                       std::vector<std::string>& output, uint32_t& exitCode);

//! Writes data as REG_BINARY into an existing key (64-bit view on 64-bit Windows); false when the
//! key cannot be opened. A refused write raises std::runtime_error.
bool WriteBinaryValue(HKEY root, std::string_view keyPath, const void* data, size_t size,
                      std::string_view valueName);

// ---- The adapters ---------------------------------------------------------------------------

//! The TCP/IP parameters key (HKEY_LOCAL_MACHINE).
constexpr std::string_view kTcpipParametersKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

//! The interface key (HKEY_LOCAL_MACHINE, "\SYSTEM\...\Tcpip\Parameters\Interfaces\<service>")
//! of every subkey of NetworkCards whose "ServiceName" is a REG_SZ or REG_EXPAND_SZ, in the
//! order of the subkeys; read in the 64-bit view on 64-bit Windows, nothing created.
std::vector<std::string> AdapterInterfaceKeys();
//! The smallest REG_DWORD valueName of the adapter interface keys; nullopt when none has it.
std::optional<int32_t> SmallestAdapterValue(std::string_view valueName);
//! Writes valueName as REG_DWORD into every adapter interface key that exists, through the
//! change-tracking facade; a refused write raises std::runtime_error.
void WriteAdapterValue(std::string_view valueName, int32_t value);

// ---- The MTU probe's and the DNS benchmark's settings -------------------------------------------

//! Where the MTU probe and the DNS benchmark reach, settings of the deployment: the host the probe
//! pings, the host name the benchmark resolves, and the candidate DNS servers as a JSON text in
//! the format of the resource DNS_STR_DEFAULT (empty: that resource). An empty host starts no
//! probe (no benchmark): the setting then counts as not measured.
struct TWaveliftNetworkSettings {
  std::string MTUTestHost;
  std::string DNSTestHost;
  std::string DNSCandidates;
};
TWaveliftNetworkSettings WaveliftNetworkSettings();
void SetWaveliftNetworkSettings(TWaveliftNetworkSettings settings);

// ---- The DNS server in use ------------------------------------------------------------------

//! The adapter whose DNS server counts (machine.json's adapters, the system's order): the first
//! one that is up and lists an IPv4 DNS server, else the first one that is up; nullopt when none
//! is up. GetCurrentDNSServer and the DNS manager's automatic flag both take this one.
std::optional<std::string> PrimaryDNSAdapterName();
//! The first IPv4 DNS server of the primary adapter, dotted ("%d.%d.%d.%d"); empty when it has
//! none.
std::string GetCurrentDNSServer();
//! The interface key (HKEY_LOCAL_MACHINE) of an adapter by its name (its GUID).
std::string AdapterInterfaceKey(std::string_view adapterName);
//! A DNS server text the switch takes: empty (obtain automatically) or a dotted IPv4 address.
bool IsDNSServerText(std::string_view text);

// ---- The query --------------------------------------------------------------------------------

//! The parameters the query reads (TTCPManager's fields, named as the manager names them).
struct TTCPGlobalParameterFields {
  TGlobalNetPropertiesValues fRCV_SIDE_SCALING_STATE = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fCHIMMEY_OFFLOAD_STATE = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fNET_DMA_STATE = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fDIRECT_DCA = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fRCV_WIN_AUTO_TUN = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fADD_ON_CONGESTION_PRV = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fECN_CAPABILITY = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fRFC_1323_TIMESTAMPS = TGlobalNetPropertiesValues::gnpDefault;
  int32_t fINITIAL_RTO = 0;  // milliseconds
  int32_t fMAX_SYN_RETRANSMISSIONS = 0;
  TGlobalNetPropertiesValues fNON_SACK_RTT_RESILIENCY = TGlobalNetPropertiesValues::gnpDefault;
  TGlobalNetPropertiesValues fRCV_SEGMENT_COAL_STATE = TGlobalNetPropertiesValues::gnpDefault;
};

//! Applies the lines of "show global" to the fields. The rows count from the last line that
//! holds "---------" (from the first line when none does); rows 1 to 8 are the states of every
//! system, rows 9 to 12 (initial RTO, receive segment coalescing, non-SACK RTT resiliency,
//! maximum SYN retransmissions) those of Windows 8 and later. A state row sets its field by
//! case-sensitive substring tests, the last test that matches winning ("highlyrestricted" after
//! "restricted"); a number row takes the trimmed text after the first ":" (3000 for the initial
//! RTO, 2 for the SYN retransmissions when it is no number; a line without ":" changes nothing).
void ParseTCPGlobalParameters(const std::vector<std::string>& lines, bool windows8OrLater,
                              TTCPGlobalParameterFields& fields);

// ---- The manager --------------------------------------------------------------------------------

class TTCPManager {
 public:
  TTCPManager();

  //! Runs "netsh int tcp show global" (time-out 5 seconds) and parses its output. The nine state
  //! fields of every system and the non-SACK one start as gnpDefault; a query that cannot run
  //! leaves them so (logged, never raised).
  void GetTCPGlobalParameters();
  //! The lines of the last command's output.
  const std::vector<std::string>& RawOutput() const { return output; }
  const TTCPGlobalParameterFields& Fields() const { return f; }

  // Each read of a query-based property runs the query once.
  TGlobalNetPropertiesValues GetTCP_RCV_SIDE_SCALING_STATE();
  void SetTCP_RCV_SIDE_SCALING_STATE(TGlobalNetPropertiesValues value);
  TGlobalNetPropertiesValues GetTCP_CHIMMEY_OFFLOAD_STATE();
  void SetTCP_CHIMMEY_OFFLOAD_STATE(TGlobalNetPropertiesValues value);
  TGlobalNetPropertiesValues GetTCP_NET_DMA_STATE();
  void SetTCP_NET_DMA_STATE(TGlobalNetPropertiesValues value);
  TGlobalNetPropertiesValues GetTCP_DIRECT_DCA();
  void SetTCP_DIRECT_DCA(TGlobalNetPropertiesValues value);
  TGlobalNetPropertiesValues GetTCP_RCV_WIN_AUTO_TUN();
  void SetTCP_RCV_WIN_AUTO_TUN(TGlobalNetPropertiesValues value);
  //! Windows 8 and later: gnpCtcp writes the two Nsi templates (only where the Nsi key exists),
  //! any other value deletes them; older systems run set global congestionprovider.
  TGlobalNetPropertiesValues GetTCP_ADD_ON_CONGESTION_PRV();
  void SetTCP_ADD_ON_CONGESTION_PRV(TGlobalNetPropertiesValues value);
  TGlobalNetPropertiesValues GetTCP_ECN_CAPABILITY();
  void SetTCP_ECN_CAPABILITY(TGlobalNetPropertiesValues value);
  TGlobalNetPropertiesValues GetTCP_RFC_1323_TIMESTAMPS();
  void SetTCP_RFC_1323_TIMESTAMPS(TGlobalNetPropertiesValues value);
  //! Older systems: "TCPMaxDataRetransmissions" of the TCP/IP parameters, 0 when missing.
  int32_t GetTCP_MaxSYNRetransmissions();
  void SetTCP_MaxSYNRetransmissions(int32_t value);
  //! Seconds. Older systems keep "TcpInitialRTT" in milliseconds in the adapter interface keys:
  //! the smallest, divided by 1000; 3 when no adapter has it.
  int32_t GetTCP_InitialRTO();
  void SetTCP_InitialRTO(int32_t value);
  //! Older systems: gnpDisabled when "SackOpts" is a REG_DWORD 0, else gnpEnabled; only
  //! gnpDisabled writes (SackOpts 0).
  TGlobalNetPropertiesValues GetTCP_Non_Sack_RTT_Resiliency();
  void SetTCP_Non_Sack_RTT_Resiliency(TGlobalNetPropertiesValues value);
  //! gnpDisabled when some adapter has "TCPAckFrequency" and the smallest is not 0. Writing
  //! gnpDisabled (gnpEnabled) sets TCPAckFrequency 1 (0) in every adapter and TCPNoDelay 1 (0)
  //! in the message-queuing parameters where that key exists; other values write nothing.
  TGlobalNetPropertiesValues GetTCP_NaglesAlgorithmState();
  void SetTCP_NaglesAlgorithmState(TGlobalNetPropertiesValues value);
  //! The smallest adapter "MTU" (0 when none has one); writing sets every adapter's.
  int32_t GetTCP_MTU();
  void SetTCP_MTU(int32_t value);
  //! Windows 8 and later only; older systems answer the field and write nothing.
  TGlobalNetPropertiesValues GetTCP_RCV_SEGMENT_COAL_STATE();
  void SetTCP_RCV_SEGMENT_COAL_STATE(TGlobalNetPropertiesValues value);

 private:
  //! Runs "netsh int tcp set global <key>=<text>" for the value's text in choices; nothing when
  //! the value has none.
  void SetGlobal(std::string_view key, TGlobalNetPropertiesValues value,
                 std::initializer_list<std::pair<TGlobalNetPropertiesValues, const char*>> choices);
  void RunSetCommand(std::string_view key, std::string_view value);
  bool Windows8OrLater() const;

  std::vector<std::string> output;
  uint32_t exitCode = 0;
  std::string fNetsh;
  TTCPGlobalParameterFields f;
};

}  // namespace nimbrel
