// Outside bytes read as the tools' XML: a credits-and-quotients table (plain or enciphered) and
// a statistics record with per-item records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  using namespace nimbrel;

  TToolStatesXMLCache cache;
  if (cache.LoadFromBytes(bytes, "fuzz")) {
    TToolStateRanges ranges;
    for (const char* tool : {"RegistryCleanerTool", "T", "PcCleanupTool"}) {
      cache.GetToolRanges(tool, &ranges);
      (void)ranges.Estimate(10);
      int32_t a = 0;
      int32_t m = 0;
      try {
        cache.GetToolRepairCreditDeltas(tool, a, m);
      } catch (const std::invalid_argument&) {
      }
    }
  }

  TToolDBStatisticsCollection stats([] { return std::make_unique<TToolDBStatItemBase>(); },
                                    "Drives");
  stats.SetCustomData(bytes);
  try {
    (void)stats.ItemsCount();
    (void)stats.GetLastQuickAnalysis();
    (void)stats.GetPropertyByName("Items[0].Name");
    stats.SetRepack();
    (void)stats.GetCustomData();
  } catch (const std::invalid_argument&) {
    // a non-numeric mode or tag is a conversion error for the caller
  }
  return 0;
}
