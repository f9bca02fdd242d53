// The message table of the stand-in of "ulib.dll", the library whose messages the system checker
// prints and the drive checker reads back. The texts are this program's own (the ids are those
// callers use); docs/machine.md lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/libraries/system_libraries.h"

namespace nimbrel::platform {

//! The ids of ulib.dll's messages, by what they say.
namespace ulibmsg {
// Verdicts of a check.
constexpr uint32_t NoProblemsFound = 1125;   //!< checked, nothing found
constexpr uint32_t ProblemsRepaired = 1126;  //!< repaired, and a second pass found nothing
constexpr uint32_t SummaryFollows = 1127;    //!< the last line of the stage report
constexpr uint32_t RepairIncomplete = 1128;  //!< repaired, and problems remain
constexpr uint32_t RunWithFix = 26068;       //!< problems found: run again with /F
// The report of an NTFS check, in the order it prints them.
constexpr uint32_t VolumeLabel = 26184;  //!< %1: the volume label
constexpr uint32_t ReadOnlyCheck = 26045;
constexpr uint32_t StagesFollow = 26061;
constexpr uint32_t VolumeVersion = 26062;
constexpr uint32_t StageFileRecords = 26075;  //!< %1 of %2
constexpr uint32_t FileRecordsDone = 26077;
constexpr uint32_t StageIndexes = 26076;  //!< %1 of %2
constexpr uint32_t IndexesDone = 26078;
constexpr uint32_t StageSecurity = 26079;  //!< %1 of %2
constexpr uint32_t SecurityDone = 26080;
constexpr uint32_t StageUsedClusters = 26086;  //!< %1 of %2
constexpr uint32_t UsedClustersDone = 26087;
constexpr uint32_t StageFreeClusters = 26177;  //!< %1 of %2
constexpr uint32_t FreeClustersDone = 1078;
constexpr uint32_t BitmapChecked = 26138;
constexpr uint32_t NoBadClusters = 26144;
// Figures of the summary (one number each, two where noted).
constexpr uint32_t PercentComplete = 1003;
constexpr uint32_t FileRecordsExamined = 26035;   //!< %1 of %2
constexpr uint32_t IndexEntriesExamined = 26036;  //!< %1 of %2
constexpr uint32_t FilesProcessed = 26037;
constexpr uint32_t SecurityDescriptorsProcessed = 26038;
constexpr uint32_t DataAttributesProcessed = 26095;
constexpr uint32_t BytesPerCluster = 1010;
constexpr uint32_t KilobytesInBadSectors = 1042;
constexpr uint32_t KilobytesForSystem = 1043;
constexpr uint32_t KilobytesAvailable = 1060;
constexpr uint32_t KilobytesTotal = 26022;
constexpr uint32_t KilobytesInFiles = 26024;
constexpr uint32_t KilobytesInIndexes = 26026;
constexpr uint32_t ClustersTotal = 26027;
constexpr uint32_t ClustersAvailable = 26029;
constexpr uint32_t ClustersInFiles = 26031;
// What the system checker says besides its findings.
constexpr uint32_t FileSystemType = 1100;    //!< %1: the file-system name
constexpr uint32_t CannotOpenVolume = 1101;  //!< %1: the drive, %2: why
constexpr uint32_t ReadOnlySystemDrive = 1102;
constexpr uint32_t ReadOnlyHostMounted = 1103;
constexpr uint32_t ReadOnlyLockedElsewhere = 1104;
constexpr uint32_t ReadOnlyNtfs = 1105;
constexpr uint32_t CheckerMissing = 1106;  //!< %1: the host program, %2: why
constexpr uint32_t CheckStopped = 1107;
constexpr uint32_t VolumeSummary = 1108;  //!< %1: files, %2: used clusters, %3: all clusters
constexpr uint32_t RepairingVolume = 1109;
constexpr uint32_t VerifyingRepair = 1110;
constexpr uint32_t SkippedClean = 1111;      //!< the volume is not dirty: not checked
constexpr uint32_t VolumeUnreadable = 1112;  //!< the checker ended before its summary
}  // namespace ulibmsg

//! The messages of ulib.dll (US English).
std::vector<MessageTableEntry> ulibMessageTable();
//! One message of the table without its line end; empty for an id it does not have.
std::string ulibMessageText(uint32_t id);

}  // namespace nimbrel::platform
