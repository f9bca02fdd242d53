// The drive-fragments items: the defragmenter works in its own threads and reports through the
// item's callback; the item waits on the main loop until the defragmenter's action is complete.
#include <algorithm>
#include <chrono>

#include "platform/main_loop.h"
#include "products/nimbrel/talvoCVNHomePageCollection1.h"

namespace nimbrel {

using TS = TtalvoCVNHomePageToolState;

TDefragProblemType DefragProblemTypeOf(const std::optional<TDataDefragRootDriveStat>& root) {
  if (!root) return TDefragProblemType::tdfptNone;
  if (root->DriveFormat != TDriveFormat::dfNTFS) {
    return root->Fragmentation >= 8 ? TDefragProblemType::tdfptFrag : TDefragProblemType::tdfptNone;
  }
  const bool frag = root->Fragmentation > 8;
  const bool data = root->DataFragmentation > 10;
  if (frag && data) return TDefragProblemType::tdfptBoth;
  if (data) return TDefragProblemType::tdfptData;
  if (frag) return TDefragProblemType::tdfptFrag;
  return TDefragProblemType::tdfptNone;
}

TtalvoCVNHomePageToolItemDiskDefrag::TtalvoCVNHomePageToolItemDiskDefrag(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage), fMakers(makers) {
  FDiskDefragTool = NewDefragTool(false);
  if (ISSDTool* ssd = fMakers.ssdTool ? fMakers.ssdTool() : nullptr) ssd->ScanForDrives(true);
  fPrevCurrentCount = -1;
  fPrevMaxCount = -1;
}

std::unique_ptr<IDiskDefragTool> TtalvoCVNHomePageToolItemDiskDefrag::NewDefragTool(
    bool dataDefrag) {
  std::unique_ptr<IDiskDefragTool> tool;
  if (fMakers.diskDefrag) tool = fMakers.diskDefrag(dataDefrag, true, LogUsage, this);
  if (!tool) throw ENBLToolMissing("The disk defragmenter (TtalvoDiskDefragTool)");
  return tool;
}

IDiskDefragTool& TtalvoCVNHomePageToolItemDiskDefrag::GetDefragTool() {
  if (!FDiskDefragTool) FDiskDefragTool = NewDefragTool(true);
  return *FDiskDefragTool;
}

TDefragProblemType TtalvoCVNHomePageToolItemDiskDefrag::DefragProblemType() {
  IDiskDefragTool& tool = GetDefragTool();
  if (!tool.StatisticsAvailable() || !tool.StatisticsValidAnalysis())
    return TDefragProblemType::tdfptNone;
  return DefragProblemTypeOf(tool.RootDriveStatistics());
}

THPProblemType TtalvoCVNHomePageToolItemDiskDefrag::GetProblemType() {
  if (FDiskDefragTool && StatisticsValid() && DefragProblemType() == TDefragProblemType::tdfptFrag)
    return THPProblemType::ptDiskDefrag;
  return THPProblemType::ptDiskDataDefrag;
}

THPClassification TtalvoCVNHomePageToolItemDiskDefrag::GetProblemClassification() {
  if (FDiskDefragTool && StatisticsValid() && CreditPassed() &&
      DefragProblemType() != TDefragProblemType::tdfptNone)
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

void TtalvoCVNHomePageToolItemDiskDefrag::RepairEnds(bool /*cancelled*/) {
  const TDateTime before = GetAutoRepairCredit();
  DoRepairEnd(this);
  // The credit covers what the repair took away. Where what it left (items the engine does not
  // move) is still a problem, it earns none: the next analysis reports what it finds.
  if (GetDefragTool().RepairLeftAProblem()) SetAutoRepairCredit(before);
}

void TtalvoCVNHomePageToolItemDiskDefrag::AnalysisEnds(bool /*cancelled*/) {
  if (!GetDefragTool().NotMeasured().empty()) {
    // No figure of the drive: the check is skipped as not measured.
    Skipped = true;
    FState = TS::tsSkipped;
  }
  DoAnalysisEnd(this);
}

void TtalvoCVNHomePageToolItemDiskDefrag::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  GetDefragTool().SetCancelled(true);
}

void TtalvoCVNHomePageToolItemDiskDefrag::WaitForAction() {
  // The defragmenter's threads reach the item through the main loop; the wait keeps it running.
  auto& loop = platform::mainLoop();
  IDiskDefragTool& tool = GetDefragTool();
  while (!tool.ActionComplete()) {
    loop.processPending();
    if (!tool.ActionComplete()) loop.waitForWork(std::chrono::milliseconds(1));
  }
}

void TtalvoCVNHomePageToolItemDiskDefrag::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  GetDefragTool().AnalyzeDrives(true);
  WaitForAction();
}

void TtalvoCVNHomePageToolItemDiskDefrag::StartRepair(TOperationMode mode, bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  fPrevCurrentCount = -1;
  fPrevMaxCount = -1;
  IDiskDefragTool& tool = GetDefragTool();
  tool.BeginSlaveLogEx();
  // The system drive only; a drive at 8 % or more needs defragmenting.
  tool.DefragRepair(8, true);
  WaitForAction();
  tool.EndSlaveLogEx();
}

void TtalvoCVNHomePageToolItemDiskDefrag::Progress(bool& continueWork, int64_t position,
                                                   int64_t total) {
  const int64_t pos = std::max(position, fPrevCurrentCount);
  const int64_t max = std::max(total, fPrevMaxCount);
  auto low32 = [](int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  };
  DoRepairProgress(this, low32(pos), low32(max), "");
  fPrevCurrentCount = pos;
  fPrevMaxCount = max;
  continueWork = FState != TS::tsCancelled;
}

void TtalvoCVNHomePageToolItemDiskDataDefrag::StartRepair(TOperationMode mode, bool ignoreCredit) {
  const TDefragProblemType type = DefragProblemType();
  if (type != TDefragProblemType::tdfptNone) {
    FDiskDefragTool.reset();
    FDiskDefragTool = NewDefragTool(type == TDefragProblemType::tdfptData ||
                                    type == TDefragProblemType::tdfptBoth);
    FDiskDefragTool->LoadResults();
  }
  TtalvoCVNHomePageToolItemDiskDefrag::StartRepair(mode, ignoreCredit);
}

}  // namespace nimbrel
