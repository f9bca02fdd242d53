// The service tests on the template machine: what they find by Windows version, start type and
// update setting, and what their repairs change in the hives and the services' run states.
#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/registry/registry_store.h"
#include "platform/services/services.h"
#include "security_machine.h"

namespace nimbrel {
namespace {

using ServiceTests = test::SecurityMachine;

// Both services come from one import, in opposite states: RemoteRegistry has "Start" 2 (automatic)
// and wuauserv 4 (disabled). Each is therefore a finding before a test changes anything, and
// several tests below rely on that without calling SetStart. Messenger has no key here.
constexpr const char* kServiceKeys = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\RemoteRegistry]
"Type"=dword:00000020
"Start"=dword:00000002
"ImagePath"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,73,00,76,00,\
  63,00,68,00,6f,00,73,00,74,00,2e,00,65,00,78,00,65,00,20,00,2d,00,6b,00,20,00,\
  72,00,65,00,67,00,73,00,76,00,63,00,00,00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\wuauserv]
"Type"=dword:00000020
"Start"=dword:00000004
"ImagePath"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,73,00,76,00,\
  63,00,68,00,6f,00,73,00,74,00,2e,00,65,00,78,00,65,00,20,00,2d,00,6b,00,20,00,\
  6e,00,65,00,74,00,73,00,76,00,63,00,73,00,00,00
)";

class Services : public ServiceTests {
 protected:
  // The base SetUp has to run first, since the import and the file write go to the machine it
  // prepares. The two bytes in svchost.exe are enough for a start to succeed; the repair test
  // deletes the file to make one fail.
  void SetUp() override {
    ServiceTests::SetUp();
    Import(kServiceKeys);
    ASSERT_FALSE(platform::writeWholeFile("C:\\Windows\\System32\\svchost.exe", "MZ"));
  }
  // Passing nullopt deletes the value, which the tests treat as a case of its own beside "Start"
  // 4. The ASSERT in here only leaves this helper: a failed write marks the test as failed, but
  // the calling test carries on.
  void SetStart(const std::string& service, std::optional<uint32_t> start) {
    const std::string key = "SYSTEM\\ControlSet001\\Services\\" + service;
    if (start) {
      ASSERT_TRUE(WriteRegistryInteger(key, "Start", static_cast<int32_t>(*start), false,
                                       HKEY_LOCAL_MACHINE));
    } else {
      DeleteRegistryValue(HKEY_LOCAL_MACHINE, key, "Start", false);
    }
  }
  // Same convention as SetStart: nullopt means that updates are not configured, so the value is
  // removed and not set to 0.
  void SetAUOptions(std::optional<uint32_t> options) {
    if (options) {
      ASSERT_TRUE(WriteRegistryInteger(std::string(kAutoUpdateKey), "AUOptions",
                                       static_cast<int32_t>(*options), true, HKEY_LOCAL_MACHINE));
    } else {
      DeleteRegistryValue(HKEY_LOCAL_MACHINE, kAutoUpdateKey, "AUOptions", true);
    }
  }
  // Reads through CurrentControlSet while SetStart and the imports write ControlSet001, so the
  // expectations hold only as long as set 1 is the machine's current one.
  std::optional<uint32_t> Start(const std::string& service) {
    return Dword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service, "Start");
  }
  // The fixture owns the new test and the caller gets a reference. It stays valid when more tests
  // are made, because a growing vector moves the unique_ptrs and not the objects. All tests made
  // here report into the same two lists.
  template <typename T>
  T& Make() {
    tests_.push_back(std::make_unique<T>(&problems_, &ignored_));
    return static_cast<T&>(*tests_.back());
  }
  // Clears the shared list before the run, so a finding from an earlier run can't be mistaken for
  // a new one. The result points into that list: read it before the next call. More than one
  // finding fails the test and also gives nullptr.
  TtalvoSecurityProblemItem* Found(TtalvoSecurityHoleTest& test) {
    problems_.Clear();
    test.PerformTest();
    EXPECT_LE(problems_.Count(), 1);
    return problems_.Count() == 1 ? problems_.GetItem(0) : nullptr;
  }
  // The path is given without Wow6432Node, although the key itself lies below it in the Software
  // hive, as the restart test checks.
  bool RebootFlagged() {
    return ReadRegistryBool("\\software\\talvo\\Corvane\\RebootFlag", "reboot", HKEY_LOCAL_MACHINE,
                            false, false);
  }

  // Declared before tests_ on purpose to keep: members are destroyed in reverse order, so the
  // tests go before the lists whose addresses they were given.
  TtalvoSecurityProblemItems problems_;
  TtalvoSecurityProblemItems ignored_;
  std::vector<std::unique_ptr<TtalvoSecurityHoleTest>> tests_;
};

