// "NT Native Test": checks a volume of any file system by handing it to the system's own disk
// checker, the export Chkdsk of fmifs.dll (helpers/disk/SystemChecker.h), and turns the checker's
// callbacks into the manager's events: progress, its output lines (OnInfo), and whether it
// finished. The drive checker tool reads the lines and the answer.
//
// Execute answers false when the check ended early without a verdict: the checker raised, the
// process ran low on memory, or the checker printed an "unspecified" error. The line still reaches
// OnInfo; the tool then takes the failure path rather than reading the drive as healthy.
#pragma once

#include <string>

#include "tools/scandisk/ScanDiskManager.h"

namespace nimbrel {

class TNtNativeTest : public TCustomTest {
 public:
  TNtNativeTest(TScandiskManager* manager, std::string description, TScanDiskObject* subject,
                const TParams* params, TLogLevel logLevel);
  ~TNtNativeTest() override;

  //! "NT Native Test", no flags, any registered volume, the four-row parameter table.
  static const TTestClass& Class();
  //! In tsFailed the test's own status text (which nothing sets).
  std::string GetStatus() override;

 protected:
  bool Execute() override;

 private:
  static uint8_t ChkdskCallback(uint8_t command, uint32_t subAction, void* actionInfo);

  std::string FOwnStatus;
  bool FResult = false;
  bool FEndedEarly = false;
};

//! "Fix Errors", "Verbose", "Skip Clean", "Scan Sectors": Boolean, false.
const TParams& NtNativeTestDefaultParams();

//! Loads fmifs.dll and registers the test when it exports Chkdsk.
void RegisterNtNativeTest(TTestCaseManager& registry);

}  // namespace nimbrel
