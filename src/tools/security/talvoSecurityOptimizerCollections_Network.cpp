/*
 * Checks registry values and the hosts file for network weaknesses, turns what it finds into
 * problem items and repairs them on request. A test's PerformTest compares the machine with
 * expected values and adds items; RepairProblem later recognises an item by its class and writes
 * the expected values. Hosts findings take another path: the parser and the address check select
 * lines, and THostsRewrite comments them out. In a repair run, lines gather in one shared rewrite
 * from BeginRepairs to CommitRepairs, so a repaired status is provisional until then. Ignored
 * hosts lines pass from finding to test through numbered registry subkeys.
 */
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"

#include <cmath>
#include <cstdio>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/text_file.h"

namespace nimbrel {

namespace {

constexpr uint32_t kRegDword = 4;

// Both ends count as inside. The comparison relies on TOSVersion listing its versions in ascending
// order.
bool InVersions(TOSVersion version, TOSVersion first, TOSVersion last) {
  return version >= first && version <= last;
}

//! A DWORD below HKLM (plain registry object, no 64-bit view); fallback when the key does not
//! open or the value is missing or of another type.
int32_t MachineDword(std::string_view key, std::string_view name, int32_t fallback) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(key, false)) return fallback;
  // The fallback decides what a missing value means to a test: -1 equals none of the expected
  // values and so leads to a finding, while 1 for EnableDeadGWDetect treats absence as switched
  // on.
  return ReadDwordValue(reg, name).value_or(fallback);
}

// Goes through the shared change tool, which the repairs direct with PointChangeTool before they
// call this. The result feeds the finding's repaired status, so it must not be dropped.
bool WriteMachineDword(std::string_view key, std::string_view name, uint32_t value) {
  return ProgramSettings().ChangeTool().ChangeRegistryValueData(
      HKEY_LOCAL_MACHINE, key, name, kRegDword, SecurityDwordData(value), IsWindows64Bit());
}

//! A hosts ignore subkey's "Line" as stored, blanks kept (the line of a finding is untrimmed
//! too); nullopt when it is missing or not text.
std::optional<std::string> StoredHostsLine(TtalvoRegistry& reg) {
  // The type is checked first so that a number or binary value counts as no line. The qualified
  // call below picks the base class's ReadString, even if TtalvoRegistry has one of its own.
  const TRegDataType type = reg.GetDataType("Line");
  if (type != TRegDataType::rdString && type != TRegDataType::rdExpandString) return std::nullopt;
  try {
    return reg.TRegistry::ReadString("Line");
  } catch (const ERegistryException&) {
    return std::nullopt;
  }
}

// SaveIgnoreState writes below this path and IgnoredLines reads below it; both must take it from
// here or ignored lines would come back as problems.
std::string HostsIgnoreKey(bool permanent) {
  return IgnoreKindKeyPath(permanent, TtalvoSecurityProblemItem_HostsFileRedirection::kKindKey);
}

//! "1 hosts line", "2 hosts lines".
std::string CountedLines(size_t n, std::string_view one, std::string_view many) {
  // The nouns bring their own leading blank, and zero takes the plural: 0 gives "0 hosts lines".
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

//! "300,000": the number with the user's thousands separator, no decimals.
std::string GroupedNumber(int64_t value) { return FormatThousands(value); }

//! The framed line "# |  <text padded to 54> | #".
std::string HeaderLine(std::string_view text) {
  // Longer text is cut and shorter text is filled with blanks, so a framed line has 5 + 54 + 4 =
  // 63 bytes whatever the text.
  std::string inner(text.substr(0, 54));
  inner.resize(54, ' ');
  return "# |  " + inner + " | #";
}

}  // namespace

// ==== Hosts lines
// =================================================================================

std::optional<THostsEntry> ParseHostsLine(std::string_view line) {
  const std::string_view s = platform::trimText(line);
  if (s.empty() || s.front() == '#') return std::nullopt;
  // Without a blank this is npos, and substr then takes the whole trimmed line as the address.
  const size_t blank = s.find_first_of(" \t");
  THostsEntry entry;
  entry.IPAddress = std::string(s.substr(0, blank));
  if (blank != std::string_view::npos) {
    std::string_view rest = platform::trimText(s.substr(blank));
    // The comment is cut off before the second trim, which removes the blanks that stood between
    // the name and the "#". Without a "#" the whole rest is kept.
    rest = platform::trimText(rest.substr(0, rest.find('#')));
    entry.HostName = std::string(rest);
  }
  return entry;
}