TEST_F(Services, AutomaticUpdatesByVersionStartTypeAndSetting) {
  // Per version, rows for Start 2, 3, 4 and missing, columns for "AUOptions" missing, 1, 3, 5:
  // 1 where the test finds a problem.
  struct Version {
    const char* name;
    uint32_t major, minor;
    const char* grid[4];
  };
  // To read a cell, take Windows 8 with "Start" 3: row 1 is "1101", so only "AUOptions" 3 passes.
  // Windows 7 has "1111" in that row, so a manual start is a problem there whatever the setting.
  // On Windows 10 the setting plays no part, and only a disabled or missing start type is
  // reported.
  const Version versions[] = {
      {"XP", 5, 1, {"1101", "1111", "1111", "1111"}},
      {"7", 6, 1, {"1101", "1111", "1111", "1111"}},
      {"8", 6, 2, {"1101", "1101", "1111", "1111"}},
      {"10", 10, 0, {"0000", "0000", "1111", "1111"}},
  };
  const std::optional<uint32_t> starts[] = {2, 3, 4, std::nullopt};
  const std::optional<uint32_t> options[] = {std::nullopt, 1, 3, 5};
  for (const Version& v : versions) {
    // The version is set before the test object is made, so that construction and runs both see
    // the same Windows.
    SetVersion(v.major, v.minor);
    auto& test = Make<TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates>();
    for (size_t s = 0; s < 4; ++s) {
      SetStart("wuauserv", starts[s]);
      for (size_t o = 0; o < 4; ++o) {
        SCOPED_TRACE(std::string("Windows ") + v.name + ", row " + std::to_string(s) + ", column " +
                     std::to_string(o));
        SetAUOptions(options[o]);
        TtalvoSecurityProblemItem* found = Found(test);
        // An ASSERT, so a wrong cell ends the whole test. A null result that gets past it was
        // expected, and the field checks are skipped.
        ASSERT_EQ(found != nullptr, v.grid[s][o] == '1');
        if (found == nullptr) continue;
        EXPECT_EQ(found->ClassName(), "TtalvoSecurityProblemItem_WindowsServiceNotRunning");
        EXPECT_EQ(found->ProblemName, "Windows Automatic Updates Service is Disabled");
        EXPECT_EQ(found->ThreatLevel(), 6);
        EXPECT_EQ(found->HelpContextID, 258);
        EXPECT_EQ(found->KindId(), "wuauserv");
        EXPECT_EQ(found->RefTestObject, &test);
        EXPECT_EQ(found->GroupID(), 0);
      }
    }
    // Each grid ends in a 1, so this looks at a run that has just found a problem: finding one
    // still counts as completed.
    EXPECT_EQ(test.Status(), TTestStatus::tsCompleted);
  }
}

TEST_F(Services, RiskyServicesAreAProblemOnlyWhenTheyStartAutomatically) {
  for (const char* name : {"RemoteRegistry", "Messenger"}) {
    SCOPED_TRACE(name);
    // The two classes differ, so one branch is cast to the common base to give the conditional a
    // single type. Only the chosen branch runs, so one test object is made per name.
    TtalvoSecurityHoleTest_WindowsServiceRunning& test =
        std::string(name) == "RemoteRegistry"
            ? static_cast<TtalvoSecurityHoleTest_WindowsServiceRunning&>(
                  Make<TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry>())
            : Make<TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger>();
    SetRunState(name, 4);  // running, whatever its start type
    // The first row spells out the pair type because the compiler deduces the list's element type
    // from it; the braced rows after it can't supply one.
    for (auto [start, problem] : {std::pair<std::optional<uint32_t>, bool>{2, true},
                                  {0, false},
                                  {1, false},
                                  {3, false},
                                  {4, false},
                                  {std::nullopt, false}}) {
      SetStart(name, start);
      TtalvoSecurityProblemItem* found = Found(test);
      // 99 stands for a missing value in the failure message, as it is none of the start types
      // tried.
      EXPECT_EQ(found != nullptr, problem) << start.value_or(99);
      if (found == nullptr) continue;
      EXPECT_EQ(found->ClassName(), "TtalvoSecurityProblemItem_WindowsServiceRunning");
      EXPECT_EQ(found->KindId(), name);
      EXPECT_EQ(found->ThreatLevel(), std::string(name) == "Messenger" ? 2 : 7);
    }
  }
}

