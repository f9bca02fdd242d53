// Services as startup entries, through the Service Control Manager: the scan, the start type
// written to the SYSTEM hive, run states in machine.json, the database lock.
#include "tools/startup/talvoStartupItemsServices.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "helpers/talvoRegistryTools.h"
#include "startup_support.h"
#include "support/service_states.h"

namespace nimbrel {
namespace {

using S = TtalvoStartupItemStatus;
using A = TtalvoStartupItemAllowedAction;
using namespace platform;

// Start is 2 for automatic, 3 for on demand and 4 for disabled. Shared depends on Alpha, which
// matters when stopping. Gone has no program file, Pausable uses Alpha's program, and the service
// named app.exe takes the name a new entry would get. The driver tinydrv must not be listed.
constexpr const char* kServices = R"(
[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Alpha]
"Type"=dword:00000010
"Start"=dword:00000002
"ImagePath"="\"C:\\Program Files\\Alpha\\alpha.exe\" -service"
"DisplayName"="Alpha Service"
"Description"="Keeps alpha going"
"DelayedAutostart"=dword:00000001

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

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Gone]
"Type"=dword:00000010
"Start"=dword:00000004
"ImagePath"="C:\\Program Files\\Gone\\gone.exe"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Pausable]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="C:\\Program Files\\Alpha\\alpha.exe"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\app.exe]
"Type"=dword:00000010
"Start"=dword:00000003
"ImagePath"="C:\\Tools\\app.exe"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\tinydrv]
"Type"=dword:00000001
"Start"=dword:00000001
)";

// Results are checked at three levels: the entry's own flags, the run state in machine.json and
// the start type in the hive file. An entry that merely updated itself would fail at the other
// two.
class ServicesSourceTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    reg(kServices);
    for (const char* f :
         {"C:\\Program Files\\Alpha\\alpha.exe", "C:\\Windows\\System32\\svchost.exe",
          "C:\\Windows\\System32\\shared.dll", "C:\\Tools\\app.exe"})
      file(f);
    // Pausable accepts pause and continue, while Alpha keeps the default controls. This one
    // difference decides which of them allows pausing.
    ServiceRunState pausable(svcstate::Running);
    pausable.controlsAccepted = svcaccept::Stop | svcaccept::PauseContinue;
    // The states must be set before the scan, since the entries take their running flag and
    // allowed actions from them. Shared is not named here and counts as stopped.
    setStates({{"Alpha", ServiceRunState(svcstate::Running)}, {"Pausable", pausable}});
    items_ = scan(TtalvoStartupItemServices::Class());
  }
  void setStates(const std::map<std::string, ServiceRunState>& states) {
    test::setServiceStates(*Machine::current(), states);
  }
  // Reads the file under the machine's root directly, not through the service manager that the
  // tested code uses.
  uint32_t stateInJson(const std::string& name) {
    return test::serviceStateInJson(machine_.root(), name);
  }
  // Runs the hivexget program on the hive file, so the result shows what was written to disk,
  // apart from the registry functions under test. The output ends with a line break, hence "4\n"
  // in the tests. Error text is included, so it appears in a failed comparison.
  std::string hivexget(const std::string& key, const std::string& name) {
    std::string hive = (machine_.driveC() / "Windows/System32/config/SYSTEM").string();
    std::string cmd = "hivexget '" + hive + "' '" + key + "' '" + name + "' 2>&1";
    std::string out;
    // If the program cannot be started the result is empty, and the comparison in the test fails.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // Finds an entry by its service name, not its display name. A missing one throws, which a test
  // also uses to show that a service is not listed. The reference ends when items_ is filled
  // again.
  TtalvoStartupItemServices& service(const std::string& name) {
    for (auto& i : items_) {
      // The cast gives null for an entry of another class, which is passed over.
      auto* s = dynamic_cast<TtalvoStartupItemServices*>(i.get());
      if (s && s->ServiceName() == name) return *s;
    }
    throw std::runtime_error("no service " + name);
  }
  test::Items items_;
};

