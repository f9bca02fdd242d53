/*
 * Checks a FAT volume, or a partition whose boot sector names a FAT format, by one of two routes.
 * RegisterFatTest decides whether the test is offered and, on the NT family, looks up the system
 * checker's entry point. Execute picks the route from the Windows version: the NT route reports
 * through a static callback that finds its test in gCurrentTest, while the 9x route wires the
 * manager's events into the plugged-in checker, by default RunOwnFatChecker. Both pass through
 * DoOnStepEvent, so a noticed cancel request leaves the same status text. The entry point, current
 * test and plugged-in checker are globals shared by the tests of this class.
 */
#include "tools/scandisk/ScanDiskTestFat.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "helpers/disk/SystemChecker.h"
#include "helpers/disk/VolumeHandle.h"
#include "helpers/disk/VolumeWriteLock.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/libraries/system_libraries.h"
#include "platform/libraries/ulib_messages.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tools/scandisk/ScanDiskFatVolume.h"
#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel {

namespace {

fmifs::TChkdsk* gChkdsk = nullptr;
// The system checker's callback receives no context argument, so this pointer is its only way to
// the running test. It does not own the test.
TFatTest* gCurrentTest = nullptr;
bool RunOwnFatChecker(TFatTest& test);
TFatOwnChecker gOwnChecker = RunOwnFatChecker;

// The length is given explicitly because the fourth byte is zero; built from the bare literal, the
// string would end after three bytes. It must stay above kParamRows, which copies it during the
// file's initialization in order of definition.
const TParamValue kPatternChars = std::string("\xA5\x0F\xF0\x00\xFF", 5);

using P = TParamType;
const std::array<TParamRow, 40> kParamRows = {{
    {"Interactive", P::ptBoolean, false},
    {"IO Retries", P::ptWord, int32_t{3}},
    {"Immediate Write", P::ptBoolean, false},
    {"No Write", P::ptBoolean, false},
    {"Verbose", P::ptBoolean, false},
    {"Verify", P::ptBoolean, true},
    {"Read Test", P::ptBoolean, true},
    {"Reclaim Unused", P::ptBoolean, true},
    {"Check Compare Fats", P::ptBoolean, true},
    {"Check Compare Fats@Copy First", P::ptBoolean, true},
    {"Check Compare Fats@Copy Second", P::ptBoolean, true},
    {"Check Compare Fats@Ignore", P::ptBoolean, true},
    {"Check Duplicate Names", P::ptBoolean, true},
    {"Check Duplicate Names@Drop First", P::ptBoolean, false},
    {"Check Duplicate Names@Drop Second", P::ptBoolean, false},
    {"Check Duplicate Names@Rename First", P::ptBoolean, false},
    {"Check Duplicate Names@Rename Second", P::ptBoolean, false},
    {"Check Duplicate Names@Auto Rename First", P::ptBoolean, false},
    {"Check Duplicate Names@Auto Rename Second", P::ptBoolean, false},
    {"Check Duplicate Names@Ignore", P::ptBoolean, true},
    {"Check Cross Links", P::ptBoolean, true},
    {"Check Cross Links@Truncate First", P::ptBoolean, false},
    {"Check Cross Links@Truncate Second", P::ptBoolean, false},
    {"Check Cross Links@Copy Data", P::ptBoolean, false},
    {"Check Cross Links@Ignore", P::ptBoolean, true},
    {"Check File Names", P::ptBoolean, true},
    {"Check File Names@Drop", P::ptBoolean, false},
    {"Check File Names@Ask User", P::ptBoolean, false},
    {"Check File Names@Auto Rename", P::ptBoolean, false},
    {"Check File Names@Ignore", P::ptBoolean, true},
    {"Check File Dates", P::ptBoolean, true},
    {"Check File Dates@Auto Correct", P::ptBoolean, false},
    {"Check File Dates@Ask User", P::ptBoolean, false},
    {"Check File Dates@Ignore", P::ptBoolean, true},
    {"Write Test", P::ptBoolean, false},
    {"Write Test@Pattern Chars", P::ptString, kPatternChars},
    {"Fix Errors", P::ptBoolean, false},
    {"Verbose", P::ptBoolean, false},
    {"Skip Clean", P::ptBoolean, false},
    {"Scan Sectors", P::ptBoolean, false},
}};

bool nineXFamily() {
  // The range test relies on the order of the TOSVersion enumerators: a value placed between these
  // two bounds joins the 9x family.
  const TOSVersion os = GetOSVersion();
  return os >= TOSVersion::osWin95 && os <= TOSVersion::osWinME;
}

bool ntFamily() {
  const TOSVersion os = GetOSVersion();
  return os >= TOSVersion::osWinNT351 && os <= TOSVersion::osWin10;
}

// The run's verdict, in the texts the system checker ends with, so that the drive row reads both
// alike: nothing found; found and left unwritten; repaired with a clean verification pass; still
// damaged.
std::string ownCheckVerdict(const fatcheck::TFatRunOutcome& outcome) {
  using namespace platform::ulibmsg;
  // The order of the tests matters, since each one assumes the earlier ones failed. With findings
  // that were written but no verification pass, the first three are passed over and the answer is
  // RepairIncomplete.
  if (!outcome.Findings) return platform::ulibMessageText(NoProblemsFound);
  if (!outcome.Written) return platform::ulibMessageText(RunWithFix);
  if (outcome.VerifyRan && outcome.VerifyClean) return platform::ulibMessageText(ProblemsRepaired);
  return platform::ulibMessageText(RepairIncomplete);
}

// Translates the test into the checker's terms (events, subject, settings), takes the write lock
// if a repair is wanted, runs the check and sends a verdict line. True means the volume was
// examined, even if it is damaged; false means the run ended without a verdict.
bool RunOwnFatChecker(TFatTest& test) {
  TScandiskManager* manager = test.Manager();
  fatcheck::TFatEvents events;
  const auto notify = [&test](const TTestNotifyEvent& event) {
    // The closure refers to the manager's own handler rather than a copy, and tests it at each
    // call, so an unset handler is simply skipped. The manager must outlive the check.
    return [&test, &event](const std::string& text, bool& cancel) {
      if (event) event(&test, text, cancel);
    };
  };
  events.Info = notify(manager->OnInfo);
  events.Warning = notify(manager->OnWarning);
  events.Error = notify(manager->OnError);
  events.Fatal = notify(manager->OnFatal);
  events.Prompt = [&test, manager](const std::string& text, const std::vector<std::string>& options,
                                   int32_t& choice) {
    if (manager->OnPrompt) manager->OnPrompt(&test, text, options, choice);
  };
  events.Progress = [&test, manager](float fraction, const std::string& phase, bool& cancel) {
    if (manager->OnProgress) manager->OnProgress(&test, fraction, phase, cancel);
  };
  // Going through DoOnStepEvent rather than DoStep lets a cancel request leave its status text on
  // this route too.
  events.Step = [&test] { return test.DoOnStepEvent(); };

  fatcheck::TFatSubject subject;
  // A partition is addressed by physical drive number and starting offset, a volume by its drive
  // index. Other subjects raise an error, because there would be nothing to open.
  if (auto* partition = dynamic_cast<TPartition*>(test.Subject())) {
    subject.Partition = true;
    subject.DriveNo =
        static_cast<uint8_t>(partition->HardDrive != nullptr ? partition->HardDrive->DriveNo : 0);
    subject.StartOffset = partition->StartingOffset;
  } else if (auto* volume = dynamic_cast<TCustomVolume*>(test.Subject())) {
    subject.DriveIndex = static_cast<uint8_t>(volume->DriveIndex);
  } else {
    throw std::logic_error("Assertion failure");
  }
  fatcheck::TFatRunSettings settings = fatcheck::ReadRunSettings(test.Params());
  // A repair writes only a volume it can take; otherwise the volume is only read, and a line says
  // why (physical drives are read-only here).
  std::unique_ptr<platform::VolumeLock> lock;
  // The lock is declared outside this block so that it is held until the function returns, beyond
  // the end of the run. An analysis that writes nothing never asks for it.
  if (!settings.NoWrite) {
    uint32_t refusal = 0;
    // For a partition refusal stays 0, so the switch to reading sends no message below.
    if (subject.Partition) {
      settings.NoWrite = true;
    } else {
      const char letter = static_cast<char>('A' + subject.DriveIndex);
      std::error_code ec;
      // The handle is opened for reading only, to learn the path the lock needs, and it is closed
      // at the end of this branch while the lock lives on.
      const auto volume = TVolumeHandle::open(letter, false, ec);
      // This preset also covers a volume that did not open: no lock is tried, and the last message
      // of the three, ReadOnlyLockedElsewhere, is chosen.
      TVolumeWriteRefusal why = TVolumeWriteRefusal::Unusable;
      if (volume) lock = LockVolumeForWriting(letter, volume->path(), why);
      if (!lock) {
        settings.NoWrite = true;
        refusal = why == TVolumeWriteRefusal::SystemDrive ? platform::ulibmsg::ReadOnlySystemDrive
                  : why == TVolumeWriteRefusal::HostMounted
                      ? platform::ulibmsg::ReadOnlyHostMounted
                      : platform::ulibmsg::ReadOnlyLockedElsewhere;
      }
    }
    // The write test cannot run on a volume that has just been switched to reading, so it is
    // turned off together with the repair.
    if (settings.NoWrite) settings.WriteTest = false;
    if (refusal != 0 && manager->OnInfo) {
      bool cancel = false;
      manager->OnInfo(&test, platform::ulibMessageText(refusal), cancel);
    }
  }
  // Copied now because the settings are moved into the check on the next line, and the verdict
  // after a fatal finding still needs the flag.
  const bool noWrite = settings.NoWrite;
  fatcheck::TFatCheck check(std::move(settings), std::move(events));
  const bool completed = check.Run(subject);
  if (completed && manager->OnInfo) {
    bool cancel = false;
    manager->OnInfo(&test, ownCheckVerdict(check.Outcome()), cancel);
  }
  if (!completed && check.Outcome().FatalFinding) {
    // A volume the checker refuses (its format, a damage it cannot mend) was checked: it is
    // damaged, found by an analysis and not repairable by a repair. A run that could not read
    // the volume, or was cancelled, has no verdict.
    using namespace platform::ulibmsg;
    if (manager->OnInfo) {
      bool cancel = false;
      manager->OnInfo(&test, platform::ulibMessageText(noWrite ? RunWithFix : RepairIncomplete),
                      cancel);
    }
    return true;
  }
  return completed;
}

}  // namespace

