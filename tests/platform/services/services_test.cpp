// The Service Control Manager over a template machine: services given as .reg text, run states
// in machine.json, program files made by the tests.
#include "platform/services/services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/registry/registry.h"
#include "support/service_states.h"

namespace nimbrel::platform {
namespace {

// The services of the tests: an own-process service, a shared-process one with its library, a
// disabled one, one whose program is missing, two that depend on others, one that accepts
// pause and continue, and a driver.
constexpr const char* kServices = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Alpha]
"Type"=dword:00000010
"Start"=dword:00000002
"ErrorControl"=dword:00000001
"ImagePath"="C:\\Program Files\\Alpha\\alpha svc.exe -service"
"DisplayName"="Alpha Service"
"Description"="Keeps alpha going"
"DelayedAutostart"=dword:00000001
"ObjectName"="LocalSystem"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Shared]
"Type"=dword:00000020
"Start"=dword:00000003
"ImagePath"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,73,00,76,00,\
  63,00,68,00,6f,00,73,00,74,00,2e,00,65,00,78,00,65,00,20,00,2d,00,6b,00,20,00,\
  6e,00,65,00,74,00,73,00,76,00,63,00,73,00,00,00
"DependOnService"=hex(7):41,00,6c,00,70,00,68,00,61,00,00,00,00,00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Shared\Parameters]
"ServiceDll"="C:\\Windows\\System32\\shared.dll"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Off]
"Type"=dword:00000010
"Start"=dword:00000004
"ImagePath"="C:\\Program Files\\Alpha\\off.exe"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Gone]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="\"C:\\Program Files\\Gone\\gone.exe\" /run"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\NeedsOff]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="C:\\Program Files\\Alpha\\alpha svc.exe"
"DependOnService"=hex(7):4f,00,66,00,66,00,00,00,00,00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Pausable]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="C:\\Program Files\\Alpha\\alpha svc.exe"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\tinydrv]
"Type"=dword:00000001
"Start"=dword:00000001
"ImagePath"="system32\\DRIVERS\\tinydrv.sys"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\NotAService\Parameters]
"Something"="else"
)";

// Gives each test a fresh machine with the services of kServices and their program files. Tests
// set run states through setStates(), act through the handles of manager() and service(), and read
// the outcome back through the API, the registry or machine.json.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(importRegText(kServices), 0);
    // The program of Gone is left out, so that its start fails for the missing file. The driver's
    // folder is written here as drivers but as DRIVERS in its ImagePath, so finding it must not
    // depend on letter case.
    for (const char* file :
         {"C:\\Program Files\\Alpha\\alpha svc.exe", "C:\\Program Files\\Alpha\\off.exe",
          "C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\shared.dll",
          "C:\\Windows\\System32\\drivers\\tinydrv.sys"}) {
      // The call returns an error value, so false means that the file was written. The tests need
      // the file to be there, not to be runnable.
      ASSERT_FALSE(writeWholeFile(file, "MZ"));
    }
    // The other services get no entry of their own here, which is how a test can later tell a
    // state that was never written from a stopped one.
    setStates({{"Pausable", ServiceRunState(svcstate::Stopped)}});
  }

  void setStates(const std::map<std::string, ServiceRunState>& states) {
    test::setServiceStates(machine_.machine(), states);
  }
  // Changes the rights of the user on the live machine. It affects what later opens are granted,
  // so a test calls it before it asks for the handles it wants to judge.
  void setAdmin(bool admin) {
    ASSERT_FALSE(machine_.machine().update([&](MachineState& s) { s.isAdmin = admin; }));
  }
  // Reads the state as stored for the machine rather than as the API reports it. A service without
  // an entry gives 0, which differs from svcstate::Stopped.
  uint32_t stateInJson(const std::string& name) {
    return test::serviceStateInJson(machine_.root(), name);
  }

  // Opens a new manager handle on each call and keeps it for TearDown(). A failed open is recorded
  // with EXPECT, as ASSERT cannot be used in a function that returns a value; the caller then goes
  // on with whatever h holds.
  SC_HANDLE manager(uint32_t access = scmaccess::AllAccess) {
    SC_HANDLE h = 0;
    EXPECT_EQ(scOpenManager("", "", access, &h), svcerr::Success);
    managers_.push_back(h);
    return h;
  }
  // Opens the service through a new manager handle with full access, so it needs a user with admin
  // rights or the system account. The service handle is not kept by the fixture: a test that
  // depends on its being closed, as for a deletion, must close it itself.
  SC_HANDLE service(const std::string& name, uint32_t access = svcaccess::AllAccess) {
    SC_HANDLE h = 0;
    EXPECT_EQ(scOpenService(manager(), name, access, &h), svcerr::Success) << name;
    return h;
  }
  // Runs before the members are destroyed, so the handles are closed while machine_ still exists.
  void TearDown() override {
    for (SC_HANDLE h : managers_) scCloseHandle(h);
  }

  test::CurrentMachine machine_;
  std::vector<SC_HANDLE> managers_;
};