TEST_F(ServicesSourceTest, TheScanListsWin32ServicesWithTheirConfiguration) {
  EXPECT_THROW(service("tinydrv"), std::runtime_error);  // drivers are left out
  TtalvoStartupItemServices& alpha = service("Alpha");
  EXPECT_EQ(alpha.DisplayName(), "Alpha Service");
  EXPECT_EQ(alpha.FileName(), "C:\\Program Files\\Alpha\\alpha.exe");
  EXPECT_EQ(alpha.Params(), "-service");
  // For a service this is the program's folder, not a registry key.
  EXPECT_EQ(alpha.ReferenceField(), "C:\\Program Files\\Alpha\\");
  EXPECT_EQ(alpha.LookupInfo(), "Keeps alpha going");
  EXPECT_EQ(alpha.StartupMode(), TJclServiceStartType::sstAuto);
  // A delayed automatic start is still automatic, so both flags hold together.
  EXPECT_TRUE(alpha.IsAutomatic());
  EXPECT_TRUE(alpha.IsDelayed());
  EXPECT_TRUE(alpha.Has(S::isRunning));
  EXPECT_FALSE(alpha.Allows(A::aaPause));
  EXPECT_FALSE(alpha.Allows(A::aaBlock));
  EXPECT_EQ(alpha.ReferenceType(), TStartupReferenceType::stRefService);

  // Services run by svchost.exe have a class of their own, because the file that matters is a
  // library. The cast fails the test if the scan chose the general class.
  auto& shared = dynamic_cast<TtalvoStartupItemSVCHostService&>(service("Shared"));
  EXPECT_EQ(shared.ReferenceType(), TStartupReferenceType::stRefSVCHostService);
  // FileName is the shared host program. The service's own code is found through ServiceDll in the
  // Parameters subkey.
  EXPECT_EQ(shared.FileName(), "C:\\Windows\\System32\\svchost.exe");
  EXPECT_EQ(shared.ServiceDLLFileSummary().FileName(), "C:\\Windows\\System32\\shared.dll");
  EXPECT_FALSE(shared.Has(S::isRunning));

  TtalvoStartupItemServices& gone = service("Gone");
  EXPECT_TRUE(gone.Has(S::isDisabled));
  EXPECT_FALSE(gone.Has(S::isInvalid));   // services are never marked invalid
  EXPECT_FALSE(gone.Allows(A::aaStart));  // its program is missing
  EXPECT_TRUE(gone.Allows(A::aaEnable));
  EXPECT_TRUE(gone.Allows(A::aaDelete));
  EXPECT_TRUE(service("Pausable").Allows(A::aaPause));

  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  alpha.SaveToXMLNode(node);
  // The display name is what a user reads, but RegValueName keeps the service name, by which the
  // entry is found again when it is recreated.
  EXPECT_STREQ(node.child_value("Name"), "Alpha Service");
  EXPECT_STREQ(node.child_value("RegValueName"), "Alpha");
  EXPECT_STREQ(node.child_value("ServiceStatus"), "2");
  // The quotes of ImagePath are not saved. The path holds a blank, so the recreated entry's folder
  // is checked below to show that it was not cut at "C:\Program".
  EXPECT_STREQ(node.child_value("Path"), "C:\\Program Files\\Alpha\\alpha.exe -service");
  test::Items recreated;
  // The callback takes ownership of each entry made from the node, so recreated must outlive the
  // references taken from it.
  TtalvoStartupItemBase::NewItemFromXMLNode(
      node,
      [&](std::unique_ptr<TtalvoStartupItemBase> i, bool&) { recreated.push_back(std::move(i)); });
  ASSERT_EQ(recreated.size(), 1u);
  auto& again = dynamic_cast<TtalvoStartupItemServices&>(*recreated[0]);
  EXPECT_EQ(again.ServiceName(), "Alpha");
  EXPECT_EQ(again.ReferenceField(), "C:\\Program Files\\Alpha\\");
  EXPECT_EQ(again.IDHash(), alpha.IDHash());
}