bool IsLocalHostsAddress(std::string_view address, bool vistaOrLater) {
  if (address == "127.0.0.1") return true;
  // The closing dot matters: without it "10" would also accept 100.1.1.1.
  if (address.starts_with("192.168.") || address.starts_with("10.")) return true;
  if (vistaOrLater && address.starts_with("::1")) return true;
  if (address.starts_with("172.")) {
    for (int second = 16; second <= 31; ++second) {
      if (address.starts_with("172." + std::to_string(second) + ".")) return true;
    }
  }
  return false;
}

// THostsRewrite::Commit searches the file for exactly this text to tell whether it has the header
// already. If the wording, the notice or the line end differs from what was written earlier, a
// second header is added.
std::string HostsFileHeader(std::string_view lineEnd) {
  const std::string rule = "# ----------------------------------------------------------- #";
  const std::string end(lineEnd);
  return rule + end + HeaderLine("This file was modified by Corvane.") + end +
         HeaderLine("Modified entries have been commented out.") + end +
         HeaderLine(SecurityOptimizerSettings().HostsHeaderNotice) + end + rule + end + end;
}

// Reads the file once for the object's life. A failed read is remembered too, so later Add calls
// return false without trying again.
bool THostsRewrite::Load() {
  if (fLoaded) return fReadable;
  fLoaded = true;
  std::error_code ec;
  std::optional<std::string> bytes = platform::readWholeFile(fFileName, ec);
  if (!bytes) return false;
  // The raw bytes are kept beside the decoded text because Commit compares the file with them
  // before it writes.
  fBytes = std::move(*bytes);
  fContent = platform::decodeTextFile(fBytes, platform::Machine::current()->state().ansiCodePage);
  // The spans are offsets into fContent.text, and the keys of fByText are views into it, so that
  // text must stay unchanged once it is loaded.
  fSpans = platform::textLineSpans(std::string_view(fContent.text));
  fTaken.assign(fSpans.size(), false);
  fReadable = true;
  return true;
}

// The number is a hint and the text decides. Say equal lines were found at 3 and 7 and a line was
// then inserted at the top: they now stand at 4 and 8, neither number matches, and the two calls
// take 4 and then 8 through the text index.
bool THostsRewrite::Add(std::string_view line, int32_t lineNo) {
  if (!Load()) return false;
  const std::string_view text(fContent.text);
  auto lineAt = [&](size_t i) { return text.substr(fSpans[i].start, fSpans[i].length); };
  auto take = [&](size_t i) {
    fTaken[i] = true;
    ++fCount;
    return true;
  };
  // The range test comes before the subtraction because a stored finding may carry a number of
  // zero or one beyond the end of the file.
  if (lineNo >= 1 && static_cast<size_t>(lineNo) <= fSpans.size()) {
    const auto i = static_cast<size_t>(lineNo - 1);
    // The comparison is exact, blanks and case included, so callers must pass the line as it was
    // read. A line already taken is passed over, or it would get the prefix twice.
    if (!fTaken[i] && lineAt(i) == line) return take(i);
  }
  // Built on the first miss, since a file unchanged since the test finds its lines by number.
  // Indexes are added in file order, so the first free one is the topmost.
  if (fByText.empty()) {
    for (size_t i = 0; i < fSpans.size(); ++i) fByText[lineAt(i)].push_back(i);
  }
  const auto found = fByText.find(line);
  if (found == fByText.end()) return false;
  for (const size_t i : found->second)
    if (!fTaken[i]) return take(i);
  // The text exists, but all its copies are taken already.
  return false;
}