TEST_F(ServicesTest, ConfigurationComesFromTheServicesKey) {
  ServiceConfig c;
  // The key is named Alpha: service names are matched without regard to letter case.
  ASSERT_EQ(scQueryConfig(service("alpha"), c), svcerr::Success);
  EXPECT_EQ(c.serviceType, svctype::Win32OwnProcess);
  EXPECT_EQ(c.startType, svcstart::Auto);
  EXPECT_EQ(c.errorControl, 1u);
  EXPECT_EQ(c.binaryPathName, "C:\\Program Files\\Alpha\\alpha svc.exe -service");
  EXPECT_EQ(c.displayName, "Alpha Service");
  EXPECT_EQ(c.serviceStartName, "LocalSystem");
  std::string text;
  ASSERT_EQ(scQueryDescription(service("Alpha"), text), svcerr::Success);
  EXPECT_EQ(text, "Keeps alpha going");
  bool delayed = false;
  ASSERT_EQ(scQueryDelayedAutoStart(service("Alpha"), delayed), svcerr::Success);
  EXPECT_TRUE(delayed);

  ASSERT_EQ(scQueryConfig(service("Shared"), c), svcerr::Success);
  // The path comes back with %SystemRoot% in place; expanding it is not the job of the query.
  EXPECT_EQ(c.binaryPathName, "%SystemRoot%\\System32\\svchost.exe -k netsvcs");
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"Alpha"});
  EXPECT_EQ(c.displayName, "Shared");  // no DisplayName: the service name
  // ServiceDll lies in the Parameters subkey, not among the values of the service's own key.
  ASSERT_EQ(scQueryServiceDll(service("Shared"), text), svcerr::Success);
  EXPECT_EQ(text, "C:\\Windows\\System32\\shared.dll");

  SC_HANDLE h = 0;
  // This key exists but has nothing except a Parameters subkey. Without values of its own it is no
  // service, and the answer is the same as for a name with no key at all.
  EXPECT_EQ(scOpenService(manager(), "NotAService", svcaccess::QueryConfig, &h),
            svcerr::ServiceDoesNotExist);
  EXPECT_EQ(scOpenService(manager(), "Nothing", svcaccess::QueryConfig, &h),
            svcerr::ServiceDoesNotExist);

  // Windows XP has no delayed start.
  ASSERT_FALSE(machine_.machine().update([](MachineState& s) { s.os.major = 5; }));
  EXPECT_EQ(scQueryDelayedAutoStart(service("Alpha"), delayed), svcerr::InvalidLevel);
}

// Holds scQueryDetails() to the answers of the three single queries, field by field, once on a
// system that knows the delayed start and once on one that does not.
TEST_F(ServicesTest, DetailsInOneCallAnswerAsTheSeparateQueries) {
  for (uint32_t os : {10u, 5u}) {
    ASSERT_FALSE(machine_.machine().update([&](MachineState& s) { s.os.major = os; }));
    for (const char* name : {"Alpha", "Shared"}) {
      SCOPED_TRACE(std::string(name) + " on " + std::to_string(os));
      ServiceDetails d;
      // Starts as true so that the query has to overwrite it. If it left the field alone where
      // there is no delayed start, the last comparison of the loop would fail.
      d.delayed = true;
      ASSERT_EQ(scQueryDetails(service(name), d), svcerr::Success);
      ServiceConfig c;
      std::string text;
      bool delayed = false;
      ASSERT_EQ(scQueryConfig(service(name), c), svcerr::Success);
      ASSERT_EQ(scQueryDescription(service(name), text), svcerr::Success);
      const uint32_t delayedStatus = scQueryDelayedAutoStart(service(name), delayed);
      EXPECT_EQ(d.config.serviceType, c.serviceType);
      EXPECT_EQ(d.config.startType, c.startType);
      EXPECT_EQ(d.config.binaryPathName, c.binaryPathName);
      EXPECT_EQ(d.config.dependencies, c.dependencies);
      EXPECT_EQ(d.config.displayName, c.displayName);
      EXPECT_EQ(d.config.serviceStartName, c.serviceStartName);
      EXPECT_EQ(d.description, text);
      // The delayed start has a status of its own, so its failure does not fail the whole call.
      // For Alpha on 10 the status is Success and the flag true; on 5 it is InvalidLevel and the
      // flag must be false, while the rest of the details is still filled.
      EXPECT_EQ(d.delayedStatus, delayedStatus);
      EXPECT_EQ(d.delayed, delayedStatus == svcerr::Success && delayed);
    }
  }
  // The configuration right is needed, as for each separate query.
  ServiceDetails d;
  // The open itself succeeds, since a handle may ask for the status right alone; the refusal comes
  // from the query, which checks what the handle was opened with.
  EXPECT_EQ(scQueryDetails(service("Alpha", svcaccess::QueryStatus), d), svcerr::AccessDenied);
  EXPECT_EQ(scQueryDetails(0, d), svcerr::InvalidHandle);
}