// Disabling a running service has two effects: the start type is changed for the next boot, and
// the service is stopped now.
TEST_F(ServicesSourceTest, DisablingWritesTheStartTypeAndStopsTheService) {
  TtalvoStartupItemServices& alpha = service("Alpha");
  alpha.Disable();
  EXPECT_TRUE(alpha.Has(S::isDisabled));
  EXPECT_FALSE(alpha.Has(S::isRunning));
  EXPECT_EQ(alpha.StartupMode(), TJclServiceStartType::sstDisabled);
  EXPECT_EQ(stateInJson("Alpha"), svcstate::Stopped);
  EXPECT_EQ(hivexget("ControlSet001\\Services\\Alpha", "Start"), "4\n");

  alpha.Enable();
  EXPECT_FALSE(alpha.Has(S::isDisabled));
  // Enabling returns to the type held before, automatic here, not to a fixed default.
  EXPECT_EQ(alpha.StartupMode(), TJclServiceStartType::sstAuto);
  EXPECT_EQ(hivexget("ControlSet001\\Services\\Alpha", "Start"), "2\n");

  // A service another program disabled after the scan is disabled without a change.
  TtalvoStartupItemServices& pausable = service("Pausable");
  // The change is made through separate handles, so the scanned entry knows nothing of it and
  // still believes that the service is enabled.
  SC_HANDLE m = 0, h = 0;
  ASSERT_EQ(scOpenManager("", "", scmaccess::AllAccess, &m), 0u);
  ASSERT_EQ(scOpenService(m, "Pausable", svcaccess::AllAccess, &h), 0u);
  ServiceConfigChange change;
  // The start type is the one field set in the change.
  change.startType = svcstart::Disabled;
  ASSERT_EQ(scChangeConfig(h, change), 0u);
  scCloseHandle(h);
  scCloseHandle(m);
  pausable.Disable();
  // The entry takes over the state it finds: the flag is set although there was nothing left to
  // write.
  EXPECT_TRUE(pausable.Has(S::isDisabled));
  EXPECT_EQ(pausable.StartupMode(), TJclServiceStartType::sstDisabled);

  // The automatic flag sets the start type, also of a disabled service.
  pausable.SetIsAutomatic(true);
  // The start type goes from 4 straight to 2; no Enable is needed in between.
  EXPECT_TRUE(pausable.IsAutomatic());
  EXPECT_EQ(hivexget("ControlSet001\\Services\\Pausable", "Start"), "2\n");
}

TEST_F(ServicesSourceTest, AStartTypeComesBackAfterANewScan) {
  // Disabled before the start type was kept: its record still asks for a delayed automatic
  // start, so it was automatic.
  reg(R"([HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\OldAuto]
"Type"=dword:00000010
"Start"=dword:00000004
"ImagePath"="C:\\Tools\\app.exe"
"DelayedAutostart"=dword:00000001
)");
  // Each row follows one service from a scan where it may be disabled, through a new scan, to its
  // start type after Enable.
  struct Case {
    const char* name;
    bool disabledHere;  // by this program, on the first scan's entry
    const char* start;  // after Enable, on a later scan's entry
    TJclServiceStartType mode;
  };
  // Alpha and Pausable have a kept start type. Gone has none and no delayed start, so it falls
  // back to on demand. OldAuto has none either, but its DelayedAutostart makes it automatic.
  const Case cases[] = {
      {"Alpha", true, "2\n", TJclServiceStartType::sstAuto},
      {"Pausable", true, "3\n", TJclServiceStartType::sstDemand},
      {"Gone", false, "3\n", TJclServiceStartType::sstDemand},
      {"OldAuto", false, "2\n", TJclServiceStartType::sstAuto},
  };
  // These are the entries scanned in SetUp. OldAuto was added later and is not among them, but its
  // row does not ask to be disabled here.
  for (const Case& c : cases) {
    if (c.disabledHere) service(c.name).Disable();
  }
  // The kept start type is a value in the user's hive, named after the service.
  EXPECT_TRUE(RegistryValueExists(HKEY_CURRENT_USER, DisabledServicesKeyPath(), "Alpha", false));
  // The old objects are dropped, so the start type has to come from the registry and not from
  // their memory.
  items_ = scan(TtalvoStartupItemServices::Class());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TtalvoStartupItemServices& entry = service(c.name);
    ASSERT_TRUE(entry.Has(S::isDisabled));
    // The former type is already known while the service is disabled, before anything is enabled.
    EXPECT_EQ(entry.IsAutomatic(), c.mode == TJclServiceStartType::sstAuto);
    entry.Enable();
    EXPECT_FALSE(entry.Has(S::isDisabled));
    EXPECT_EQ(entry.StartupMode(), c.mode);
    EXPECT_EQ(hivexget(std::string("ControlSet001\\Services\\") + c.name, "Start"), c.start);
    EXPECT_FALSE(RegistryValueExists(HKEY_CURRENT_USER, DisabledServicesKeyPath(), c.name, false))
        << "the kept start type is given back once";
  }
}

