// A repair run of the security optimizer over the services and the hosts file: the hosts lines of
// a run go into one checked rewrite, the registry is committed after each finding (a failed
// commit fails the finding and the repair, and leaves the service alone), a repair killed midway
// leaves the hives, the services and the hosts file agreeing, and a blank-padded hosts line stays
// ignored over passes with one stored entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/registry/registry_store.h"
#include "security_machine.h"
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"

namespace nimbrel {
namespace {

// Two services with opposite settings: RemoteRegistry starts automatically (Start 2) and wuauserv
// is disabled (Start 4). The repairs are expected to swap these, to 4 and 2.
constexpr const char* kServices = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\RemoteRegistry]
"Type"=dword:00000020
"Start"=dword:00000002
"ImagePath"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,73,00,76,00,\
  63,00,68,00,6f,00,73,00,74,00,2e,00,65,00,78,00,65,00,00,00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\wuauserv]
"Type"=dword:00000020
"Start"=dword:00000004
"ImagePath"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,73,00,76,00,\
  63,00,68,00,6f,00,73,00,74,00,2e,00,65,00,78,00,65,00,00,00
)";
constexpr const char* kHostsFile = "C:\\Windows\\System32\\Drivers\\Etc\\hosts";
constexpr const char* kHosts = "127.0.0.1 localhost\r\n1.2.3.4 a.example\r\n5.6.7.8 b.example\r\n";

//! A tree whose commits fail while Failing is set; everything else goes to the tree it wraps.
class FailingCommitStore final : public platform::RegistryStore {
 public:
  explicit FailingCommitStore(std::shared_ptr<platform::RegistryStore> inner)
      : inner_(std::move(inner)) {}
  // Reads and writes reach the wrapped tree even while commits fail, so a changed value can be
  // read back although it was not stored.
  long keyExists(std::string_view p) override { return inner_->keyExists(p); }
  long keyName(std::string_view p, std::string& n) override { return inner_->keyName(p, n); }
  long keyInfo(std::string_view p, platform::RegKeyInfo& i) override {
    return inner_->keyInfo(p, i);
  }
  long subKeyNames(std::string_view p, std::vector<std::string>& n) override {
    return inner_->subKeyNames(p, n);
  }
  long valueNames(std::string_view p, std::vector<std::string>& n) override {
    return inner_->valueNames(p, n);
  }
  long getValue(std::string_view p, std::string_view n, platform::RegValue& v) override {
    return inner_->getValue(p, n, v);
  }
  long createKey(std::string_view p, bool* created) override {
    return inner_->createKey(p, created);
  }
  long setValue(std::string_view p, std::string_view n, const platform::RegValue& v) override {
    return inner_->setValue(p, n, v);
  }
  long deleteValue(std::string_view p, std::string_view n) override {
    return inner_->deleteValue(p, n);
  }
  long deleteKey(std::string_view p) override { return inner_->deleteKey(p); }
  std::optional<platform::RegKeySecurity> explicitSecurity(std::string_view p) override {
    return inner_->explicitSecurity(p);
  }
  long setSecurity(std::string_view p, const platform::RegKeySecurity& s) override {
    return inner_->setSecurity(p, s);
  }
  bool hasExplicitSecurity() override { return inner_->hasExplicitSecurity(); }
  bool isVolatile(std::string_view p) override { return inner_->isVolatile(p); }
  long setVolatile(std::string_view p) override { return inner_->setVolatile(p); }
  // A failing flush does not reach the wrapped tree at all, so its changes stay uncommitted and
  // dirty goes on reporting that tree's own state.
  long flush() override { return Failing ? platform::regerr::CantWrite : inner_->flush(); }
  bool dirty() const override { return inner_->dirty(); }

  // True from the start, so the first commit after the store is put in place already fails.
  bool Failing = true;

 private:
  // Shared ownership keeps the wrapped tree alive once this object has taken its place in the
  // registry.
  std::shared_ptr<platform::RegistryStore> inner_;
};

