// The network hardening tests of group stg_NetworkSettings: anonymous ("null") sessions that the
// local security authority allows, TCP/IP and NetBIOS parameters that weaken the system against
// denial-of-service attacks, and hosts-file lines that send host names to foreign addresses.
// Also the two suggestion kinds (no antivirus, no firewall) that stored results may hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helpers/talvoSystemInfo.h"
#include "platform/text_file.h"
#include "tools/security/talvoSecurityOptimizerCollections.h"

namespace nimbrel {

inline constexpr std::string_view kLsaKey = "\\SYSTEM\\CurrentControlSet\\Control\\Lsa";
inline constexpr std::string_view kTcpipParametersKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr std::string_view kNetBTParametersKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters";
//! What a commented-out hosts line begins with.
inline constexpr std::string_view kHostsCommentPrefix = "#Corvane: ";

// ---- Hosts lines ------------------------------------------------------------------------------

//! A hosts line taken apart: the address (the trimmed line up to its first blank or tab) and the
//! host name (the rest, trimmed, up to a "#"). nullopt for an empty line and a comment.
struct THostsEntry {
  std::string IPAddress;
  std::string HostName;
};
std::optional<THostsEntry> ParseHostsLine(std::string_view line);
//! Whether an address points at this machine or the local network: 127.0.0.1, 10.*, 192.168.*,
//! 172.16.* to 172.31.*, and from Windows Vista on ::1*. Every other address ("0.0.0.0" too) is a
//! redirection.
bool IsLocalHostsAddress(std::string_view address, bool vistaOrLater);
//! The five framed lines (and an empty one) put before a repaired hosts file's first line, each
//! ended by lineEnd.
std::string HostsFileHeader(std::string_view lineEnd);
//! Comments out lines of a hosts file in one rewrite. Add takes a line as the file held it when
//! Add first read it: line lineNo (1-based) when it is equal and not taken yet, else the first
//! equal line not taken yet. Commit writes the file once: every line taken becomes
//! kHostsCommentPrefix + line, the header goes before the first line unless the file already
//! holds it, and the file keeps its line ends and encoding. The rewrite is checked: it is made
//! only when the file still holds the bytes Add read and its text encodes back to them, and it
//! goes through a temporary file and a rename.
class THostsRewrite {
 public:
  explicit THostsRewrite(std::string fileName) : fFileName(std::move(fileName)) {}
  //! False when the file cannot be read or holds no such line (nothing is taken).
  bool Add(std::string_view line, int32_t lineNo);
  //! True when the file was written with every line taken (or nothing was taken); false, the
  //! file unchanged, otherwise.
  bool Commit();
  //! The lines taken so far.
  size_t Count() const { return fCount; }
  const std::string& FileName() const { return fFileName; }

 private:
  bool Load();

  std::string fFileName;
  bool fLoaded = false;
  bool fReadable = false;
  std::string fBytes;
  platform::TextFileContent fContent;
  std::vector<platform::TextLineSpan> fSpans;
  std::vector<bool> fTaken;
  //! Line text -> its line indexes in order, made when a line is not found at its number.
  std::unordered_map<std::string_view, std::vector<size_t>> fByText;
  size_t fCount = 0;
};

//! Comments out one line of a hosts file (THostsRewrite with one line). False (the file
//! unchanged) when the file or the line is not there or the file cannot be written.
bool CommentOutHostsLine(const std::string& fileName, std::string_view line, int32_t lineNo);

// ---- Findings ---------------------------------------------------------------------------------

//! The kinds without fields: their ignore flags are the default values of their kind keys.
class TtalvoSecurityProblemItem_NullSession final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_NullSession(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_NullSession"; }
  static constexpr std::string_view kKindKey = "NullSession";
  std::string KindKey() const override { return std::string(kKindKey); }
};

class TtalvoSecurityProblemItem_RegSynAttackProtect final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_RegSynAttackProtect(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_RegSynAttackProtect"; }
  static constexpr std::string_view kKindKey = "RegSynAttackProtect";
  std::string KindKey() const override { return std::string(kKindKey); }
};

class TtalvoSecurityProblemItem_RegEnableDeadGWDetect final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_RegEnableDeadGWDetect(TtalvoItemsFound* collection);
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_RegEnableDeadGWDetect";
  }
  static constexpr std::string_view kKindKey = "RegEnableDeadGWDetect";
  std::string KindKey() const override { return std::string(kKindKey); }
};

//! The keep-alive time found (milliseconds) is in its name and hash.
class TtalvoSecurityProblemItem_RegKeepAliveTime final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_RegKeepAliveTime(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_RegKeepAliveTime"; }
  static constexpr std::string_view kKindKey = "RegKeepAliveTime";
  std::string KindKey() const override { return std::string(kKindKey); }
  void Assign(const TtalvoItemFound& source) override;
  //! "TCP Keep-alive setting is too low (299,999 ms)" or "... too high (...)".
  std::string GetProblemName() override;
  std::string GetHash() override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  int32_t Value = 0;
};