TEST_F(ServicesSourceTest, StartStopPauseAndContinue) {
  TtalvoStartupItemServices& pausable = service("Pausable");
  // Collects the reported positions. The test fixes the first as 0 and the last as 100, and leaves
  // the steps between open.
  std::vector<uint16_t> positions;
  auto progress = [&](uint16_t, uint16_t pos, bool&) { positions.push_back(pos); };
  pausable.PauseService(progress);
  EXPECT_TRUE(pausable.Has(S::isPaused));
  EXPECT_EQ(stateInJson("Pausable"), svcstate::Paused);
  EXPECT_EQ(positions.front(), 0);
  EXPECT_EQ(positions.back(), 100);
  pausable.ContinueService();
  EXPECT_FALSE(pausable.Has(S::isPaused));
  EXPECT_TRUE(pausable.Has(S::isRunning));
  EXPECT_EQ(stateInJson("Pausable"), svcstate::Running);
  // Alpha runs, but does not accept the pause control, so the request ends in an exception.
  EXPECT_THROW(service("Alpha").PauseService(), EtalvoStartupItem);  // not accepted

  // Alpha cannot stop while Shared, which depends on it, runs.
  TtalvoStartupItemServices& shared = service("Shared");
  shared.Start();
  EXPECT_TRUE(shared.Has(S::isRunning));
  // Caught by hand to check the text, which names the service by its display name.
  try {
    service("Alpha").Stop();
    FAIL() << "stopped";
  } catch (const EtalvoStartupItem& e) {
    EXPECT_STREQ(e.what(), "Unable to complete the operation for \"Alpha Service\".");
  }
  // The dependent service has to stop first, or the stop inside Restart would fail as above.
  // Restart brings back Alpha alone; Shared stays stopped.
  shared.Stop();
  service("Alpha").Restart();
  EXPECT_TRUE(service("Alpha").Has(S::isRunning));
  EXPECT_EQ(stateInJson("Shared"), svcstate::Stopped);
}

TEST_F(ServicesSourceTest, ALockedDatabaseFailsTheOperation) {
  std::string file = (machine_.root() / "run" / "scm-database.lock").string();
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor, so it also blocks another open of the same file
  // within this process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  TtalvoStartupItemServices& alpha = service("Alpha");
  EXPECT_THROW(alpha.Disable(), EtalvoStartupItem);
  EXPECT_FALSE(alpha.Has(S::isDisabled));
  // A failed call must leave both sides alone: no disabled flag on the entry and still the start
  // type 2, as four bytes, in the hive.
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Alpha", "Start")->data,
            std::string("\2\0\0\0", 4));
  EXPECT_THROW(service("Shared").Start(), EtalvoStartupItem);
  ::close(fd);
  // Closing the descriptor released the lock. The same entry can be used again, so the failure
  // left nothing behind in it.
  alpha.Disable();
  EXPECT_TRUE(alpha.Has(S::isDisabled));
}