// The comparison reaches byte 89 (82 + 8 - 1), so the sector buffer must hold at least 90 bytes.
// The padding blanks are part of each match.
bool IsFatBootSector(const uint8_t* sector) {
  return std::memcmp(sector + 82, "FAT32   ", 8) == 0 ||
         std::memcmp(sector + 54, "FAT16   ", 8) == 0 ||
         std::memcmp(sector + 54, "FAT12   ", 8) == 0;
}

// The list is built on the first call and lives until the program ends, which lets the test class
// hand out its address.
const TParams& FatTestDefaultParams() {
  static const TParams params = [] {
    TParams p;
    AddTestParams(p, kParamRows);
    return p;
  }();
  return params;
}

const TTestClass& TFatTest::Class() {
  static const TTestClass cls{
      .Name = "FAT Test",
      .Flags = {TTestFlag::tfReadOnly},
      .Supported =
          [](TScanDiskObject* subject) {
            // A FAT volume is accepted by its type alone; only a partition has its boot sector
            // examined.
            if (dynamic_cast<TFatVolume*>(subject) != nullptr) return true;
            auto* partition = dynamic_cast<TPartition*>(subject);
            return partition != nullptr && IsFatBootSector(partition->BootSector.data());
          },
      .DefaultParams = [] { return &FatTestDefaultParams(); },
      .Create = [](TScandiskManager* manager, const std::string& description,
                   TScanDiskObject* subject, const TParams* params,
                   TLogLevel logLevel) -> std::unique_ptr<TCustomTest> {
        return std::make_unique<TFatTest>(manager, description, subject, params, logLevel);
      },
  };
  return cls;
}

