// The disk defragmenter's interactive operations: checked drives with step rows and the
// junk-file step, file lists, the threshold filter, the summary, the boot-time list with its
// system files, the histogram, and the operations the drive rows call.
#include "tools/defrag/talvoDiskDefragTool.h"

namespace nimbrel {

void TtalvoDiskDefragTool::PopulateSelectedStatusItems(bool /*dataDefrag*/) {}

void TtalvoDiskDefragTool::DefragSelectedDrives(bool /*newSession*/) {}

void TtalvoDiskDefragTool::DefragNextSelectedDrive() {}

void TtalvoDiskDefragTool::RunJunkFileCleanup() {}

void TtalvoDiskDefragTool::AdvanceStepRows() {}

void TtalvoDiskDefragTool::DefragSelectedFileList(const std::vector<std::string>& /*fileList*/) {}

void TtalvoDiskDefragTool::FilterResultsWithThreshold(int32_t /*percentFragmented*/) {}

void TtalvoDiskDefragTool::GetSummaryInfo(bool& allComplete, int32_t& drivesSelected,
                                          int32_t& drivesFinished) {
  allComplete = true;
  drivesSelected = 0;
  drivesFinished = 0;
}

void TtalvoDiskDefragTool::FindSystemFiles() {}

void TtalvoDiskDefragTool::LoadBootTimeConfigItems(
    IDiskDefragToolBootTimeDefragIntf* /*bootTimeIntf*/) {}

void TtalvoDiskDefragTool::SaveBootTimeConfigItems(
    IDiskDefragToolBootTimeDefragIntf* /*bootTimeIntf*/) {}

void TtalvoDiskDefragTool::RemoveSelectedBootTimeConfigItems() {}

void TtalvoDiskDefragTool::RemoveAllBootTimeConfigItems() {}

void TtalvoDiskDefragTool::DisableSelectedBootTimeConfigItems() {}

void TtalvoDiskDefragTool::EnableSelectedBootTimeConfigItems() {}

void TtalvoDiskDefragTool::SetSelectedBootTimeConfigItemsAlwaysDefrag() {}

void TtalvoDiskDefragTool::SetSelectedBootTimeConfigItemsOneTimeDefrag() {}

bool TtalvoDiskDefragTool::AddBootTimeDefragFile(const std::string& /*fileName*/,
                                                 TDefragObjectType /*frequency*/) {
  return false;
}

void TtalvoDiskDefragTool::SetDefragmentMFT(bool value) { fDefragmentMFT = value; }

void TtalvoDiskDefragTool::SetDefragmentPageFile(bool value) { fDefragmentPageFile = value; }

void TtalvoDiskDefragTool::SetDefragmentRegistryHives(bool value) {
  fDefragmentRegistryHives = value;
}

void TtalvoDiskDefragTool::SetSystemFileFrequency(TDefragObjectType value) {
  fSystemFileFrequency = value;
}

void TtalvoDiskDefragTool::DrawHistogram() {}

void TtalvoDiskDefragTool::AnalyzeDriveItem(int32_t /*index*/, const std::string& /*driveLetter*/,
                                            const std::string& /*volumeName*/,
                                            TDriveFormat /*driveFormat*/, int32_t /*clusterSize*/,
                                            bool /*deepAnalysis*/, bool /*dataDefrag*/) {}

int64_t TtalvoDiskDefragTool::PassThroughValue(int64_t value) { return value; }

void TtalvoDiskDefragTool::SaveBootTimeFiles(const std::vector<std::string>& /*fileNames*/) {}

void TtalvoDiskDefragTool::RemoveBootTimeFiles(const std::vector<std::string>& /*fileNames*/) {}

int64_t TtalvoDiskDefragTool::GetPendingBootTimeFileCount(const std::string& /*drive*/) {
  return 0;
}

int64_t TtalvoDiskDefragTool::GetUserFailFileCount(const std::string& /*drive*/) { return 0; }

}  // namespace nimbrel