// Fixture of a machine with two services to repair and two redirecting hosts lines. Analysed gives
// a tool that has examined it, and the helpers read the findings, the services and the hosts file
// before and after a repair.
class RepairRun : public test::SecurityMachine {
 protected:
  void SetUp() override {
    SecurityMachine::SetUp();
    Import(kServices);
    ASSERT_FALSE(platform::writeWholeFile("C:\\Windows\\System32\\svchost.exe", "MZ"));
    // Run states use the Windows service codes, 4 for running and 1 for stopped. They are easily
    // confused with the Start values, where 4 means disabled: RemoteRegistry begins with Start 2
    // and state 4, wuauserv with Start 4 and state 1.
    SetRunState("RemoteRegistry", 4);
    SetRunState("wuauserv", 1);
    WriteHosts(kHosts);
    // The starting state has to be in the hive files, because the tests with a killed repair read
    // the machine again from disk.
    ASSERT_EQ(platform::flushRegistry(), 0);
  }
  void WriteHosts(const std::string& text) {
    ASSERT_FALSE(platform::writeWholeFile(kHostsFile, text));
  }
  static std::string Hosts() {
    std::error_code ec;
    return platform::readWholeFile(kHostsFile, ec).value_or("(missing)");
  }
  // Each call makes a new tool and examines the machine as it is now, so a second call shows what
  // a repair left. The caller owns the tool.
  static std::unique_ptr<TtalvoSecurityOptimizerTool> Analysed() {
    auto tool =
        std::make_unique<TtalvoSecurityOptimizerTool>(TLogUsageType::tlutHomepage, true, 100, 500);
    // Without this the analysis would take its random pauses and slow the tests down.
    tool->SkipSleepRandom = true;
    tool->StartQuickOptimization(false);
    return tool;
  }
  // Returns null when the kind was not found, which the tests use to say that a service is in
  // order. The item belongs to the tool's list, so the tool must outlive the pointer.
  static TtalvoSecurityProblemItem* Finding(TtalvoSecurityOptimizerTool& tool,
                                            const std::string& kindId) {
    for (int32_t i = 0; i < tool.ProblemItems().Count(); ++i)
      if (tool.ProblemItems().GetItem(i)->KindId() == kindId) return tool.ProblemItems().GetItem(i);
    return nullptr;
  }
  // Takes the list as an argument because the tests ask for both the open and the ignored
  // findings. The lines are as read from the file, in list order.
  static std::vector<std::string> HostsFindings(TtalvoSecurityProblemItems& list) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < list.Count(); ++i)
      if (auto* h = dynamic_cast<TtalvoSecurityProblemItem_HostsFileRedirection*>(list.GetItem(i)))
        lines.push_back(h->Line);
    return lines;
  }
  std::optional<uint32_t> Start(const std::string& service) {
    return Dword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service, "Start");
  }

  //! Repairs the checked findings in a child process that is killed as the repair of the
  //! finding kill picks begins (counting from 1); then the machine is read afresh from its files.
  void RepairKilledAt(const std::function<bool(TtalvoSecurityProblemItem&, int)>& kill) {
    // The child works on its own copy of the memory but on the same files, so what it stored
    // before its death is all that the parent can see of the repair.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto tool = Analysed();
      int n = 0;
      // The tool calls this as it begins a finding, before that finding is repaired. With n == 2
      // the first finding is therefore complete and the second untouched.
      tool->OnProblemRepairBegin = [&](void*, TtalvoSecurityProblemItem* problem) {
        // SIGKILL cannot be caught, so no destructor or handler gets to write anything more, as in
        // a power cut for the process.
        if (kill(*problem, ++n)) raise(SIGKILL);
      };
      // An exception must not leave this block, or the child would go on running the parent's
      // tests; it ends at _exit instead, which the parent reports as a failure.
      try {
        tool->RepairAdvanced(TSelectionMode::rmChecked);
      } catch (...) {
      }
      _exit(3);  // the repair ended before the finding it was to be killed at
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The repair must have died by the signal. A normal end, such as exit code 3, means that the
    // chosen finding was not reached and the checks after it would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The parent's machine still holds the state from before the fork, so it is opened again from
    // the same root to show what the child really stored.
    platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
    InitFoundation();
  }
};