// Meant for one call per object: after a successful write the file no longer equals fBytes, so a
// second call would return false.
bool THostsRewrite::Commit() {
  if (fCount == 0) return true;
  const uint32_t codePage = platform::Machine::current()->state().ansiCodePage;
  // Nothing but the lines taken may change: the file must still be what was read, and its text
  // must give its bytes back.
  std::error_code ec;
  const std::optional<std::string> now = platform::readWholeFile(fFileName, ec);
  // The spans describe the bytes read by Load. If the file has changed or disappeared since,
  // writing would undo someone else's edit, so the rewrite is given up.
  if (!now || *now != fBytes) return false;
  // A text that does not encode back to the same bytes lost something in decoding, and writing it
  // would alter lines that were not taken.
  if (platform::encodeTextFile(fContent.text, fContent.encoding, codePage) != fBytes) return false;

  const std::string_view text(fContent.text);
  // The header takes the line end of the first line that has one. CRLF remains for a file whose
  // text has no line end at all.
  std::string_view lineEnd = "\r\n";
  for (const platform::TextLineSpan& span : fSpans) {
    if (span.endLength == 0) continue;
    lineEnd = text.substr(span.start + span.length, span.endLength);
    break;
  }
  const std::string header = HostsFileHeader(lineEnd);
  std::string out;
  out.reserve(text.size() + fCount * kHostsCommentPrefix.size() + header.size());
  // The search covers the whole text, so a header that has moved down because lines were put above
  // it still counts.
  if (text.find(header) == std::string_view::npos) out += header;
  size_t done = 0;
  for (size_t i = 0; i < fSpans.size(); ++i) {
    if (!fTaken[i]) continue;
    out.append(text.substr(done, fSpans[i].start - done));
    out.append(kHostsCommentPrefix);
    done = fSpans[i].start;
  }
  out.append(text.substr(done));
  // The write reports an error as its result, so the negation makes success true. Encoding and
  // code page are those used for reading.
  return !platform::writeWholeFile(fFileName,
                                   platform::encodeTextFile(out, fContent.encoding, codePage));
}

bool CommentOutHostsLine(const std::string& fileName, std::string_view line, int32_t lineNo) {
  THostsRewrite rewrite(fileName);
  // When the line is not found, Commit is not reached and nothing is written.
  return rewrite.Add(line, lineNo) && rewrite.Commit();
}

// ==== Findings
// ====================================================================================

TtalvoSecurityProblemItem_NullSession::TtalvoSecurityProblemItem_NullSession(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  ProblemName = "Null sessions are enabled";
  ThreatDesc =
      "A hacker can connect to your computer using an unauthenticated \"null\" session, and "
      "obtain information to log on to your computer";
  SetThreatLevel(8);
  RepairDesc = "Disable null sessions";
  HelpContextID = 254;
}

TtalvoSecurityProblemItem_RegSynAttackProtect::TtalvoSecurityProblemItem_RegSynAttackProtect(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  ProblemName = "Your computer is vulnerable to SYN attacks";
  ThreatDesc =
      "An attacker can flood your computer with TCP SYN requests, resulting in a Denial of "
      "Service for other network services";
  SetThreatLevel(3);
  RepairDesc = "Protect your computer from SYN attacks";
  HelpContextID = 247;
}

TtalvoSecurityProblemItem_RegEnableDeadGWDetect::TtalvoSecurityProblemItem_RegEnableDeadGWDetect(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  ProblemName = "Dead Gateway Detection is enabled";
  ThreatDesc = "An attacker can force your computer to switch gateways";
  SetThreatLevel(3);
  RepairDesc = "Disable Dead Gateway Detection";
  HelpContextID = 244;
}

TtalvoSecurityProblemItem_RegKeepAliveTime::TtalvoSecurityProblemItem_RegKeepAliveTime(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  // A fixed text for the kind; GetProblemName replaces it with one that shows the time found.
  ProblemName = "TCP Keep-alive setting is dangerous";
  ThreatDesc =
      "If your computer is attacked by a Denial of Service attack, your system's ports may "
      "become exhausted";
  SetThreatLevel(3);
  RepairDesc = "Set TCP Keep-alive time to 300,000 ms";
  HelpContextID = 252;
}

// The base fields are copied from any source, but Value changes only when the source is of this
// kind.
void TtalvoSecurityProblemItem_RegKeepAliveTime::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  if (const auto* other = SameKind<TtalvoSecurityProblemItem_RegKeepAliveTime>(source, *this))
    Value = other->Value;
}

std::string TtalvoSecurityProblemItem_RegKeepAliveTime::GetProblemName() {
  // 7200000 gives "too high (7,200,000 ms)" and 120000 gives "too low (120,000 ms)". The test does
  // not report exactly 300000, so the boundary is of no concern for its findings.
  return std::string(Value <= 300000 ? "TCP Keep-alive setting is too low ("
                                     : "TCP Keep-alive setting is too high (") +
         GroupedNumber(Value) + " ms)";
}

std::string TtalvoSecurityProblemItem_RegKeepAliveTime::GetHash() {
  // The time is mixed in so that findings with different times are told apart by their hashes.
  return DigestText(TtalvoSecurityProblemItem::GetHash() + std::to_string(Value));
}