// Compares one enumeration that carries details with the long way round: list the services, open
// each by name and query it. Both must agree in content and order for a user without admin rights.
// The second half checks what the enumeration does to services marked for deletion.
TEST_F(ServicesTest, AnEnumerationWithDetailsAnswersAsOpeningEachServiceForQuery) {
  setAdmin(false);  // the query rights every user has are enough
  // Just enough to connect and list. The same rights also serve below to open each service for
  // query.
  const uint32_t lister = scmaccess::Connect | scmaccess::EnumerateService;
  // A key named with a slash is enumerated, but no handle opens it: it has no details.
  ASSERT_EQ(importRegText(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Slash/Name]
"Type"=dword:00000010
"ImagePath"="C:\\Program Files\\Alpha\\off.exe"
)"),
            0);
  // One running and one paused service, so that the compared states and accepted controls are not
  // the same for every entry.
  setStates({{"Alpha", ServiceRunState(svcstate::Running)},
             {"Pausable", ServiceRunState(svcstate::Paused)}});
  for (uint32_t os : {10u, 5u}) {
    ASSERT_FALSE(machine_.machine().update([&](MachineState& s) { s.os.major = os; }));
    std::vector<EnumServiceDetails> found;
    ASSERT_EQ(scEnumServiceDetails(manager(lister), svctype::Win32, svcstate::FilterAll, found),
              svcerr::Success);
    std::vector<EnumServiceStatus> listed;
    ASSERT_EQ(scEnumServices(manager(lister), svctype::Win32, svcstate::FilterAll, listed),
              svcerr::Success);
    const size_t all = listed.size();
    std::erase_if(listed, [](const EnumServiceStatus& e) { return e.serviceName == "Slash/Name"; });
    // Proves that the plain enumeration did list the slash name, exactly once. Without this check
    // the erase could remove nothing and the comparison would no longer show the difference
    // between the two calls.
    ASSERT_EQ(listed.size(), all - 1);
    // Must hold before the loop, which uses one index for both lists and so relies on equal length
    // and equal order.
    ASSERT_EQ(found.size(), listed.size());
    for (size_t i = 0; i < found.size(); ++i) {
      const EnumServiceDetails& f = found[i];
      SCOPED_TRACE(listed[i].serviceName + " on " + std::to_string(os));
      EXPECT_EQ(f.listed.serviceName, listed[i].serviceName);
      EXPECT_EQ(f.listed.displayName, listed[i].displayName);
      EXPECT_EQ(f.listed.status.currentState, listed[i].status.currentState);
      EXPECT_EQ(f.listed.status.controlsAccepted, listed[i].status.controlsAccepted);
      SC_HANDLE h = 0;
      ASSERT_EQ(scOpenService(manager(lister), listed[i].serviceName,
                              svcaccess::QueryConfig | svcaccess::QueryStatus, &h),
                svcerr::Success);
      ServiceDetails d;
      ASSERT_EQ(scQueryDetails(h, d), svcerr::Success);
      // Closed in each round because an open handle keeps a service marked for deletion alive, and
      // the end of this test expects Off to disappear.
      scCloseHandle(h);
      EXPECT_EQ(f.details.config.serviceType, d.config.serviceType);
      EXPECT_EQ(f.details.config.startType, d.config.startType);
      EXPECT_EQ(f.details.config.binaryPathName, d.config.binaryPathName);
      EXPECT_EQ(f.details.config.dependencies, d.config.dependencies);
      EXPECT_EQ(f.details.config.displayName, d.config.displayName);
      EXPECT_EQ(f.details.config.serviceStartName, d.config.serviceStartName);
      EXPECT_EQ(f.details.description, d.description);
      EXPECT_EQ(f.details.delayedStatus, d.delayedStatus);
      EXPECT_EQ(f.details.delayed, d.delayed);
    }
  }
  // A service left marked for deletion goes once it is listed, stopped and no longer open, as
  // when the listing closes its handle; a running one stays.
  ASSERT_EQ(importRegText(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Off]
"DeleteFlag"=dword:00000001

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Alpha]
"DeleteFlag"=dword:00000001
)"),
            0);
  std::vector<EnumServiceDetails> found;
  ASSERT_EQ(scEnumServiceDetails(manager(lister), svctype::Win32, svcstate::FilterAll, found),
            svcerr::Success);
  // Off is still part of the result, though its key is gone by the time the call returns: the
  // entry is taken first and the removal follows.
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const EnumServiceDetails& f) {
    return f.listed.serviceName == "Off";
  }));
  auto reg = MachineRegistry::current();
  EXPECT_EQ(reg->keyExists(HKEY_LOCAL_MACHINE, serviceKeyPath("Off"), false), regerr::FileNotFound);
  // Alpha carries the same mark but is running, so the enumeration must leave its key in place.
  EXPECT_EQ(reg->keyExists(HKEY_LOCAL_MACHINE, serviceKeyPath("Alpha"), false), regerr::Success);

  // Connect alone is enough to open the manager but not to list. The call below it has the rights
  // and fails for its type mask, since 0 selects no kind of service.
  EXPECT_EQ(
      scEnumServiceDetails(manager(scmaccess::Connect), svctype::Win32, svcstate::FilterAll, found),
      svcerr::AccessDenied);
  EXPECT_EQ(scEnumServiceDetails(manager(lister), 0, svcstate::FilterAll, found),
            svcerr::InvalidParameter);
}

