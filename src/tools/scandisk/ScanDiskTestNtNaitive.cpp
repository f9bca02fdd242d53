/*
 * Runs the system's disk checker on a volume and turns its callbacks into progress, text lines and
 * a yes or no answer. RegisterNtNativeTest must have found the Chkdsk export before Execute can
 * run. Execute publishes the test in gCurrentTest, calls the checker, and reads the answer from
 * two flags the callback leaves behind: FResult for a reported success and FEndedEarly for a run
 * that broke off. Exceptions are caught inside the callback and become a stop request, so they do
 * not unwind through the system library.
 */
#include "tools/scandisk/ScanDiskTestNtNaitive.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "helpers/disk/SystemChecker.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/libraries/system_libraries.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

// Compared with the process's free virtual address space, not with physical memory: 0x5000000 is
// 80 * 1,048,576 bytes.
constexpr uint64_t kLowVirtualMemory = 0x5000000;  // 80 MiB
// Bounds how far an output text is read: at most 511 bytes, even if no terminating zero is met.
constexpr size_t kLineBuffer = 512;

// This pointer and the next are private to this file; the FAT test keeps its own pair, so neither
// test disturbs the other's.
fmifs::TChkdsk* gChkdsk = nullptr;
TNtNativeTest* gCurrentTest = nullptr;

constexpr std::array<TParamRow, 4> kParamRows = {{
    {"Fix Errors", TParamType::ptBoolean, false},
    {"Verbose", TParamType::ptBoolean, false},
    {"Skip Clean", TParamType::ptBoolean, false},
    {"Scan Sectors", TParamType::ptBoolean, false},
}};

// The right end of a text trimmed (blanks and control characters).
std::string trimRight(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text;
}

}  // namespace

const TParams& NtNativeTestDefaultParams() {
  static const TParams params = [] {
    TParams p;
    AddTestParams(p, kParamRows);
    return p;
  }();
  return params;
}

const TTestClass& TNtNativeTest::Class() {
  static const TTestClass cls{
      .Name = "NT Native Test",
      .Flags = {},
      .Supported =
          [](TScanDiskObject* subject) { return dynamic_cast<TCustomVolume*>(subject) != nullptr; },
      .DefaultParams = [] { return &NtNativeTestDefaultParams(); },
      .Create = [](TScandiskManager* manager, const std::string& description,
                   TScanDiskObject* subject, const TParams* params,
                   TLogLevel logLevel) -> std::unique_ptr<TCustomTest> {
        return std::make_unique<TNtNativeTest>(manager, description, subject, params, logLevel);
      },
  };
  return cls;
}

TNtNativeTest::TNtNativeTest(TScandiskManager* manager, std::string description,
                             TScanDiskObject* subject, const TParams* params, TLogLevel logLevel)
    : TCustomTest(manager, std::move(description), subject, params, logLevel, Class()) {
  gCurrentTest = this;
}

TNtNativeTest::~TNtNativeTest() {
  // A newer test may already have taken the pointer over, and it must then stay in place.
  if (gCurrentTest == this) gCurrentTest = nullptr;
}

std::string TNtNativeTest::GetStatus() {
  return State() == TTestState::tsFailed ? FOwnStatus : TCustomTest::GetStatus();
}

// Success needs both flags to agree. If Done reported success but a later callback failed, FResult
// is true and FEndedEarly is true, so the answer is false.
bool TNtNativeTest::Execute() {
  const bool fix = Params().ParamByName("Fix Errors").AsBoolean();
  const bool scan = Params().ParamByName("Scan Sectors").AsBoolean();
  const bool skipClean = Params().ParamByName("Skip Clean").AsBoolean();
  const bool verbose = Params().ParamByName("Verbose").AsBoolean();
  // Both flags are reset so that a second run of the same test does not inherit the outcome of the
  // first.
  FResult = false;
  FEndedEarly = false;
  auto* volume = dynamic_cast<TCustomVolume*>(Subject());
  if (volume == nullptr || gChkdsk == nullptr) throw std::logic_error("Assertion failure");
  const std::u16string root = platform::toUtf16(volume->GetRootPath());
  const std::u16string fileSystem = platform::toUtf16(volume->FileSystem);
  // Another test may have been constructed since this one, so the callback's target is set again
  // just before the call.
  gCurrentTest = this;
  try {
    gChkdsk(root.c_str(), fileSystem.c_str(), fix, verbose, skipClean, scan, nullptr, nullptr,
            &ChkdskCallback);
  } catch (...) {
    FEndedEarly = true;  // the error is dropped; the check has no verdict
  }
  return FResult && !FEndedEarly;
}

