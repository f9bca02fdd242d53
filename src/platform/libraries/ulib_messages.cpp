/*
 * Builds the message table of ulib.dll as data in code and looks up single messages in it by id.
 * ulibMessageTable returns a new vector on every call, so callers own what they get and no state
 * is shared between them. ulibMessageText goes through such a vector and returns one text without
 * its line end, leaving the inserts (%1, %2) unfilled.
 */
#include "platform/libraries/ulib_messages.h"

namespace nimbrel::platform {

// Each row gives just an id and a text, so the language stays at the default of MessageTableEntry,
// US English: a lookup in another language finds no exact match here. The rows follow the report
// and not the ids, so a search must not assume sorted ids. Inserts are filled later by number:
// "Stage %1 of %2: ..." with the arguments "1" and "5" becomes "Stage 1 of 5: ...". A changed text
// must keep the insert numbers its callers pass.
std::vector<MessageTableEntry> ulibMessageTable() {
  using namespace ulibmsg;
  // As the message compiler leaves them: each text ends with a line end.
  return {
      {NoProblemsFound, "The file system was checked and no problems were found.\r\n"},
      {ProblemsRepaired,
       "The file system was repaired, and a second pass found no further problems.\r\n"},
      {SummaryFollows, "Summary of the volume:\r\n"},
      {RepairIncomplete, "The file system could not be repaired completely; problems remain.\r\n"},
      {RunWithFix, "Problems were found. Run the check with /F (fix) to repair them.\r\n"},
      {VolumeLabel, "The volume label is %1.\r\n"},
      {ReadOnlyCheck, "The check runs without /F: it only reads the volume.\r\n"},
      {StagesFollow, "Checking the file system structures.\r\n"},
      {VolumeVersion, "The file system version is supported.\r\n"},
      {StageFileRecords, "Stage %1 of %2: checking the file records.\r\n"},
      {FileRecordsDone, "The file records were checked.\r\n"},
      {StageIndexes, "Stage %1 of %2: checking the cluster allocations.\r\n"},
      {IndexesDone, "The cluster allocations were checked.\r\n"},
      {StageSecurity, "Stage %1 of %2: checking the volume bitmap.\r\n"},
      {SecurityDone, "The volume bitmap was checked.\r\n"},
      {StageUsedClusters, "Stage %1 of %2: reading the clusters in use.\r\n"},
      {UsedClustersDone, "The clusters in use were read.\r\n"},
      {StageFreeClusters, "Stage %1 of %2: reading the free clusters.\r\n"},
      {FreeClustersDone, "The free clusters were read.\r\n"},
      {BitmapChecked, "The volume bitmap matches the clusters in use.\r\n"},
      {NoBadClusters, "No bad clusters were found.\r\n"},
      {PercentComplete, "%1 percent completed.\r\n"},
      {FileRecordsExamined, "%1 of %2 file records examined.\r\n"},
      {IndexEntriesExamined, "%1 of %2 index entries examined.\r\n"},
      {FilesProcessed, "%1 files processed.\r\n"},
      {SecurityDescriptorsProcessed, "%1 security descriptors processed.\r\n"},
      {DataAttributesProcessed, "%1 data attributes processed.\r\n"},
      {BytesPerCluster, "%1 bytes in each cluster.\r\n"},
      {KilobytesInBadSectors, "%1 KB in bad sectors.\r\n"},
      {KilobytesForSystem, "%1 KB in use by the system.\r\n"},
      {KilobytesAvailable, "%1 KB available on the volume.\r\n"},
      {KilobytesTotal, "%1 KB total space.\r\n"},
      {KilobytesInFiles, "%1 KB in files.\r\n"},
      {KilobytesInIndexes, "%1 KB in indexes.\r\n"},
      {ClustersTotal, "%1 clusters on the volume.\r\n"},
      {ClustersAvailable, "%1 clusters available.\r\n"},
      {ClustersInFiles, "%1 clusters in files.\r\n"},
      {FileSystemType, "The type of the file system is %1.\r\n"},
      {CannotOpenVolume, "The volume %1 cannot be opened for direct access: %2\r\n"},
      {ReadOnlySystemDrive,
       "The volume cannot be locked while Windows runs from it; it is only read.\r\n"},
      {ReadOnlyHostMounted,
       "The volume is mounted by the host and cannot be locked; it is only read.\r\n"},
      {ReadOnlyLockedElsewhere, "Another process has locked the volume; it is only read.\r\n"},
      {ReadOnlyNtfs, "NTFS volumes are not repaired here; the volume is only read.\r\n"},
      {CheckerMissing, "The file system checker %1 cannot be run: %2\r\n"},
      {CheckStopped, "The check was stopped before it ended.\r\n"},
      {VolumeSummary, "%1 files, %2 of %3 clusters in use.\r\n"},
      {RepairingVolume, "Repairing the file system.\r\n"},
      {VerifyingRepair, "Checking the file system again after the repair.\r\n"},
      {SkippedClean, "The volume is clean; it was not checked.\r\n"},
      {VolumeUnreadable,
       "The file system checker could not read the volume to its end; it was not checked.\r\n"},
  };
}

// Searches row by row and stops at the first row with the id. The whole table is built anew for
// each call, so code that needs many messages does better to keep one table. The loop keeps the
// temporary vector alive until it ends.
std::string ulibMessageText(uint32_t id) {
  for (MessageTableEntry& entry : ulibMessageTable()) {
    if (entry.id != id) continue;
    // The vector belongs to this call alone, so the text can be moved out of it instead of copied.
    std::string text = std::move(entry.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Inserts are still in place: VolumeLabel gives "The volume label is %1." without its CR LF.
    return text;
  }
  // An unknown id is no error; the caller sees an empty string.
  return {};
}

}  // namespace nimbrel::platform
