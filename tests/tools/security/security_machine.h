// The security tests' machine: the template machine (Windows 7 SP1 64-bit) made current, with
// the Windows version, the user's rights and the services' run states switched on demand, .reg
// text loaded over the hives, and the tools' pauses off. Also a test of its own and its finding,
// for the tool's arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/current_machine.h"
#include "platform/registry/registry.h"
#include "platform/registry_dword.h"
#include "platform/text.h"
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
  //! A value of the current machine (64-bit view; a leading backslash of the key is dropped)
  //! as it is stored: its type and bytes; nullopt when missing.
  std::optional<platform::RegValue> RawValue(HKEY root, std::string_view key,
                                             std::string_view name) {
    if (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    platform::RegKeyHandle handle;
    if (platform::regOpenKey(root, key, 0,
                             platform::keyaccess::QueryValue | platform::keyaccess::Wow64_64Key,
                             handle.put()) != platform::regerr::Success)
      return std::nullopt;
    platform::RegValue v;
    if (platform::regQueryValue(handle.get(), name, v) != platform::regerr::Success)
      return std::nullopt;
    return v;
  }
  //! A REG_SZ or REG_EXPAND_SZ as text (its terminating zero dropped).
  std::optional<std::string> RegText(HKEY root, std::string_view key, std::string_view name) {
    auto v = RawValue(root, key, name);
    if (!v || (v->type != platform::regtype::Sz && v->type != platform::regtype::ExpandSz))
      return std::nullopt;
    std::string text =
        platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(v->data.data()), v->data.size());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  //! A user flag below the security optimizer's key.
  std::optional<uint32_t> UserFlag(std::string_view subkey, std::string_view name) {
    return Dword(HKEY_CURRENT_USER, std::string(kSecurityOptimizerKey) + std::string(subkey), name);
  }

  CurrentMachine machine_;
};

//! Tests of one class each, with their own two problem lists.
class SecurityTestsMachine : public SecurityMachine {
 protected:
  template <typename T>
  T& Make() {
    tests_.push_back(std::make_unique<T>(&problems_, &ignored_));
    return static_cast<T&>(*tests_.back());
  }
  //! Runs the test afresh: the findings of its problem list.
  std::vector<TtalvoSecurityProblemItem*> Run(TtalvoSecurityHoleTest& test) {
    problems_.Clear();
    ignored_.Clear();
    test.Include = true;
    test.InitializeTest(false);
    test.PerformTest();
    EXPECT_EQ(test.Status(), TTestStatus::tsCompleted);
    std::vector<TtalvoSecurityProblemItem*> found;
    for (int32_t i = 0; i < problems_.Count(); ++i) found.push_back(problems_.GetItem(i));
    return found;
  }
  template <typename T>
  T* Only(TtalvoSecurityHoleTest& test) {
    auto found = Run(test);
    EXPECT_LE(found.size(), 1u);
    return found.empty() ? nullptr : dynamic_cast<T*>(found.front());
  }

  TtalvoSecurityProblemItems problems_;
  TtalvoSecurityProblemItems ignored_;
  std::vector<std::unique_ptr<TtalvoSecurityHoleTest>> tests_;
};

}  // namespace nimbrel::test