TEST_F(RepairRun, TheHostsLinesOfARunAreCommentedOutInOneRewriteThatSaysSo) {
  auto tool = Analysed();
  EXPECT_EQ(HostsFindings(tool->ProblemItems()),
            (std::vector<std::string>{"1.2.3.4 a.example", "5.6.7.8 b.example"}));
  tool->RepairAdvanced(TSelectionMode::rmChecked);
  EXPECT_EQ(Hosts(), HostsFileHeader("\r\n") +
                         "127.0.0.1 localhost\r\n#Corvane: 1.2.3.4 a.example\r\n#Corvane: 5.6.7.8 "
                         "b.example\r\n");
  std::error_code ec;
  const std::string log = platform::readWholeFile(LogFileName(), ec).value_or("");
  // The file's content would be the same after two rewrites, so the log line is what shows that
  // both lines went into one.
  EXPECT_NE(log.find("Security optimizer: commented out 2 hosts lines of " +
                     std::string(kHostsFile) + " in one rewrite"),
            std::string::npos)
      << log;
  // The temporary tool lives until the end of the whole expression, long enough for its list to be
  // read.
  EXPECT_TRUE(HostsFindings(Analysed()->ProblemItems()).empty());
}

// THostsRewrite is used in two steps: Add marks the lines to comment out, and Commit writes them
// together if the file still has the bytes that were read.
TEST_F(RepairRun, ARewriteIsMadeOnlyOverTheBytesItRead) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::pair<std::string, int32_t>> lines;  // line, line number
    std::string changedMeanwhile;                        // empty: the file stays
    bool written;
    std::string after;  // "HEADER" stands for the header with CR LF
  };
  const std::string utf16 = platform::encodeTextFile("1.2.3.4 a.example\r\n5.6.7.8 b.example\r\n",
                                                     platform::TextFileEncoding::Utf16Le, 1252);
  const Case cases[] = {
      {"a line found by its text when its number moved, equal lines one each",
       "# x\r\n1.2.3.4 a\r\n1.2.3.4 a\r\n",
       {{"1.2.3.4 a", 1}, {"1.2.3.4 a", 1}},
       "",
       true,
       "HEADER# x\r\n#Corvane: 1.2.3.4 a\r\n#Corvane: 1.2.3.4 a\r\n"},
      {"a file changed since it was read is left as it now is",
       "1.2.3.4 a\r\n",
       {{"1.2.3.4 a", 1}},
       "1.2.3.4 a\r\n9.9.9.9 z\r\n",
       false,
       "1.2.3.4 a\r\n9.9.9.9 z\r\n"},
      {"UTF-16 keeps its encoding", utf16, {{"5.6.7.8 b.example", 2}}, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHosts(c.before);
    THostsRewrite rewrite(kHostsFile);
    for (const auto& [line, no] : c.lines) EXPECT_TRUE(rewrite.Add(line, no));
    // A line that is not in the file is refused, and the refusal does not spoil the lines added
    // before: Commit still writes them.
    EXPECT_FALSE(rewrite.Add("0.0.0.0 none", 1)) << "no such line";
    // The change has to come after the lines were added and before Commit, so that the bytes on
    // disk differ from those the rewrite worked on.
    if (!c.changedMeanwhile.empty()) WriteHosts(c.changedMeanwhile);
    EXPECT_EQ(rewrite.Commit(), c.written);
    std::string after = c.after;
    // An empty text marks the UTF-16 case. Its expected file is encoded as a whole, so the header
    // too must be in the file's own encoding.
    if (after.empty()) {
      after = platform::encodeTextFile(
          HostsFileHeader("\r\n") + "1.2.3.4 a.example\r\n#Corvane: 5.6.7.8 b.example\r\n",
          platform::TextFileEncoding::Utf16Le, 1252);
    } else if (after.rfind("HEADER", 0) == 0) {
      // The case of the changed file has no such word, because a refused rewrite must not add a
      // header either.
      after.replace(0, 6, HostsFileHeader("\r\n"));
    }
    EXPECT_EQ(Hosts(), after);
  }
}