// Runs the enumeration with differing type and state filters over the same services, and checks
// both which entries come back and what status they carry.
TEST_F(ServicesTest, EnumerationFiltersByTypeAndState) {
  setStates({{"Alpha", ServiceRunState(svcstate::Running)},
             {"Pausable", ServiceRunState(svcstate::Paused)}});
  std::vector<EnumServiceStatus> list;
  ASSERT_EQ(scEnumServices(manager(), svctype::Win32, svcstate::FilterActive, list),
            svcerr::Success);
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e.serviceName);
  // A paused service counts as active; only a stopped one does not. The expected list is also in
  // name order.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Pausable"}));
  EXPECT_EQ(list[0].displayName, "Alpha Service");
  // The state was set without naming any controls, so this is what a running service accepts by
  // default: stop, but not pause and continue.
  EXPECT_EQ(list[0].status.controlsAccepted, svcaccept::Stop);
  EXPECT_EQ(list[1].status.currentState, svcstate::Paused);

  ASSERT_EQ(scEnumServices(manager(), svctype::Driver, svcstate::FilterAll, list), svcerr::Success);
  // The list still held two entries from the call before, so a size of 1 also shows that the call
  // replaces its content instead of adding to it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].serviceName, "tinydrv");

  ASSERT_EQ(scEnumServices(manager(), svctype::Win32, svcstate::FilterInactive, list),
            svcerr::Success);
  for (auto& e : list) {
    EXPECT_EQ(e.status.currentState, svcstate::Stopped) << e.serviceName;
    EXPECT_NE(e.serviceName, "NotAService");
  }
  SC_HANDLE connectOnly = manager(scmaccess::Connect);
  EXPECT_EQ(scEnumServices(connectOnly, svctype::Win32, svcstate::FilterAll, list),
            svcerr::AccessDenied);
}

TEST_F(ServicesTest, StartChecksWhatWindowsChecks) {
  struct Case {
    const char* service;
    uint32_t status;
  };
  // Each service fails for a different reason: Off has the start type 4, disabled; the program of
  // Gone does not exist; NeedsOff is fine itself but depends on Off. The last one reports the
  // failed dependency, not the reason why Off could not start.
  for (const Case& c : {Case{"Off", svcerr::ServiceDisabled}, Case{"Gone", svcerr::FileNotFound},
                        Case{"NeedsOff", svcerr::ServiceDependencyFail}}) {
    EXPECT_EQ(scStartService(service(c.service)), c.status) << c.service;
    EXPECT_EQ(stateInJson(c.service), 0u) << c.service;  // never written
  }

  // A service that depends on another starts it first; both are running in machine.json.
  EXPECT_EQ(scStartService(service("Shared")), svcerr::Success);
  EXPECT_EQ(stateInJson("Shared"), svcstate::Running);
  EXPECT_EQ(stateInJson("Alpha"), svcstate::Running);
  // Alpha was never started directly: the start of Shared brought it up, so a start of its own
  // finds it running.
  EXPECT_EQ(scStartService(service("Alpha")), svcerr::ServiceAlreadyRunning);

  // The library of a shared-process service is its program too.
  ASSERT_FALSE(deleteFile("C:\\Windows\\System32\\shared.dll"));
  ServiceStatus st;
  // Shared has to be stopped before the next start, which would otherwise be refused as already
  // running and never reach the check of the files. svchost.exe still exists, so the missing
  // library alone causes the error.
  ASSERT_EQ(scControlService(service("Shared"), svccontrol::Stop, st), svcerr::Success);
  EXPECT_EQ(scStartService(service("Shared")), svcerr::FileNotFound);
  // A driver's relative image path lies below the Windows folder.
  EXPECT_EQ(scStartService(service("tinydrv")), svcerr::Success);
}