void TtalvoSecurityProblemItem_RegKeepAliveTime::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  // LoadTestSpecificData reads the same element name; changing one without the other loses the
  // time from stored results.
  AddChildText(node, "Value", std::to_string(Value));
}

void TtalvoSecurityProblemItem_RegKeepAliveTime::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  ReadChildInteger(node, "Value", Value);
}

TtalvoSecurityProblemItem_RegEnablePMTUDiscovery::TtalvoSecurityProblemItem_RegEnablePMTUDiscovery(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  ProblemName = "MTU Detection is enabled";
  ThreatDesc = "An attacker can force the MTU value to a very small number and overwork the stack";
  SetThreatLevel(3);
  RepairDesc = "Disable MTU Detection";
  HelpContextID = 255;
}

TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand::
    TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand(TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  ProblemName = "Name release on demand is enabled";
  ThreatDesc =
      "An attacker can instruct your computer to release its NetBIOS name, preventing clients "
      "from accessing your computer";
  SetThreatLevel(3);
  RepairDesc = "Disable name release on demand";
  HelpContextID = 253;
}

TtalvoSecurityProblemItem_HostsFileRedirection::TtalvoSecurityProblemItem_HostsFileRedirection(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  // No RepairDesc is set here because GetRepairDesc builds it from the line number.
  ProblemName = "Hosts file redirection";
  ThreatDesc =
      "Hosts file entries may redirect legitimate web sites to different sites that display "
      "advertisements or install harmful software";
  SetThreatLevel(3);
  HelpContextID = 249;
}

void TtalvoSecurityProblemItem_HostsFileRedirection::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  if (const auto* other = SameKind<TtalvoSecurityProblemItem_HostsFileRedirection>(source, *this)) {
    Line = other->Line;
    LineNo = other->LineNo;
    HostsFileName = other->HostsFileName;
    IPAddress = other->IPAddress;
    HostName = other->HostName;
  }
}

std::string TtalvoSecurityProblemItem_HostsFileRedirection::GetProblemName() {
  return "Hosts file redirection at line #" + std::to_string(LineNo) + "  (\"" + HostName +
         "\" redirects to \"" + IPAddress + "\")";
}

std::string TtalvoSecurityProblemItem_HostsFileRedirection::GetRepairDesc() {
  return "Disable Hosts file redirection at line #" + std::to_string(LineNo);
}

int32_t TtalvoSecurityProblemItem_HostsFileRedirection::DoCompare(TtalvoItemFound& with,
                                                                  int32_t column) {
  const int32_t base = TtalvoSecurityProblemItem::DoCompare(with, column);
  if (base != 0) return base;
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_HostsFileRedirection*>(&with);
  if (other == nullptr) return 0;
  // Breaks a tie of the base order by position in the file, ascending. Comparing instead of
  // subtracting avoids overflow with extreme stored numbers.
  return LineNo < other->LineNo ? -1 : LineNo > other->LineNo ? 1 : 0;
}

std::string TtalvoSecurityProblemItem_HostsFileRedirection::GetHash() {
  // File, address and host name are added to the base hash; the line number and the raw line are
  // not added here.
  return DigestText(TtalvoSecurityProblemItem::GetHash() + HostsFileName + IPAddress + HostName);
}

void TtalvoSecurityProblemItem_HostsFileRedirection::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  // The raw line is stored as well as its parts, since a repair from stored results looks it up by
  // its exact text.
  AddChildText(node, "Line", Line);
  AddChildText(node, "LineNo", std::to_string(LineNo));
  AddChildText(node, "HostsFileName", HostsFileName);
  AddChildText(node, "IPAddress", IPAddress);
  AddChildText(node, "HostName", HostName);
}

void TtalvoSecurityProblemItem_HostsFileRedirection::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  ReadChildText(node, "Line", Line);
  ReadChildInteger(node, "LineNo", LineNo);
  ReadChildText(node, "HostsFileName", HostsFileName);
  ReadChildText(node, "IPAddress", IPAddress);
  ReadChildText(node, "HostName", HostName);
}