TEST_F(RepairRun, AFailedCommitFailsTheRegistryFindingsAndTheRepairButNotTheHostsFile) {
  auto registry = platform::MachineRegistry::current();
  // Only the System hive is wrapped, since it holds the services' keys; commits of the other hives
  // go on as usual.
  registry->replaceStore(platform::HiveId::System, std::make_shared<FailingCommitStore>(
                                                       registry->store(platform::HiveId::System)));
  auto tool = Analysed();
  ASSERT_NE(Finding(*tool, "RemoteRegistry"), nullptr);
  ASSERT_NE(Finding(*tool, "wuauserv"), nullptr);
  try {
    // The exception comes once the run is over, not at the first failed commit: both services have
    // their status, the hosts file is rewritten and the description is filled in, as the checks
    // below show.
    tool->RepairAdvanced(TSelectionMode::rmChecked);
    ADD_FAILURE() << "the repair did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Writing the registry failed (error 1013)");
  }
  for (const char* service : {"RemoteRegistry", "wuauserv"}) {
    SCOPED_TRACE(service);
    TtalvoSecurityProblemItem* found = Finding(*tool, service);
    EXPECT_EQ(found->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
    EXPECT_TRUE(found->GetChecked()) << "repairable again";
  }
  EXPECT_EQ(RunState("RemoteRegistry"), 4u) << "not stopped while its start type is not stored";
  EXPECT_EQ(RunState("wuauserv"), 1u) << "not started either";
  EXPECT_NE(Hosts().find("#Corvane: 5.6.7.8 b.example"), std::string::npos)
      << "the file is no registry";
  EXPECT_NE(tool->RepairResultsDescription.find(" Failed to repair "), std::string::npos)
      << tool->RepairResultsDescription;
}

TEST_F(RepairRun, AKilledRepairLeavesHivesServicesAndHostsAgreeing) {
  // Killed as the second finding's repair begins: the updates are done, the rest is not.
  RepairKilledAt([](TtalvoSecurityProblemItem&, int n) { return n == 2; });
  // The updates service is repaired first, and its new start type is in the hive file together
  // with its running state. RemoteRegistry, the second finding, still has both of its old values.
  EXPECT_EQ(Start("wuauserv"), 2u);
  EXPECT_EQ(RunState("wuauserv"), 4u);
  EXPECT_EQ(Start("RemoteRegistry"), 2u);
  EXPECT_EQ(RunState("RemoteRegistry"), 4u);
  EXPECT_EQ(Hosts(), kHosts);
  auto next = Analysed();
  EXPECT_EQ(Finding(*next, "wuauserv"), nullptr);
  EXPECT_NE(Finding(*next, "RemoteRegistry"), nullptr);
  EXPECT_EQ(HostsFindings(next->ProblemItems()).size(), 2u);
  // The tool belongs to the machine as it was read after the first kill, so it is dropped before
  // the next call replaces that machine.
  next.reset();

  // Killed in the middle of the hosts lines: both services are done, the file is untouched
  // (its lines are written together), and the next pass finds both lines again.
  RepairKilledAt([](TtalvoSecurityProblemItem& problem, int) {
    auto* hosts = dynamic_cast<TtalvoSecurityProblemItem_HostsFileRedirection*>(&problem);
    return hosts != nullptr && hosts->LineNo == 3;
  });
  EXPECT_EQ(Start("RemoteRegistry"), 4u);
  EXPECT_EQ(RunState("RemoteRegistry"), 1u);
  EXPECT_EQ(Hosts(), kHosts);
  next = Analysed();
  EXPECT_EQ(Finding(*next, "RemoteRegistry"), nullptr);
  EXPECT_EQ(HostsFindings(next->ProblemItems()).size(), 2u);
}

TEST_F(RepairRun, ABlankPaddedHostsLineStaysIgnoredWithOneStoredEntryOverThreePasses) {
  // The blanks in front and the tab and blank at the end are the point of the test: if they were
  // lost on storing or on comparing, the line would return as a finding or be stored anew.
  WriteHosts("127.0.0.1 localhost\r\n  1.2.3.4 a.example\t \r\n");
  const std::string key = std::string(kSecurityOptimizerKey) + "\\Ignore\\HostsFileRedirection";
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    auto tool = Analysed();
    // The first pass finds the line and ignores it for good; the second and third must place it
    // among the ignored ones from the stored entry.
    EXPECT_EQ(HostsFindings(tool->ProblemItems()).size(), pass == 1 ? 1u : 0u);
    EXPECT_EQ(HostsFindings(tool->IgnoredProblemItems()).size(), pass == 1 ? 0u : 1u);
    // Called in each pass, also when the line is already ignored, so a second entry would appear
    // as subkey 1 in the list read below.
    tool->IgnoreAllPermanently();
    std::vector<std::string> subkeys;
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKeyReadOnly(key));
    reg.GetKeyNames(subkeys);
    EXPECT_EQ(subkeys, std::vector<std::string>{"0"});
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, key + "\\0", "Line"), "  1.2.3.4 a.example\t ")
        << "stored as read";
  }
}

}  // namespace
}  // namespace nimbrel
