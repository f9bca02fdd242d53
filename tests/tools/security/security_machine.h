// The security tests' machine: the template machine (Windows 7 SP1 64-bit) made current, with
// the Windows version, the user's rights and the services' run states switched on demand, .reg
// text loaded over the hives, and the tools' pauses off. Also a test of its own and its finding,
// for the tool's arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/current_machine.h"
#include "platform/registry/registry.h"
#include "platform/registry_dword.h"
#include "tools/security/talvoSecurityOptimizerTool.h"

namespace nimbrel::test {

//! A finding of the fake test; repairs as the test says.
class FakeProblem : public TtalvoSecurityProblemItem {
 public:
  using TtalvoSecurityProblemItem::TtalvoSecurityProblemItem;
  std::string ClassName() const override { return "FakeProblem"; }
};

//! A test that files its Levels as findings and repairs them (or fails to, or raises).
class FakeTest : public TtalvoSecurityHoleTest {
 public:
  using TtalvoSecurityHoleTest::TtalvoSecurityHoleTest;
  std::string ClassName() const override { return "FakeTest" + Name; }
  void PerformTest() override {
    SetStatus(TTestStatus::tsTesting);
    DoTestBegin();
    for (int32_t level : Levels) {
      FakeProblem* p = AddProblem<FakeProblem>("Fake", Name + std::to_string(level));
      p->ProblemName = Name + " problem";
      p->SetThreatLevel(level);
    }
    if (Raise) throw std::runtime_error("the registry answered nonsense");
    SetStatus(TTestStatus::tsCompleted);
    DoTestEnd();
  }
  void RepairProblem(TtalvoSecurityProblemItem* problem) override {
    ++Repairs;
    RunRepair(problem, [&] {
      if (DuringRepair) DuringRepair();
      if (RepairSucceeds) problem->RepairStatus = TSecurityRepairStatus::rsRepaired;
    });
  }

  std::string Name;
  std::vector<int32_t> Levels;
  bool Raise = false;
  bool RepairSucceeds = true;
  int32_t Repairs = 0;
  std::function<void()> DuringRepair;
};

//! Adds a fake test to a tool's list (quick and included), filing levels.
inline FakeTest& AddFakeTest(TtalvoSecurityOptimizerTool& tool, std::string name,
                             std::vector<int32_t> levels,
                             TSecurityTestGroup group = TSecurityTestGroup::stg_NetworkSettings) {
  TtalvoSecurityTestItem* row =
      tool.TestItems().AddTest(SecurityTestClass<FakeTest>(), group, tool.OptionsKey() + "\\Tests");
  auto& test = static_cast<FakeTest&>(*row->TestObject());
  test.Name = std::move(name);
  test.TestName = test.Name;
  test.Levels = std::move(levels);
  test.Include = true;
  return test;
}

class SecurityMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation();
    TtalvoSecurityOptimizerTool::SetPausesEnabled(false);
  }
  void TearDown() override { TtalvoSecurityOptimizerTool::SetPausesEnabled(true); }

  //! Windows by its version numbers; 5.1 is XP 32-bit, the others 64-bit.
  void SetVersion(uint32_t major, uint32_t minor) {
    machine_.machine().update([&](platform::MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
      s.os.is64Bit = major > 5;
    });
    InitFoundation();
  }
  void SetAdmin(bool admin) {
    machine_.machine().update([&](platform::MachineState& s) { s.isAdmin = admin; });
  }
  void SetRunState(const std::string& service, uint32_t state) {
    machine_.machine().update([&](platform::MachineState& s) { s.serviceStates[service] = state; });
  }
  //! The run state as machine.json holds it (1, stopped, when the service is not listed).
  uint32_t RunState(const std::string& service) {
    auto states = platform::Machine::open(machine_.root())->state().serviceStates;
    auto it = states.find(service);
    return it == states.end() ? 1 : it->second.state;
  }
  void Import(std::string_view regText) {
    std::string error;
    ASSERT_EQ(platform::importRegText(std::string(regText), &error), platform::regerr::Success)
        << error;
  }
  //! A REG_DWORD of the current machine (64-bit view; a leading backslash of the key is
  //! dropped); nullopt when missing or not a DWORD.
  std::optional<uint32_t> Dword(HKEY root, std::string_view key, std::string_view name) {
    if (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    return RegistryDword(root, key, name);
  }
  //! A user flag below the security optimizer's key.
  std::optional<uint32_t> UserFlag(std::string_view subkey, std::string_view name) {
    return Dword(HKEY_CURRENT_USER, std::string(kSecurityOptimizerKey) + std::string(subkey), name);
  }

  CurrentMachine machine_;
};

}  // namespace nimbrel::test