TEST_F(Services, DisablingARiskyServiceStopsIt) {
  auto& test = Make<TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry>();
  SetRunState("RemoteRegistry", 4);
  TtalvoSecurityProblemItem* found = Found(test);
  ASSERT_NE(found, nullptr);
  // The repair works on two levels, the start type in the registry and the running service. The
  // checks on the finding come before the last Found call, which clears the list it lives in.
  found->Repair();
  EXPECT_EQ(found->RepairStatus, TSecurityRepairStatus::rsRepaired);
  EXPECT_EQ(Start("RemoteRegistry"), 4u);
  EXPECT_EQ(RunState("RemoteRegistry"), 1u) << "stopped, in machine.json";
  EXPECT_FALSE(found->RestartRequired);
  EXPECT_FALSE(RebootFlagged());
  EXPECT_EQ(test.Status(), TTestStatus::tsCompleted) << "the status is back";
  EXPECT_EQ(Found(test), nullptr);
}

TEST_F(Services, AStopThatADependentRefusesFlagsARestart) {
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\RegistryWatcher]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="C:\\Windows\\System32\\svchost.exe"
"DependOnService"=hex(7):52,00,65,00,6d,00,6f,00,74,00,65,00,52,00,65,00,67,00,69,00,73,00,\
  74,00,72,00,79,00,00,00,00,00
)");
  // Both services must be running: the service manager refuses a stop only while a dependent is
  // active. The repair then counts as done, because the start type is already 4, and leaves the
  // stop to a restart.
  SetRunState("RemoteRegistry", 4);
  SetRunState("RegistryWatcher", 4);
  auto& test = Make<TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry>();
  TtalvoSecurityProblemItem* found = Found(test);
  ASSERT_NE(found, nullptr);
  found->Repair();
  EXPECT_EQ(found->RepairStatus, TSecurityRepairStatus::rsRepaired) << "disabled all the same";
  EXPECT_EQ(Start("RemoteRegistry"), 4u);
  EXPECT_EQ(RunState("RemoteRegistry"), 4u) << "still running";
  EXPECT_TRUE(found->RestartRequired);
  EXPECT_TRUE(RebootFlagged());
  // The reboot flag's key is volatile: gone after the next restart.
  auto store = platform::MachineRegistry::current()->store(platform::HiveId::Software);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->isVolatile("Wow6432Node\\talvo\\Corvane\\RebootFlag"))
      << "the program's 32-bit view";
  // The parent key must stay permanent, or everything else stored below it would vanish at the
  // restart along with the flag.
  EXPECT_FALSE(store->isVolatile("Wow6432Node\\talvo\\Corvane"));
}