TFatTest::TFatTest(TScandiskManager* manager, std::string description, TScanDiskObject* subject,
                   const TParams* params, TLogLevel logLevel)
    : TCustomTest(manager, std::move(description), subject, params, logLevel, Class()) {
  gCurrentTest = this;
}

TFatTest::~TFatTest() {
  // Clears the pointer only if it is still this test's. If A is created, then B, destroying A must
  // leave B as the current test.
  if (gCurrentTest == this) gCurrentTest = nullptr;
}

std::string TFatTest::GetStatus() {
  return State() == TTestState::tsFailed ? FOwnStatus : TCustomTest::GetStatus();
}

// If DoStep refuses, the answer is false at once and the own status keeps its old text; only a
// cancel request found after a granted step changes it.
bool TFatTest::DoOnStepEvent() {
  if (!DoStep()) return false;
  if (CancelRequest()) {
    FOwnStatus = "Cancelled by user";
    return false;
  }
  return true;
}

// The family is asked again here rather than remembered from registration. A system in neither
// family, or a 9x system whose checker was taken out, raises an error.
bool TFatTest::Execute() {
  if (ntFamily()) return ExecuteWithSystemChecker();
  if (!nineXFamily() || !gOwnChecker) throw std::logic_error("Assertion failure");
  return gOwnChecker(*this);
}