//! Raised by no test; a stored one is repaired by the denial-of-service test.
class TtalvoSecurityProblemItem_RegEnablePMTUDiscovery final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_RegEnablePMTUDiscovery(TtalvoItemsFound* collection);
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_RegEnablePMTUDiscovery";
  }
  static constexpr std::string_view kKindKey = "RegEnablePMTUDiscovery";
  std::string KindKey() const override { return std::string(kKindKey); }
};

class TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand(TtalvoItemsFound* collection);
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand";
  }
  static constexpr std::string_view kKindKey = "RegNoNameReleaseOnDemand";
  std::string KindKey() const override { return std::string(kKindKey); }
};

//! One redirecting hosts line. Its ignore flags live in numbered subkeys of the kind's keys,
//! each holding the flag (default value) and the line ("Line"), which the test reads back.
class TtalvoSecurityProblemItem_HostsFileRedirection final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_HostsFileRedirection(TtalvoItemsFound* collection);
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_HostsFileRedirection";
  }
  static constexpr std::string_view kKindKey = "HostsFileRedirection";
  std::string KindKey() const override { return std::string(kKindKey); }
  void Assign(const TtalvoItemFound& source) override;
  std::string GetProblemName() override;
  std::string GetRepairDesc() override;
  //! The base order, then LineNo.
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  std::string GetHash() override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;
  //! The subkey whose "Line" is this line, else a new one, in the session and the permanent key.
  void SaveIgnoreState() override;

  std::string Line;  //!< as read, untrimmed
  int32_t LineNo = 0;
  std::string HostsFileName;
  std::string IPAddress;
  std::string HostName;
};

//! Suggestions of stored results: they open the maker's information page.
class TtalvoSecurityProblemItem_NoAntivirus final : public TtalvoSecurityProblemItem_Suggestion {
 public:
  explicit TtalvoSecurityProblemItem_NoAntivirus(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_NoAntivirus"; }
  std::string KindKey() const override { return "NoAntivirus"; }
  void DoOnSuggestionClick() override;
};

class TtalvoSecurityProblemItem_NoFirewall final : public TtalvoSecurityProblemItem_Suggestion {
 public:
  explicit TtalvoSecurityProblemItem_NoFirewall(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_NoFirewall"; }
  std::string KindKey() const override { return "NoFirewall"; }
  void DoOnSuggestionClick() override;
};

// ---- Tests ------------------------------------------------------------------------------------

//! "restrictanonymous" must be 1 on Windows NT 4.0 and 2 from Windows 2000 on; examined on NT 4.0
//! to Windows 8.
class TtalvoSecurityHoleTest_NullSession final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_NullSession(TtalvoSecurityProblemItems* problems,
                                     TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_NullSession"; }
  void PerformTest() override;
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  void LoadSettings(const std::string& key) override { LoadIncludeFrom(key, "NullSession"); }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "NullSession"); }

  //! Whether the version is examined, and the value it expects.
  static bool Examined(TOSVersion version);
  static int32_t ExpectedRestrictAnonymous(TOSVersion version);
};

//! SYN-attack protection, dead gateway detection, the keep-alive time and name release on
//! demand; examined on Windows 2000 to Windows 8.
class TtalvoSecurityHoleTest_DOSAttack final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_DOSAttack(TtalvoSecurityProblemItems* problems,
                                   TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_DOSAttack"; }
  void PerformTest() override;
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  //! Include := false: the test takes part only when a pass includes the checked rows.
  void LoadSettings(const std::string& /*key*/) override { Include = false; }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "DOSAttack"); }

  static bool Examined(TOSVersion version);

  bool SynAttackProtectEnabled = true;
  bool DeadGWDetectEnabled = true;
  bool KeepAliveTimeEnabled = true;
  bool NoNameReleaseOnDemandEnabled = true;
};

class TtalvoSecurityHoleTest_HostsFileRedirection final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_HostsFileRedirection(TtalvoSecurityProblemItems* problems,
                                              TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_HostsFileRedirection"; }
  void PerformTest() override;
  //! Comments the line out: at once (CommentOutHostsLine) outside a repair run; within one the
  //! line is taken into the run's rewrite and the finding counts as repaired until
  //! CommitRepairs writes the file.
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  //! The hosts file is no registry: the tool commits none after these repairs.
  bool ChangesRegistry() const override { return false; }
  void BeginRepairs() override { FGathering = true; }
  //! Writes the gathered lines in one rewrite and logs how many were commented out; when the
  //! rewrite fails, every gathered finding is rsFailedToRepair again (checked, as before).
  int32_t CommitRepairs() override;
  void EndRepairs() override;
  void LoadSettings(const std::string& key) override {
    LoadIncludeFrom(key, "HostsFileRedirection");
  }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "HostsFileRedirection"); }

  //! The lines recorded as ignored (flag true) in the session and the permanent hosts keys.
  static std::vector<std::string> IgnoredLines();

  std::string HostsFileName;

 private:
  int32_t CommitRewrite();

  bool FGathering = false;
  TTestStatus FStatusBeforeRepairs = TTestStatus::tsCompleted;
  std::unique_ptr<THostsRewrite> FRewrite;
  std::vector<TtalvoSecurityProblemItem_HostsFileRedirection*> FGathered;
};

}  // namespace nimbrel
