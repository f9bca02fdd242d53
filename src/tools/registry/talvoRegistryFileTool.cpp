#include "tools/registry/talvoRegistryFileTool.h"

#include <cmath>

#include "tools/common/CancelEventHandler.h"

namespace nimbrel {

bool TtalvoRegistryFileTool::GetIsCancelled() {
  return TtalvoFileTool::GetIsCancelled() || GetCancelled(kRegistryTargetsCancelFlag, false);
}

void TtalvoRegistryFileTool::SetIsCancelled(bool value) {
  TtalvoFileTool::SetIsCancelled(value);
  SetCancelled(kRegistryTargetsCancelFlag, value);
}

uint8_t TtalvoRegistryFileTool::GetProgressPercent() {
  if (TotalItemsCount < 1) return FProgressPercent;
  const double percent = std::nearbyint(static_cast<double>(FoundItemsCount) * 100.0 /
                                        static_cast<double>(TotalItemsCount));
  FProgressPercent = static_cast<uint8_t>(percent > 100.0 ? 100.0 : percent);
  return FProgressPercent;
}

void TtalvoRegistryFileTool::DoSearchBegin() {
  FProgressPercent = 0;
  TtalvoFileTool::DoSearchBegin();
}

void TtalvoRegistryFileTool::DoSearchDone() {
  TtalvoFileTool::DoSearchDone();
  FProgressPercent = 0;
}

void TtalvoRegistryFileTool::DoRemoveBegin() {
  FProgressPercent = 0;
  TtalvoFileTool::DoRemoveBegin();
}

void TtalvoRegistryFileTool::CheckFile(TFileSearchRec& rec, bool& cancel) {
  TtalvoFileTool::CheckFile(rec, cancel);
  if (OnMatchFound) OnMatchFound(this, rec, cancel);
}

}  // namespace nimbrel
