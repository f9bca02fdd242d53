// Enumerations of the home-page tool items and the tool GUID and name tables.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

//! 38 problem types in a fixed order; the ordinal indexes the GUID and name tables.
enum class TtalvoCVNHomePageItemProblemType : uint8_t {
  ptSystemClutter,       // 0
  ptPrivacyTraces,       // 1
  ptBrowserCache,        // 2
  ptRegistryCleaner,     // 3
  ptStartupOptimizer,    // 4
  ptSectorion,           // 5
  ptSecurityOptimizer,   // 6
  ptWavelift,            // 7
  ptDiskDefrag,          // 8
  ptMemDefrag,           // 9
  ptShortcutsCleanup,    // 10
  ptDuplicateFiles,      // 11
  ptEmptyFolders,        // 12
  ptUninstallLeftovers,  // 13
  ptFileAssociations,    // 14
  ptSystemRestore,       // 15
  ptWindowsUpdate,       // 16
  ptFirewall,            // 17
  ptAntivirus,           // 18
  ptSpyware,             // 19
  ptBackup,              // 20
  ptDriverUpdates,       // 21
  ptPowerSettings,       // 22
  ptVisualEffects,       // 23
  ptDiskDataDefrag,      // 24
  ptRegistryDefrag,      // 25
  ptServices,            // 26
  ptScheduledTasks,      // 27
  ptBrowserAddons,       // 28
  ptFontCache,           // 29
  ptIconCache,           // 30
  ptEventLogs,           // 31
  ptCrashDumps,          // 32
  ptRecycleBin,          // 33
  ptTempFiles,           // 34
  ptDiskSpace,           // 35
  ptSystemFiles,         // 36
  ptBootSpeed,           // 37
};
constexpr int kProblemTypeCount = 38;

enum class TtalvoCVNHomePageItemProblemClassification : uint8_t {
  pcCritical,
  pcWarning,
  pcNone,
  pcRecommendation
};
enum class TtalvoCVNHomePageToolState : uint8_t {
  tsNone,
  tsPending,
  tsRunning,
  tsCancelled,
  tsComplete,
  tsSkipped
};
enum class TtalvoCVNHomePageToolStatusCategory : uint8_t {
  scClutter,
  scSecurity,
  scSpeed,
  scFitness
};
enum class THPProblemsActionButtonType : uint8_t {
  btBackUp,
  btDefrag,
  btEnable,
  btOptimize,
  btRemove,
  btRepair,
  btScanNow,
  btSchedule,
  btStart,
  btMoreInfo,
  btReactivate,
  btUpdate,
  btCheckNow,
  btActivate,
  btRealign,
  btReview
};

//! The tool GUID of a problem type, without braces.
std::string ToolGUID(TtalvoCVNHomePageItemProblemType type);
//! The tool's display name.
std::string ToolName(TtalvoCVNHomePageItemProblemType type);

}  // namespace nimbrel