// Follows services through stop, pause and continue. A control can be refused for running
// dependents, for the state of the service or for what it accepts, and each refusal has its own
// status.
TEST_F(ServicesTest, ControlsFollowTheStateAndWhatTheServiceAccepts) {
  setStates({{"Alpha", ServiceRunState(svcstate::Running)},
             {"Shared", ServiceRunState(svcstate::Running)}});
  ServiceStatus st;
  // Shared depends on Alpha and runs.
  EXPECT_EQ(scControlService(service("Alpha"), svccontrol::Stop, st),
            svcerr::DependentServicesRunning);
  std::vector<EnumServiceStatus> dependents;
  ASSERT_EQ(scEnumDependentServices(service("Alpha"), svcstate::FilterActive, dependents),
            svcerr::Success);
  // The query goes from Alpha to the services that name it in their DependOnService, the opposite
  // direction of the dependencies in the configuration.
  ASSERT_EQ(dependents.size(), 1u);
  EXPECT_EQ(dependents[0].serviceName, "Shared");
  // The dependent goes first; with Shared stopped, the same control that Alpha refused above is
  // accepted.
  ASSERT_EQ(scControlService(service("Shared"), svccontrol::Stop, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::Stopped);
  ASSERT_EQ(scControlService(service("Alpha"), svccontrol::Stop, st), svcerr::Success);
  EXPECT_EQ(stateInJson("Alpha"), svcstate::Stopped);
  EXPECT_EQ(scControlService(service("Alpha"), svccontrol::Stop, st), svcerr::ServiceNotActive);
  // Even the control that changes nothing needs a running service.
  EXPECT_EQ(scControlService(service("Alpha"), svccontrol::Interrogate, st),
            svcerr::ServiceNotActive);

  // Pause and continue only for a service that accepts them.
  ServiceRunState pausable(svcstate::Running);
  // Widens the default set, which is stop alone, so that Pausable takes the control that Alpha
  // refuses just below.
  pausable.controlsAccepted = svcaccept::Stop | svcaccept::PauseContinue;
  setStates({{"Alpha", ServiceRunState(svcstate::Running)}, {"Pausable", pausable}});
  EXPECT_EQ(scControlService(service("Alpha"), svccontrol::Pause, st),
            svcerr::InvalidServiceControl);
  ASSERT_EQ(scControlService(service("Pausable"), svccontrol::Pause, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::Paused);
  EXPECT_EQ(stateInJson("Pausable"), svcstate::Paused);
  ASSERT_EQ(scControlService(service("Pausable"), svccontrol::Continue, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::Running);
  // The object form stays an object in machine.json.
  auto again = Machine::open(machine_.root());
  // Opening the machine again reads what was stored, so this shows that the pause and continue
  // above changed the state without losing the controls kept beside it.
  EXPECT_EQ(again->state().serviceStates.at("Pausable").controlsAccepted,
            svcaccept::Stop | svcaccept::PauseContinue);

  ServiceRunState noStop(svcstate::Running);
  // An explicit 0 is not the same as leaving the field unset: the service runs but refuses even a
  // stop.
  noStop.controlsAccepted = 0;
  setStates({{"Alpha", noStop}});
  EXPECT_EQ(scControlService(service("Alpha"), svccontrol::Stop, st),
            svcerr::InvalidServiceControl);
}

TEST_F(ServicesTest, AWaitHintPassesThroughThePendingState) {
  ServiceRunState slow(svcstate::Stopped);
  // In milliseconds. The start returns at once and the service stays pending for this long, so the
  // checks up to the sleep have to run within that time.
  slow.waitHint = 150;
  setStates({{"Alpha", slow}});
  SC_HANDLE h = service("Alpha");
  ASSERT_EQ(scStartService(h), svcerr::Success);
  ServiceStatus st;
  ASSERT_EQ(scQueryStatus(h, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::StartPending);
  EXPECT_EQ(st.waitHint, 150u);
  EXPECT_EQ(st.controlsAccepted, 0u);
  // A pending service accepts no control for now, which is a different answer from
  // InvalidServiceControl, given when a running service does not support the control.
  EXPECT_EQ(scControlService(h, svccontrol::Stop, st), svcerr::ServiceCannotAcceptCtrl);
  // Longer than the 150 ms of the hint by 50 ms, so that the pending time is over at the next
  // query.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(scQueryStatus(h, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::Running);
  EXPECT_EQ(stateInJson("Alpha"), svcstate::Running);

  // A pending state written without an end stays pending (a service that hangs).
  setStates({{"Alpha", ServiceRunState(svcstate::StopPending)}});
  // Uses the handle opened before the state was replaced: a handle does not hold on to the state
  // it first saw.
  ASSERT_EQ(scQueryStatus(h, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::StopPending);
}

TEST_F(ServicesTest, AUserWithoutAdminRightsMayOnlyLook) {
  setAdmin(false);
  SC_HANDLE h = 0;
  // The rights are checked when the handle is opened. One right too many, such as Lock beside
  // Connect, refuses the whole open instead of giving a handle with fewer rights.
  EXPECT_EQ(scOpenManager("", "", scmaccess::AllAccess, &h), svcerr::AccessDenied);
  EXPECT_EQ(scOpenManager("", "", scmaccess::Connect | scmaccess::Lock, &h), svcerr::AccessDenied);
  SC_HANDLE m = manager(svcaccess::GenericRead);
  // Each right is asked for alone, so that none of them can hide behind the refusal of another.
  for (uint32_t right : {svcaccess::Start, svcaccess::Stop, svcaccess::ChangeConfig,
                         svcaccess::Delete, svcaccess::AllAccess, svcaccess::GenericExecute}) {
    EXPECT_EQ(scOpenService(m, "Alpha", right, &h), svcerr::AccessDenied) << right;
  }
  ASSERT_EQ(scOpenService(m, "Alpha", svcaccess::GenericRead, &h), svcerr::Success);
  ServiceStatus st;
  EXPECT_EQ(scQueryStatus(h, st), svcerr::Success);
  EXPECT_EQ(scStartService(h), svcerr::AccessDenied);  // the handle lacks the right
  EXPECT_EQ(scControlService(h, svccontrol::Stop, st), svcerr::AccessDenied);
  scCloseHandle(h);
  // The system account may do anything.
  ASSERT_FALSE(machine_.machine().update([](MachineState& s) { s.runningAsSystem = true; }));
  EXPECT_EQ(scStartService(service("Alpha")), svcerr::Success);
}

TEST_F(ServicesTest, ManagerOfAnotherComputerOrDatabaseIsNotThere) {
  SC_HANDLE h = 0;
  EXPECT_EQ(scOpenManager("\\\\FILESERVER", "", scmaccess::Connect, &h),
            svcerr::RpcServerUnavailable);
  EXPECT_EQ(scOpenManager("", "ServicesFailed", scmaccess::Connect, &h),
            svcerr::DatabaseDoesNotExist);
  std::string own = machine_.machine().state().computerName;
  // The machine's own name with the two leading backslashes means the local manager, just as the
  // empty name does, and ServicesActive is the database that an empty name selects.
  ASSERT_EQ(scOpenManager("\\\\" + own, "ServicesActive", scmaccess::Connect, &h), svcerr::Success);
  scCloseHandle(h);
  // The first close ended the handle, so its number no longer names anything.
  EXPECT_EQ(scCloseHandle(h), svcerr::InvalidHandle);
  ServiceStatus st;
  EXPECT_EQ(scQueryStatus(12345, st), svcerr::InvalidHandle);
}

TEST_F(ServicesTest, ChangesAreCommittedToTheSystemHive) {
  SC_HANDLE h = service("Alpha");
  ServiceConfigChange change;
  // Only the fields set in the change are written; the others keep their values, as the error
  // control shows below.
  change.startType = svcstart::Disabled;
  ASSERT_EQ(scChangeConfig(h, change), svcerr::Success);
  ServiceConfig c;
  ASSERT_EQ(scQueryConfig(h, c), svcerr::Success);
  EXPECT_EQ(c.startType, svcstart::Disabled);
  EXPECT_EQ(c.errorControl, 1u);  // the rest as it was
  EXPECT_EQ(scStartService(h), svcerr::ServiceDisabled);

  std::filesystem::path hive = machine_.driveC() / "Windows" / "System32" / "config" / "SYSTEM";
  // Reads the hive file with a separate program, so that the check sees what is on disk and not
  // what this process holds in memory. The single quotes keep the shell from treating the
  // backslashes as escapes.
  std::string cmd = "hivexget '" + hive.string() + "' 'ControlSet001\\Services\\Alpha' Start";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  // The value 4 is the disabled start type, the same number that Off has in its key. If the
  // program could not be run, out stays empty and the check fails.
  EXPECT_EQ(out, "4\n");

  // Begins from an empty change again, so that the disabled start type of the first one is not
  // sent along.
  change = ServiceConfigChange();
  change.startType = svcstart::Boot;  // only drivers start at boot
  EXPECT_EQ(scChangeConfig(h, change), svcerr::InvalidParameter);
  change = ServiceConfigChange();
  // Shared has no DisplayName, so its service name counts as its display name, and the comparison
  // ignores letter case.
  change.displayName = "shared";  // another service's name
  EXPECT_EQ(scChangeConfig(h, change), svcerr::DuplicateServiceName);
}

TEST_F(ServicesTest, AQueryAfterAnEnumerationSeesEveryLaterChangeOfTheKeys) {
  // The queries after an enumeration answer from the values it read; the next query sees each
  // change of the hive, whoever made it.
  std::vector<EnumServiceStatus> listed;
  ASSERT_EQ(scEnumServices(manager(), svctype::Win32, svcstate::FilterAll, listed),
            svcerr::Success);
  // Opened once and used for all the queries of Alpha below, so that a value remembered with the
  // handle or from the enumeration would show up as a stale answer.
  SC_HANDLE reader = service("Alpha", svcaccess::QueryConfig | svcaccess::QueryStatus);
  ServiceConfig c;
  ASSERT_EQ(scQueryConfig(reader, c), svcerr::Success);
  EXPECT_EQ(c.startType, svcstart::Auto);
  ServiceConfigChange change;
  change.startType = svcstart::Demand;
  ASSERT_EQ(scChangeConfig(service("Alpha"), change), svcerr::Success);  // another handle
  ASSERT_EQ(scQueryConfig(reader, c), svcerr::Success);
  EXPECT_EQ(c.startType, svcstart::Demand);

  // Through the registry: a value changed, one deleted, a service added.
  ASSERT_EQ(importRegText(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Alpha]
"DisplayName"="Alpha Renamed"
"Description"=-

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Beta]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="C:\\Program Files\\Alpha\\off.exe"
)"),
            0);
  ASSERT_EQ(scQueryConfig(reader, c), svcerr::Success);
  EXPECT_EQ(c.displayName, "Alpha Renamed");
  // Filled beforehand to show that a deleted Description is answered with Success and an empty
  // string, and does not leave the caller's text as it was.
  std::string description = "kept";
  ASSERT_EQ(scQueryDescription(reader, description), svcerr::Success);
  EXPECT_EQ(description, "");
  ASSERT_EQ(scEnumServices(manager(), svctype::Win32, svcstate::FilterAll, listed),
            svcerr::Success);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const EnumServiceStatus& e) { return e.serviceName == "Beta"; }));
  ASSERT_EQ(scQueryConfig(service("beta"), c), svcerr::Success);
  EXPECT_EQ(c.binaryPathName, "C:\\Program Files\\Alpha\\off.exe");
}

