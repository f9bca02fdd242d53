// "FAT Test": checks one FAT volume. On the Windows NT family it hands the volume to the system
// checker, as the NT native test does but with a callback of its own (FatChkdskCallback); on the
// 9x family it runs the program's own FAT checker (tools/scandisk/fat, plugged in through
// SetFatOwnChecker; without one the test is not registered there).
//
// The parameters are the 40 rows of the test's table; rows 37-40 ("Fix Errors", "Verbose", "Skip
// Clean", "Scan Sectors") serve the system checker, which writes only a volume it can lock.
#pragma once

#include <functional>
#include <string>

#include "tools/scandisk/ScanDiskManager.h"

namespace nimbrel {

class TFatTest : public TCustomTest {
 public:
  TFatTest(TScandiskManager* manager, std::string description, TScanDiskObject* subject,
           const TParams* params, TLogLevel logLevel);
  ~TFatTest() override;

  //! "FAT Test", {tfReadOnly}, a FAT volume or a partition with a FAT boot sector, the 40 rows.
  static const TTestClass& Class();
  //! In tsFailed the test's own status text.
  std::string GetStatus() override;
  //! The manager's step check; then a noticed cancel request sets the own status "Cancelled by
  //! user" and answers false.
  bool DoOnStepEvent();
  void SetOwnStatus(std::string status) { FOwnStatus = std::move(status); }

 protected:
  bool Execute() override;

 private:
  bool ExecuteWithSystemChecker();
  static uint8_t FatChkdskCallback(uint8_t command, uint32_t subAction, void* actionInfo);

  std::string FOwnStatus;
  bool FResult = false;
};

//! The program's own FAT checker of the 9x family: runs the test and answers its Execute.
using TFatOwnChecker = std::function<bool(TFatTest& test)>;
//! Plugs an own checker in (nullptr takes it out); the next start-up registers the test on the
//! 9x family with it. The program's own (DefaultFatOwnChecker) is plugged in from the start.
void SetFatOwnChecker(TFatOwnChecker checker);
//! The program's own FAT checker (tools/scandisk/fat), with its verdict line at the end.
TFatOwnChecker DefaultFatOwnChecker();

//! The boot sector carries "FAT32   " at byte 82, or "FAT16   " or "FAT12   " at byte 54.
bool IsFatBootSector(const uint8_t* sector);

//! The 40-row default parameter list.
const TParams& FatTestDefaultParams();

//! Registers the test: on the 9x family when the own checker is there, on the NT family when
//! fmifs.dll exports Chkdsk.
void RegisterFatTest(TTestCaseManager& registry);

}  // namespace nimbrel