bool TFatTest::ExecuteWithSystemChecker() {
  const bool fix = Params().ParamByName("Fix Errors").AsBoolean();
  const bool scan = Params().ParamByName("Scan Sectors").AsBoolean();
  const bool skipClean = Params().ParamByName("Skip Clean").AsBoolean();
  const bool verbose = Params().ParamByName("Verbose").AsBoolean();
  // Cleared before each run, since the callback only ever sets it to true and an earlier success
  // would otherwise carry over.
  FResult = false;
  TCustomVolume* volume = dynamic_cast<TCustomVolume*>(Subject());
  // The system checker works on a root path, so a partition is checked through the volume attached
  // to it; without one there is no path to pass.
  if (volume == nullptr) {
    if (auto* partition = dynamic_cast<TPartition*>(Subject())) volume = partition->Volume;
  }
  if (volume == nullptr) throw std::runtime_error("The subject has no volume to check");
  if (gChkdsk == nullptr) throw std::logic_error("Assertion failure");
  // Both strings are kept in locals because the checker receives raw pointers into them for the
  // whole call.
  const std::u16string root = platform::toUtf16(volume->GetRootPath());
  const std::u16string fileSystem = platform::toUtf16(volume->FileSystem);
  // Set again although the constructor did so: with tests A and B created in that order, running A
  // would otherwise report into B.
  gCurrentTest = this;
  gChkdsk(root.c_str(), fileSystem.c_str(), fix, verbose, skipClean, scan, nullptr, nullptr,
          &FatChkdskCallback);
  return FResult;
}

// Called by the system checker during the run. Answering 0 asks it to stop and 1 lets it go on;
// the result travels back to ExecuteWithSystemChecker through FResult.
uint8_t TFatTest::FatChkdskCallback(uint8_t command, uint32_t /*subAction*/, void* actionInfo) {
  TFatTest* test = gCurrentTest;
  if (test == nullptr) return 0;
  // The step check comes before the command is handled, so once it refuses, even a Done report is
  // ignored and FResult keeps its value.
  bool cancel = !test->DoOnStepEvent();
  if (cancel) return 0;
  TScandiskManager* manager = test->Manager();
  switch (command) {
    case fmifs::Progress: {
      uint32_t percent = 0;
      // Copied bytewise, so the pointer needs no particular alignment; a null pointer counts as 0.
      // A value of 45 is passed on as 0.45.
      if (actionInfo != nullptr) std::memcpy(&percent, actionInfo, sizeof percent);
      test->DoProgress("", static_cast<float>(percent) / 100.0f);
      break;
    }
    case fmifs::InsufficientRights:
      if (manager->OnError) {
        manager->OnError(test, "Insufficient Rights: Must be an Administrator", cancel);
      }
      break;
    case fmifs::Done:
      // Only a nonzero byte counts as success. A zero or a null pointer leaves FResult as it is,
      // which is false unless an earlier Done set it.
      if (actionInfo != nullptr && *static_cast<const uint8_t*>(actionInfo) != 0) {
        test->FResult = true;
      }
      break;
    case fmifs::Output: {
      const auto* output = static_cast<const fmifs::TTextOutput*>(actionInfo);
      // Without a listener the text is not even converted. The handler below may set cancel, which
      // turns this callback's answer into 0.
      if (output == nullptr || output->Output == nullptr || !manager->OnInfo) break;
      // The checker writes its output in the OEM code page, as a console program does.
      const uint32_t codePage = platform::Machine::current()->inspect(
          [](const platform::MachineState& s) { return s.oemCodePage; });
      const std::string line(platform::trimText(platform::fromAnsi(output->Output, codePage)));
      manager->OnInfo(test, line, cancel);
      break;
    }
    default:
      break;
  }
  return cancel ? 0 : 1;
}

// Execute reads the global at each run, so a swap also affects tests that are already registered
// or created.
void SetFatOwnChecker(TFatOwnChecker checker) { gOwnChecker = std::move(checker); }

TFatOwnChecker DefaultFatOwnChecker() { return RunOwnFatChecker; }

void RegisterFatTest(TTestCaseManager& registry) {
  // Reset first, so that a repeated registration whose library or export is not found does not
  // keep an old entry point.
  gChkdsk = nullptr;
  bool available = nineXFamily() && gOwnChecker;
  if (ntFamily()) {
    // Must come before loadLibrary, which is to find the library by name. The module is not
    // released here, because gChkdsk points into it.
    RegisterSystemCheckerLibrary();
    const platform::HMODULE module = platform::loadLibrary("fmifs.dll");
    if (module != 0) gChkdsk = platform::getProcAddressAs<fmifs::TChkdsk>(module, "Chkdsk");
    available = gChkdsk != nullptr;
  }
  if (available) registry.Register(TFatTest::Class().Name, TFatTest::Class());
}

}  // namespace nimbrel