// A deletion only marks the service. The key goes when two conditions are met, stopped and no
// handle open, and the test meets them one at a time: first closed but running, then stopped but
// open.
TEST_F(ServicesTest, ADeletedServiceGoesOnceItStopsAndItsLastHandleCloses) {
  setStates({{"Alpha", ServiceRunState(svcstate::Running)}});
  SC_HANDLE h = service("Alpha");
  ASSERT_EQ(scDeleteService(h), svcerr::Success);
  EXPECT_EQ(scDeleteService(h), svcerr::ServiceMarkedForDelete);
  // Refused even though the change is empty: the mark is checked whatever the change holds.
  EXPECT_EQ(scChangeConfig(h, ServiceConfigChange()), svcerr::ServiceMarkedForDelete);
  scCloseHandle(h);
  // Still running: the key stays, marked.
  auto reg = MachineRegistry::current();
  RegValue flag;
  ASSERT_EQ(reg->getValue(HKEY_LOCAL_MACHINE, serviceKeyPath("Alpha"), false, "DeleteFlag", flag),
            regerr::Success);
  // A marked service can still be opened, which is needed to stop it. It is running too, yet the
  // start reports the mark and not ServiceAlreadyRunning.
  h = service("Alpha");
  EXPECT_EQ(scStartService(h), svcerr::ServiceMarkedForDelete);
  ServiceStatus st;
  ASSERT_EQ(scControlService(h, svccontrol::Stop, st), svcerr::Success);
  // Stopped now, but h is still open, so the key must remain until the close that follows.
  EXPECT_EQ(reg->keyExists(HKEY_LOCAL_MACHINE, serviceKeyPath("Alpha"), false), regerr::Success);
  scCloseHandle(h);
  EXPECT_EQ(reg->keyExists(HKEY_LOCAL_MACHINE, serviceKeyPath("Alpha"), false),
            regerr::FileNotFound);
  EXPECT_EQ(stateInJson("Alpha"), 0u);  // its run state went with it
  EXPECT_EQ(scOpenService(manager(), "Alpha", svcaccess::QueryStatus, &h),
            svcerr::ServiceDoesNotExist);
}