// Records the flag of this line in both the session and the permanent key. It is written when
// false too, so a line that is no longer ignored overwrites its earlier true.
void TtalvoSecurityProblemItem_HostsFileRedirection::SaveIgnoreState() {
  for (const bool permanent : {false, true}) {
    TtalvoRegistry reg(KEY_ALL_ACCESS, false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    const std::string key = HostsIgnoreKey(permanent);
    // The try block is inside the loop, so a registry error on the session key does not keep the
    // permanent key from being written.
    try {
      if (!reg.OpenKey(key, true)) {
        if (permanent) return;
        continue;
      }
      std::vector<std::string> names;
      reg.GetKeyNames(names);
      // Looks for a free number, starting at the count. With subkeys 0, 1 and 3 the count is 3,
      // which is in use, so n becomes 4; the scan below then visits 0 to 3 and skips 2, which does
      // not open.
      int32_t n = static_cast<int32_t>(names.size());
      while (reg.KeyExists(std::to_string(n))) ++n;
      for (int32_t i = 0; i < n; ++i) {
        TtalvoRegistry sub(KEY_READ, false);
        sub.SetRootKey(HKEY_CURRENT_USER);
        if (!sub.OpenKeyReadOnly(key + "\\" + std::to_string(i))) continue;
        const std::optional<std::string> stored = StoredHostsLine(sub);
        // An existing record is reused by pointing n at it; otherwise repeated saves would pile up
        // subkeys for the same line. The match here is exact, while the test compares without
        // regard to case.
        if (stored && *stored == Line) {
          n = i;
          break;
        }
      }
      if (!reg.OpenKey(key + "\\" + std::to_string(n), true)) continue;
      // The default value carries the flag and "Line" the text; IgnoredLines needs both and passes
      // over a record whose flag is 0.
      reg.WriteBool("", permanent ? IgnoredPermanently() : Ignored());
      reg.WriteString("Line", Line);
    } catch (const ERegistryException&) {
    }
  }
}

TtalvoSecurityProblemItem_NoAntivirus::TtalvoSecurityProblemItem_NoAntivirus(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem_Suggestion(collection) {
  ProblemName = "Antivirus software not detected";
  ThreatDesc = "Your computer is at risk of being infected with a virus";
  SetThreatLevel(7);
  RepairDesc = "Learn more about antivirus software";
  HelpContextID = 242;
}

// Changes nothing on the machine: the click hands a page identifier to the website helper.
void TtalvoSecurityProblemItem_NoAntivirus::DoOnSuggestionClick() {
  TtalvoVisitWebsiteHelper::VisitWebSite("1CDC7A5D-507A-4F78-B38C-C26DB9EB4CF8");
}

TtalvoSecurityProblemItem_NoFirewall::TtalvoSecurityProblemItem_NoFirewall(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem_Suggestion(collection) {
  ProblemName = "Firewall software not detected";
  ThreatDesc =
      "Without firewall protection, attackers can gain access to your computer, launch attacks, "
      "and cause critical system damage";
  SetThreatLevel(7);
  RepairDesc = "Learn more about firewall software";
  HelpContextID = 248;
}

void TtalvoSecurityProblemItem_NoFirewall::DoOnSuggestionClick() {
  TtalvoVisitWebsiteHelper::VisitWebSite("BCEEB606-16C3-42C3-A00D-B23A34B6D4D9");
}

// ==== Null sessions
// ===============================================================================

TtalvoSecurityHoleTest_NullSession::TtalvoSecurityHoleTest_NullSession(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Null Sessions";
  TestDesc = "Test to determine if null sessions are enabled";
  HelpContextID = 254;
  DefInclude = false;
  QuickTest = false;
}

bool TtalvoSecurityHoleTest_NullSession::Examined(TOSVersion version) {
  return InVersions(version, TOSVersion::osWinNT, TOSVersion::osWin8);
}

// The test compares with this value and the repair writes it, so the two cannot drift apart.
int32_t TtalvoSecurityHoleTest_NullSession::ExpectedRestrictAnonymous(TOSVersion version) {
  return version == TOSVersion::osWinNT ? 1 : 2;
}

void TtalvoSecurityHoleTest_NullSession::PerformTest() {
  // Status and begin/end notices are given even when the version is not examined, so such a pass
  // still ends as completed, without findings.
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  const TOSVersion version = GetOSVersion();
  // The version is checked first, so the registry is not read on others. The match must be exact:
  // on Windows 2000 a value of 1 is a finding, because 2 is expected.
  if (Examined(version) &&
      MachineDword(kLsaKey, "restrictanonymous", -1) != ExpectedRestrictAnonymous(version))
    AddProblem<TtalvoSecurityProblemItem_NullSession>(
        TtalvoSecurityProblemItem_NullSession::kKindKey, {});
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

void TtalvoSecurityHoleTest_NullSession::RepairProblem(TtalvoSecurityProblemItem* problem) {
  // A null pointer or a finding of another kind ends here, before RunRepair is started.
  auto* item = dynamic_cast<TtalvoSecurityProblemItem_NullSession*>(problem);
  if (item == nullptr) return;
  RunRepair(item, [&] {
    PointChangeTool();
    const auto expected = static_cast<uint32_t>(ExpectedRestrictAnonymous(GetOSVersion()));
    // The status is set only after a successful write; otherwise it stays as RunRepair handles it.
    if (WriteMachineDword(kLsaKey, "restrictanonymous", expected))
      item->RepairStatus = TSecurityRepairStatus::rsRepaired;
  });
}

// ==== Denial of service
// ===========================================================================

TtalvoSecurityHoleTest_DOSAttack::TtalvoSecurityHoleTest_DOSAttack(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Denial of Service Attack";
  TestDesc = "Test to determine vulnerability to Denial of Service Attack";
  HelpContextID = 247;
  DefInclude = false;
  QuickTest = false;
  Customizable = true;
}

bool TtalvoSecurityHoleTest_DOSAttack::Examined(TOSVersion version) {
  return InVersions(version, TOSVersion::osWin2000, TOSVersion::osWin8);
}

void TtalvoSecurityHoleTest_DOSAttack::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  if (Examined(GetOSVersion())) {
    if (SynAttackProtectEnabled) {
      const int32_t protect = MachineDword(kTcpipParametersKey, "SynAttackProtect", -1);
      // The four values count as one protection and give one finding at most. SynAttackProtect 2
      // with 5, 500 and 400 passes; changing 500 to 100 is enough to raise it.
      const bool good = (protect == 1 || protect == 2) &&
                        MachineDword(kTcpipParametersKey, "TcpMaxPortsExhausted", -1) == 5 &&
                        MachineDword(kTcpipParametersKey, "TcpMaxHalfOpen", -1) == 500 &&
                        MachineDword(kTcpipParametersKey, "TcpMaxHalfOpenRetried", -1) == 400;
      if (!good)
        AddProblem<TtalvoSecurityProblemItem_RegSynAttackProtect>(
            TtalvoSecurityProblemItem_RegSynAttackProtect::kKindKey, {});
    }
    // A missing value counts as 1, so detection must be switched off explicitly to pass.
    if (DeadGWDetectEnabled && MachineDword(kTcpipParametersKey, "EnableDeadGWDetect", 1) == 1)
      AddProblem<TtalvoSecurityProblemItem_RegEnableDeadGWDetect>(
          TtalvoSecurityProblemItem_RegEnableDeadGWDetect::kKindKey, {});
    if (KeepAliveTimeEnabled) {
      // A missing value stands for two hours (7,200,000 ms) and is therefore reported as too high.
      // Anything but exactly 300000 is a finding, and the time read goes into it for its name and
      // hash.
      const int32_t time = MachineDword(kTcpipParametersKey, "KeepAliveTime", 7200000);
      if (time != 300000)
        AddProblem<TtalvoSecurityProblemItem_RegKeepAliveTime>(
            TtalvoSecurityProblemItem_RegKeepAliveTime::kKindKey, {})
            ->Value = time;
    }
    // Here a missing value counts as 0, so the protection has to be set to 1 explicitly.
    if (NoNameReleaseOnDemandEnabled &&
        MachineDword(kNetBTParametersKey, "NoNameReleaseOnDemand", 0) != 1)
      AddProblem<TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand>(
          TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand::kKindKey, {});
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

void TtalvoSecurityHoleTest_DOSAttack::RepairProblem(TtalvoSecurityProblemItem* problem) {
  RunRepair(problem, [&] {
    PointChangeTool();
    // Stored results may be repaired on another system; outside the examined versions nothing is
    // written and the finding is not marked repaired.
    if (!Examined(GetOSVersion())) return;
    bool repaired = false;
    if (dynamic_cast<TtalvoSecurityProblemItem_RegSynAttackProtect*>(problem) != nullptr) {
      // The chain stops at the first failed write and the finding is not marked, though values
      // already written stay. SynAttackProtect becomes 1 even where it was 2, which the test also
      // accepts.
      repaired = WriteMachineDword(kTcpipParametersKey, "SynAttackProtect", 1) &&
                 WriteMachineDword(kTcpipParametersKey, "TcpMaxPortsExhausted", 5) &&
                 WriteMachineDword(kTcpipParametersKey, "TcpMaxHalfOpen", 500) &&
                 WriteMachineDword(kTcpipParametersKey, "TcpMaxHalfOpenRetried", 400);
    } else if (dynamic_cast<TtalvoSecurityProblemItem_RegEnableDeadGWDetect*>(problem) != nullptr) {
      repaired = WriteMachineDword(kTcpipParametersKey, "EnableDeadGWDetect", 0);
    } else if (dynamic_cast<TtalvoSecurityProblemItem_RegKeepAliveTime*>(problem) != nullptr) {
      repaired = WriteMachineDword(kTcpipParametersKey, "KeepAliveTime", 300000);
    } else if (dynamic_cast<TtalvoSecurityProblemItem_RegEnablePMTUDiscovery*>(problem) !=
               nullptr) {
      repaired = WriteMachineDword(kTcpipParametersKey, "EnablePMTUDiscovery", 0);
    } else if (dynamic_cast<TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand*>(problem) !=
               nullptr) {
      repaired = WriteMachineDword(kNetBTParametersKey, "NoNameReleaseOnDemand", 1);
    }
    // A kind that none of the branches knows leaves this false, so it is not reported as repaired.
    if (repaired) problem->RepairStatus = TSecurityRepairStatus::rsRepaired;
  });
}

// ==== Hosts file
// ==================================================================================

TtalvoSecurityHoleTest_HostsFileRedirection::TtalvoSecurityHoleTest_HostsFileRedirection(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Hosts File Redirections";
  TestDesc = "Test to determine if hosts file has any suspicious redirections";
  HelpContextID = 249;
  // The parts are joined as they are, so GetWindowsFolder has to end with a backslash. On the NT
  // family "C:\Windows\" gives "C:\Windows\System32\Drivers\Etc\hosts"; on other systems the file
  // is directly in the Windows folder.
  HostsFileName =
      GetWindowsFolder() + (IsWinNTFamily() ? "System32\\Drivers\\Etc\\" : "") + "hosts";
}

std::vector<std::string> TtalvoSecurityHoleTest_HostsFileRedirection::IgnoredLines() {
  std::vector<std::string> lines;
  for (const bool permanent : {false, true}) {
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    const std::string key = HostsIgnoreKey(permanent);
    if (!reg.OpenKeyReadOnly(key)) continue;
    std::vector<std::string> names;
    reg.GetKeyNames(names);
    // Walks the names that exist instead of counting up, so gaps in the numbering do no harm. A
    // line recorded in both keys appears twice, which does not matter to the lookup in
    // PerformTest.
    for (const std::string& name : names) {
      TtalvoRegistry sub(KEY_READ, false);
      sub.SetRootKey(HKEY_CURRENT_USER);
      if (!sub.OpenKeyReadOnly(key + "\\" + name)) continue;
      if (ReadDwordValue(sub, "").value_or(0) == 0) continue;
      if (std::optional<std::string> line = StoredHostsLine(sub)) lines.push_back(std::move(*line));
    }
  }
  return lines;
}

void TtalvoSecurityHoleTest_HostsFileRedirection::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  std::vector<std::string> lines;
  std::error_code ec;
  // A file that cannot be read leaves the list empty, and the test completes without findings.
  if (const std::optional<std::string> bytes = platform::readWholeFile(HostsFileName, ec)) {
    const uint32_t codePage = platform::Machine::current()->state().ansiCodePage;
    // Decoded with the same function and code page as in THostsRewrite::Load, so the lines stored
    // in findings equal those the repair looks for.
    lines = platform::splitTextLines(platform::decodeTextFile(*bytes, codePage).text);
  }
  const bool vistaOrLater = IsVistaOrLater();
  // Filled at the first redirection and kept for the rest of the pass, so a hosts file without any
  // costs no registry reads.
  std::optional<std::vector<std::string>> ignoredLines;
  const auto count = static_cast<int32_t>(lines.size());
  for (int32_t i = 0; i < count; ++i) {
    DoTestProgress(i, count, {});
    const std::string& line = lines[static_cast<size_t>(i)];
    const std::optional<THostsEntry> entry = ParseHostsLine(line);
    if (!entry || IsLocalHostsAddress(entry->IPAddress, vistaOrLater)) continue;
    if (!ignoredLines) ignoredLines = IgnoredLines();
    const bool ignored =
        std::any_of(ignoredLines->begin(), ignoredLines->end(),
                    [&](const std::string& l) { return platform::iequals(l, line); });
    // An ignored line still becomes a full finding, but in the other list. The choice is made for
    // the single line, not for the whole kind.
    auto* item = (ignored ? IgnoredProblemItems : ProblemItems)
                     ->AddEx<TtalvoSecurityProblemItem_HostsFileRedirection>();
    item->RefTestObject = this;
    item->SetGroupID(static_cast<int32_t>(TestGroup));
    // The untrimmed line and its 1-based number are what THostsRewrite::Add expects; a trimmed
    // copy would not match an indented line.
    item->Line = line;
    item->LineNo = i + 1;
    item->HostsFileName = HostsFileName;
    item->IPAddress = entry->IPAddress;
    item->HostName = entry->HostName;
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

void TtalvoSecurityHoleTest_HostsFileRedirection::RepairProblem(
    TtalvoSecurityProblemItem* problem) {
  auto* item = dynamic_cast<TtalvoSecurityProblemItem_HostsFileRedirection*>(problem);
  if (item == nullptr) return;
  // Done at the first repair of a run. The flag keeps later repairs from saving tsRepairing over
  // the status that CommitRepairs has to restore.
  if (FGathering && !HoldsRepairingStatus) {
    FStatusBeforeRepairs = Status();
    SetStatus(TTestStatus::tsRepairing);
    HoldsRepairingStatus = true;
  }
  RunRepair(item, [&] {
    // A stored finding names its file itself: only the machine's hosts file is changed.
    if (!platform::iequals(item->HostsFileName, HostsFileName)) return;
    PointChangeTool();
    if (!FGathering) {
      if (CommentOutHostsLine(HostsFileName, item->Line, item->LineNo))
        item->RepairStatus = TSecurityRepairStatus::rsRepaired;
      return;
    }
    // One rewrite serves the whole run, so the file is read at the first Add and written once,
    // however many lines are repaired.
    if (!FRewrite) FRewrite = std::make_unique<THostsRewrite>(HostsFileName);
    if (!FRewrite->Add(item->Line, item->LineNo)) return;
    item->RepairStatus = TSecurityRepairStatus::rsRepaired;
    // Kept so that a failed write can take the repaired status back. These are plain pointers, so
    // the findings must stay alive until CommitRepairs.
    FGathered.push_back(item);
  });
}

int32_t TtalvoSecurityHoleTest_HostsFileRedirection::CommitRepairs() {
  // The file is written before the status is restored, and the status comes back whether or not
  // the write succeeds.
  const int32_t failed = CommitRewrite();
  if (HoldsRepairingStatus) {
    HoldsRepairingStatus = false;
    SetStatus(FStatusBeforeRepairs);
  }
  return failed;
}

int32_t TtalvoSecurityHoleTest_HostsFileRedirection::CommitRewrite() {
  if (!FRewrite) return 0;
  // Both members are emptied before the write, so whatever its outcome the next repair starts with
  // a fresh reading of the file.
  const std::unique_ptr<THostsRewrite> rewrite = std::move(FRewrite);
  const std::vector<TtalvoSecurityProblemItem_HostsFileRedirection*> gathered =
      std::move(FGathered);
  // A moved-from vector is valid but its content is unspecified; clearing makes it certainly
  // empty.
  FGathered.clear();
  const size_t lines = rewrite->Count();
  if (rewrite->Commit()) {
    // A rewrite may exist with no line taken, when no Add succeeded. Commit then returns true
    // without writing, and there is nothing to log.
    if (lines > 0)
      LogLine("Security optimizer: commented out " +
              CountedLines(lines, " hosts line", " hosts lines") + " of " + HostsFileName +
              " in one rewrite");
    return 0;
  }
  LogLine("Security optimizer: the hosts file " + HostsFileName + " could not be rewritten; its " +
          CountedLines(lines, " line stays", " lines stay") + " as they were");
  // None of the gathered lines was changed, so their early repaired status is withdrawn and they
  // are shown checked again. The return value is their number; 0 means success.
  for (TtalvoSecurityProblemItem_HostsFileRedirection* item : gathered) {
    item->RepairStatus = TSecurityRepairStatus::rsFailedToRepair;
    item->SetCheckVisible(true);
    item->SetChecked(true);
    item->DoItemChangedVisual();
  }
  return static_cast<int32_t>(gathered.size());
}

void TtalvoSecurityHoleTest_HostsFileRedirection::EndRepairs() {
  // Writes what is still gathered. After an earlier CommitRepairs there is no rewrite left, so
  // this call does nothing to the file. Gathering ends afterwards, and later repairs write at
  // once.
  CommitRepairs();
  FGathering = false;
}

}  // namespace nimbrel