TEST_F(Services, WithoutAdministratorRightsNothingChanges) {
  SetRunState("RemoteRegistry", 4);
  SetStart("wuauserv", 4);
  // The user's rights are the process's from its start: the machine is opened again.
  ASSERT_EQ(platform::flushRegistry(), 0);
  SetAdmin(false);
  platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
  InitFoundation();
  auto& updates = Make<TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates>();
  auto& remote = Make<TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry>();
  // PerformTest is called directly because Found would clear the first finding before the second
  // is made, and the loop needs both.
  updates.PerformTest();
  remote.PerformTest();
  ASSERT_EQ(problems_.Count(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    TtalvoSecurityProblemItem* item = problems_.GetItem(i);
    item->Repair();
    EXPECT_EQ(item->RepairStatus, TSecurityRepairStatus::rsFailedToRepair) << item->KindId();
    EXPECT_TRUE(item->GetCheckVisible()) << "it can be tried again";
  }
  EXPECT_EQ(Start("RemoteRegistry"), 2u);
  EXPECT_EQ(Start("wuauserv"), 4u);
  EXPECT_EQ(RunState("RemoteRegistry"), 4u);
  EXPECT_EQ(RunState("wuauserv"), 1u);
  // What the manager itself refuses such a user.
  platform::SC_HANDLE manager = 0;
  // Reading access to the manager is still granted, so the refusals below come from the rights
  // asked for on each service. Neither open succeeds, which leaves only the manager handle to
  // close.
  ASSERT_EQ(platform::scOpenManager("", "", platform::svcaccess::GenericRead, &manager), 0u);
  platform::SC_HANDLE service = 0;
  EXPECT_EQ(platform::scOpenService(manager, "RemoteRegistry", platform::svcaccess::Stop, &service),
            platform::svcerr::AccessDenied);
  EXPECT_EQ(platform::scOpenService(manager, "wuauserv", platform::svcaccess::Start, &service),
            platform::svcerr::AccessDenied);
  platform::scCloseHandle(manager);
}

TEST_F(Services, TheUpdatesRepairStartsTheServiceAndTurnsUpdatesOn) {
  struct Case {
    const char* what;
    std::optional<uint32_t> optionsBefore;
    bool program;  // svchost.exe is there
    uint32_t optionsAfter;
    uint32_t runState;
    bool restart;
  };
  // "AUOptions" 3 is kept, while 1, 5 and a missing value all become 2. In the last row the start
  // type and setting are still repaired, but the service can't start, so its run state stays 1 and
  // a restart is asked for.
  const Case cases[] = {
      {"updates off", 1, true, 2, 4, false},
      {"updates not configured", std::nullopt, true, 2, 4, false},
      {"updates on", 3, true, 3, 4, false},
      {"the service's program is missing", 5, false, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case begins from a disabled, stopped service, since the one before it left "Start" at
    // 2 and usually a running service.
    SetStart("wuauserv", 4);
    SetRunState("wuauserv", 1);
    SetAUOptions(c.optionsBefore);
    if (!c.program) {
      ASSERT_FALSE(platform::deleteFile("C:\\Windows\\System32\\svchost.exe"));
    }
    auto& test = Make<TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates>();
    TtalvoSecurityProblemItem* found = Found(test);
    ASSERT_NE(found, nullptr);
    found->Repair();
    EXPECT_EQ(found->RepairStatus, TSecurityRepairStatus::rsRepaired);
    EXPECT_EQ(Start("wuauserv"), 2u);
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, kAutoUpdateKey, "AUOptions"), c.optionsAfter);
    EXPECT_EQ(RunState("wuauserv"), c.runState);
    EXPECT_EQ(found->RestartRequired, c.restart);
    if (!c.program) {
      ASSERT_FALSE(platform::writeWholeFile("C:\\Windows\\System32\\svchost.exe", "MZ"));
    }
  }
  // The update agent is registered again on the way (regsvr32 on 64-bit Windows).
  const std::string log = test::readFile(machine_.root() / "run/commands.log");
  // Sysnative is the name under which a 32-bit process reaches the 64-bit System32 folder. The log
  // covers all four cases, so one matching line is enough.
  EXPECT_NE(log.find("regsvr32.exe\" /s \"C:\\Windows\\Sysnative\\wuaueng.dll\""),
            std::string::npos)
      << log;
}

TEST_F(Services, SettingsAndTheStoredServiceName) {
  auto& test = Make<TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry>();
  const std::string key = std::string(kSecurityOptimizerKey) + "\\Options";
  test.LoadSettings(key);
  EXPECT_TRUE(test.Include) << "DefInclude when nothing is stored";
  test.Include = false;
  test.SaveSettings(key);
  EXPECT_EQ(UserFlag("\\Options\\RemoteRegistry", ""), 0u);
  // Set to the opposite of what was saved, so the false checked next can only come from the stored
  // settings.
  test.Include = true;
  test.LoadSettings(key);
  EXPECT_FALSE(test.Include);

  TtalvoSecurityProblemItem* found = Found(test);
  ASSERT_NE(found, nullptr);
  const std::string info = TestSpecificInfoText(*found);
  // A search that may match only at position 0 is a test for the text's beginning.
  EXPECT_EQ(info.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << info;
  auto* other = problems_.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  EXPECT_TRUE(ReadTestSpecificInfo(*other, info));
  EXPECT_EQ(other->KindId(), "RemoteRegistry");
  // A different class from the source: the threat level 7 belongs to the shared part and is
  // copied, the service name is not.
  auto* copy = problems_.AddEx<TtalvoSecurityProblemItem_WindowsServiceNotRunning>();
  copy->Assign(*found);
  EXPECT_EQ(copy->KindId(), "") << "the service name is copied between findings of one class";
  EXPECT_EQ(copy->ThreatLevel(), 7);
}

}  // namespace
}  // namespace nimbrel