TEST_F(ServicesTest, CreatedServicesAreWrittenAsWindowsWritesThem) {
  // Only the name, the program and the start type are given; the display name and the account
  // checked below are filled in by the creation.
  ServiceCreateInfo info;
  info.serviceName = "NewOne";
  info.binaryPathName = "C:\\Program Files\\Alpha\\alpha svc.exe";
  info.startType = svcstart::Auto;
  SC_HANDLE h = 0;
  ASSERT_EQ(scCreateService(manager(), info, &h), svcerr::Success);
  ServiceConfig c;
  ASSERT_EQ(scQueryConfig(h, c), svcerr::Success);
  EXPECT_EQ(c.displayName, "NewOne");
  EXPECT_EQ(c.serviceStartName, "LocalSystem");
  EXPECT_EQ(c.startType, svcstart::Auto);
  ServiceStatus st;
  ASSERT_EQ(scQueryStatus(h, st), svcerr::Success);
  EXPECT_EQ(st.currentState, svcstate::Stopped);
  scCloseHandle(h);

  EXPECT_EQ(scCreateService(manager(), info, &h), svcerr::ServiceExists);
  info.serviceName = "Other";
  // The service name Other is free, so the display name, which belongs to Alpha, is the only
  // conflict.
  info.displayName = "Alpha Service";
  EXPECT_EQ(scCreateService(manager(), info, &h), svcerr::DuplicateServiceName);
  // The display name is still the taken one, so this also shows that the service name is checked
  // first.
  info.serviceName = "bad\\name";
  EXPECT_EQ(scCreateService(manager(), info, &h), svcerr::InvalidName);
  SC_HANDLE readOnly = manager(scmaccess::Connect);
  info.serviceName = "Third";
  // Removes the conflict of the earlier cases, which leaves the missing right of the manager
  // handle as the only reason to fail.
  info.displayName.clear();
  EXPECT_EQ(scCreateService(readOnly, info, &h), svcerr::AccessDenied);
}