TEST_F(ServicesSourceTest, DeleteNewEntryAndRights) {
  TtalvoStartupItemServices& gone = service("Gone");
  // Gone is already stopped and has no program file; neither keeps its registry key from being
  // deleted.
  gone.Delete();
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Gone"));
  // Alpha runs: it is stopped first, then goes.
  service("Alpha").Delete();
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Alpha"));

  const auto& proto =
      dynamic_cast<const TtalvoStartupItemServices&>(TtalvoStartupItemServices::Class()->Proto());
  // The service name is taken from the file name. app.exe exists in kServices, so the new one
  // becomes app.exe_1. With an automatic start it is also started at once, which the state below
  // shows.
  EXPECT_TRUE(proto.NewEntry("", "C:\\Tools\\app.exe", "An app", TJclServiceStartType::sstAuto));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\app.exe_1"));
  EXPECT_EQ(stateInJson("app.exe_1"), svcstate::Running);
  // A service whose program is missing cannot start and is not kept.
  EXPECT_FALSE(proto.NewEntry("", "C:\\Tools\\none.exe", "", TJclServiceStartType::sstDemand));
  // The service is created before it is started, so a failed start has to take the new key away
  // again.
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\none.exe"));
  EXPECT_FALSE(
      proto.NewEntry("\\\\FILESERVER", "C:\\Tools\\app.exe", "", TJclServiceStartType::sstAuto));

  // Without administrator rights the manager refuses every change.
  setAdmin(false);
  // Listing needs no administrator rights, so the scan still gives entries; it is the changes that
  // are refused.
  test::Items items = scan(TtalvoStartupItemServices::Class());
  ASSERT_FALSE(items.empty());
  for (auto& i : items) {
    // Pausable is running and not disabled, so both calls below have something to change and
    // cannot pass as already done.
    if (dynamic_cast<TtalvoStartupItemServices&>(*i).ServiceName() != "Pausable") continue;
    EXPECT_THROW(i->Disable(), EtalvoStartupItem);
    EXPECT_THROW(i->Stop(), EtalvoStartupItem);
  }
}

// The hint, in milliseconds, is kept between 1000 and 60000: 0 is raised to 1000, 5000 stays and
// 120000 is cut to 60000. No machine is needed for this.
TEST(ServiceWait, TheWaitHintBoundsTheWait) {
  EXPECT_EQ(TtalvoStartupItemServices::WaitTimeout(0), 1000u);
  EXPECT_EQ(TtalvoStartupItemServices::WaitTimeout(5000), 5000u);
  EXPECT_EQ(TtalvoStartupItemServices::WaitTimeout(120000), 60000u);
}

TEST_F(ServicesSourceTest, AServiceThatHangsIsWaitedForOneSecond) {
  // The service is left in the middle of stopping and nothing moves it on, so the wait for Stopped
  // can end only by running out of time.
  setStates({{"Pausable", ServiceRunState(svcstate::StopPending)}});
  SC_HANDLE m = 0, h = 0;
  ASSERT_EQ(scOpenManager("", "", scmaccess::Connect, &m), 0u);
  ASSERT_EQ(scOpenService(m, "Pausable", svcaccess::QueryStatus, &h), 0u);
  // The steady clock is not affected when the system time is changed during the wait.
  auto begin = std::chrono::steady_clock::now();
  // Running out of time is reported as false, not as an exception. The upper limit of 3000 leaves
  // room for a slow machine around the one second.
  EXPECT_FALSE(TtalvoStartupItemServices::WaitFor(h, svcstate::Stopped, {}));
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  // The state asked for is the one the service is already in, so the same wait succeeds.
  EXPECT_TRUE(TtalvoStartupItemServices::WaitFor(h, svcstate::StopPending, {}));
  scCloseHandle(h);
  scCloseHandle(m);
}

}  // namespace
}  // namespace nimbrel
