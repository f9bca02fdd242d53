/*
 * Maps a problem type to the fixed GUID and display name that identify its tool, through one
 * constant table indexed by the numeric value of the enumerator. The item base calls both lookups
 * to answer GetToolGUID and GetToolName.
 */
#include "tools/common/talvoCVNHomePageDefs.h"

#include <array>

namespace nimbrel {

namespace {
// Rows are found by position alone, so their order must follow the enumerator values: value 3
// yields "Registry errors". Inserting or moving a row shifts the identity of the types after it.
// The array size rejects surplus rows at compile time, but a missing one would leave null
// pointers, from which no std::string may be built.
struct Row {
  // Not unique across rows: "Disk Defrag" at index 8 and "Fragmented hard drive" at index 24 share
  // one GUID, so a type cannot be recovered from its GUID alone.
  const char* guid;
  const char* name;
};
// Rows of the problem types no item uses carry their own GUIDs and plain names.
constexpr std::array<Row, kProblemTypeCount> kRows{{
    {"4B5FC274-8A5F-497F-8769-F9EC58850B92", "Junk files"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A01", "Privacy traces"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A02", "Browser cache"},
    {"57FE2011-42CF-4CE7-AAF1-A7B67ED3A8E5", "Registry errors"},
    {"7ACEBE85-C462-4B53-B51E-93667BAE4048", "Unnecessary startup items"},
    {"DE31D461-D40A-4CDA-B2F1-1DB3E20FDF79", "Sectorion"},
    {"F20F16B2-6B95-4A1C-9A62-0B29EA357E57", "Windows security vulnerabilities"},
    {"722A492A-AAF2-49DD-870A-6B1A0D419F00", "Internet connection settings"},
    {"7057DE19-39FB-40F8-BA80-86A2678E257B", "Disk Defrag"},
    {"C952E7A9-AE3E-4892-9790-926B37939A01", "Trapped memory"},
    {"A450AED4-77EE-4150-A670-B1237CAB1E95", "Broken shortcuts"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A0B", "Duplicate files"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A0C", "Empty folders"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A0D", "Uninstall leftovers"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A0E", "File associations"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A0F", "System Restore"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A10", "Windows Update"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A11", "Firewall"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A12", "Antivirus"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A13", "Spyware"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A14", "Backup"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A15", "Driver updates"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A16", "Power settings"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A17", "Visual effects"},
    {"7057DE19-39FB-40F8-BA80-86A2678E257B", "Fragmented hard drive"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A19", "Registry fragmentation"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A1A", "Services"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A1B", "Scheduled tasks"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A1C", "Browser add-ons"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A1D", "Font cache"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A1E", "Icon cache"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A1F", "Event logs"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A20", "Crash dumps"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A21", "Recycle Bin"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A22", "Temporary files"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A23", "Disk space"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A24", "System files"},
    {"0E6C2B71-5F1D-4C57-9A86-2D6C1B0E4A25", "Boot speed"},
}};
}  // namespace

std::string ToolGUID(TtalvoCVNHomePageItemProblemType type) {
  // The index is not range checked, so the type must be a real enumerator below kProblemTypeCount.
  // The caller gets its own string copy.
  return kRows[static_cast<size_t>(type)].guid;
}

std::string ToolName(TtalvoCVNHomePageItemProblemType type) {
  // The same precondition applies as for ToolGUID. Unlike the GUIDs, the names differ in each row.
  return kRows[static_cast<size_t>(type)].name;
}

}  // namespace nimbrel