// Covers the lock from both sides: taken through the API by this process, then held on the lock
// file by someone else.
TEST_F(ServicesTest, TheDatabaseLockIsHeldByOneHolderAtATime) {
  SC_HANDLE m = manager();
  SC_LOCK lock = 0;
  ASSERT_EQ(scLockDatabase(m, &lock), svcerr::Success);
  SC_LOCK second = 0;
  // The lock does not nest: a second request is refused even from the process and the manager
  // handle that hold it.
  EXPECT_EQ(scLockDatabase(m, &second), svcerr::DatabaseLocked);
  ServiceLockStatus ls;
  ASSERT_EQ(scQueryLockStatus(m, ls), svcerr::Success);
  EXPECT_TRUE(ls.isLocked);
  EXPECT_EQ(ls.lockOwner, "pid " + std::to_string(::getpid()));
  EXPECT_EQ(scStartService(service("Alpha")), svcerr::Success);  // the holder may start
  ASSERT_EQ(scUnlockDatabase(lock), svcerr::Success);
  EXPECT_EQ(scUnlockDatabase(lock), svcerr::InvalidServiceLock);
  ASSERT_EQ(scQueryLockStatus(m, ls), svcerr::Success);
  EXPECT_FALSE(ls.isLocked);

  // Another holder of the lock file (another process of the machine).
  std::string file = (machine_.root() / "run" / "scm-database.lock").string();
  // An flock lock belongs to the open file, not to the process, so a descriptor of its own
  // conflicts with the manager's as one from another process would.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Waits until the lock is free, so the database must have been unlocked before this point or the
  // test would hang.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(scLockDatabase(m, &second), svcerr::DatabaseLocked);
  // A start is refused while someone else holds the lock, unlike the start by the holder above.
  EXPECT_EQ(scStartService(service("Pausable")), svcerr::DatabaseLocked);
  ::close(fd);
  // Closing the only descriptor released the lock, so the same start now goes through.
  EXPECT_EQ(scStartService(service("Pausable")), svcerr::Success);
}

}  // namespace
}  // namespace nimbrel::platform