// Answers 0 to stop the checker and 1 to continue. It handles the command even after DoStep has
// refused, so a Done report arriving then is still recorded.
uint8_t TNtNativeTest::ChkdskCallback(uint8_t command, uint32_t /*subAction*/, void* actionInfo) {
  TNtNativeTest* test = gCurrentTest;
  if (test == nullptr) return 0;
  bool cancel = false;
  try {
    cancel = !test->DoStep();
    switch (command) {
      case fmifs::Progress: {
        uint32_t percent = 0;
        if (actionInfo != nullptr) std::memcpy(&percent, actionInfo, sizeof percent);
        test->DoProgress("", static_cast<float>(percent) / 100.0f);
        // If the status cannot be read the test for low memory is skipped. The error thrown below
        // is caught at the end of this callback, which marks the run as ended early and stops it.
        TMemoryStatusEx memory;
        // An offline machine measures no memory: nothing tells of a shortage there.
        if (GetMemoryStatus(memory) && memory.ullAvailVirtual < kLowVirtualMemory)
          throw std::runtime_error("Low memory");
        break;
      }
      case fmifs::Done:
        // The first nonzero report sticks; a later zero does not take a success back.
        if (!test->FResult && actionInfo != nullptr) {
          test->FResult = *static_cast<const uint8_t*>(actionInfo) != 0;
        }
        break;
      case fmifs::Output: {
        const auto* output = static_cast<const fmifs::TTextOutput*>(actionInfo);
        if (output == nullptr || output->Output == nullptr) break;
        // The length is measured within the limit first, so a text without a terminator is cut off
        // instead of being read on.
        const std::string oem(output->Output, strnlen(output->Output, kLineBuffer - 1));
        const uint32_t codePage = platform::Machine::current()->inspect(
            [](const platform::MachineState& s) { return s.ansiCodePage; });
        // Trimming compares bytes as unsigned, so bytes of 0x80 and above are kept and only
        // trailing blanks and control characters go.
        const std::string line = trimRight(platform::fromAnsi(oem, codePage));
        // Progress is moved to its end and a stop is requested, yet the line still reaches OnInfo
        // below. The handler can alter cancel, but FEndedEarly already makes Execute answer false.
        if (platform::ifind(line, "unspecified") != std::string::npos) {
          test->DoProgress("", 1.0f);
          cancel = true;
          test->FEndedEarly = true;
        }
        TScandiskManager* manager = test->Manager();
        if (manager->OnInfo) manager->OnInfo(test, line, cancel);
        break;
      }
      default:
        break;
    }
  } catch (...) {
    // The error never passes into the system library: the check is stopped without a verdict.
    test->FEndedEarly = true;
    cancel = true;
  }
  return cancel ? 0 : 1;
}

void RegisterNtNativeTest(TTestCaseManager& registry) {
  // The library must be registered before it is loaded by name. If the load or the export lookup
  // fails, gChkdsk stays null and the test is not offered.
  RegisterSystemCheckerLibrary();
  gChkdsk = nullptr;
  const platform::HMODULE module = platform::loadLibrary("fmifs.dll");
  if (module != 0) gChkdsk = platform::getProcAddressAs<fmifs::TChkdsk>(module, "Chkdsk");
  if (gChkdsk != nullptr) registry.Register(TNtNativeTest::Class().Name, TNtNativeTest::Class());
}

}  // namespace nimbrel
