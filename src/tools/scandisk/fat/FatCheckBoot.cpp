// Phase 0: the boot sector, the geometry derived from it, and on FAT32 its backup and FSINFO.
#include <cstring>

#include "platform/byte_order.h"
#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

namespace {

using nimbrel::platform::le16;
using nimbrel::platform::le32;
using nimbrel::platform::put16;
using nimbrel::platform::put32;

// Reads sector 0, derives the volume's layout into fs_ and rejects geometry that later arithmetic
// could not work with. On FAT32 it then compares or creates the backup boot sector, and after that
// settles where FSINFO lies and takes the free-cluster count from it. Both FAT32 steps share the
// boot buffer and edit it in memory along with the disk, so a field changed by the first is what
// the second reads. Repairs go through FsWrite without the immediate flag, so they may wait in the
// change queue, where FsRead already shows them.
constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStruct = 0x61417272;
constexpr uint32_t kFsInfoTrail = 0xAA55;

// Builds an FSINFO sector that claims to know nothing about the volume. It serves both to create a
// missing sector and to replace a damaged one.
std::vector<uint8_t> freshFsInfo() {
  std::vector<uint8_t> s(512, 0);
  put32(s.data(), kFsInfoLead);
  put32(s.data() + 484, kFsInfoStruct);
  // An unknown free count: CheckFsInfo casts this to int32_t and gets -1, the value ReadBootSector
  // gives FreeClusters at the start.
  put32(s.data() + 488, 0xFFFFFFFF);
  // The search hint for the next free cluster starts at 2, the first cluster number that stands
  // for data.
  put32(s.data() + 492, 2);
  put16(s.data() + 510, kFsInfoTrail);
  return s;
}

// The text goes into the verbose dump; no geometry is taken from the media byte.
const char* mediaText(uint8_t media) {
  switch (media) {
    case 0xF0:
      return "5.25 or 3.5 HD floppy";
    case 0xF8:
      return "hard disk";
    case 0xF9:
      return "3;5 720k floppy 2s/80tr/9sec or 5.25 1.2M floppy 2s/80tr/15sec";
    case 0xFA:
      return "5.25 320k floppy 1s/80tr/8sec";
    case 0xFB:
      return "3.5 640k floppy 2s/80tr/8sec";
    case 0xFC:
      return "5.25 180k floppy 1s/40tr/9sec";
    case 0xFD:
      return "5.25 360k floppy 2s/40tr/9sec";
    case 0xFE:
      return "5.25 160k floppy 1s/40tr/8sec";
    case 0xFF:
      return "5.25 320k floppy 2s/40tr/8sec";
    default:
      return "undefined";
  }
}

}  // namespace

// Works in order of dependency: sector and cluster size, region offsets, cluster count, FAT width,
// and last the range checks that need all of these. Moving a step up would make it use fields of
// fs_ that are still unset.
void TFatCheck::ReadBootSector() {
  if (FatProgress(0, 0.0f)) return;
  boot_.assign(512, 0);
  uint8_t* b = boot_.data();
  FsRead(512, b, 0);
  const uint32_t sectorSize = le16(b + 11);
  const uint32_t reserved = le16(b + 14);
  // Sector size and cluster size are divisors further down, so a zero must be caught before any
  // layout is computed.
  if (sectorSize == 0) FatFatal("Logical sector size is zero.");
  if (b[13] * sectorSize == 0) FatFatal("Cluster size is zero.");
  if (b[16] != 1 && b[16] != 2) {
    FatFatal(FatFormat("Currently, only 1 or 2 FATs are supported, not {}", b[16]));
  }
  // Clears the results of an earlier run. On FAT12 and FAT16 nothing below sets RootCluster or
  // FsInfoStart, so they keep their reset values.
  fs_ = {};
  fs_.NumFats = b[16];
  // The 16-bit sector count has priority; zero there means the count is in the 32-bit field. The
  // FAT size below follows the same pattern.
  uint64_t totalSectors = le16(b + 19);
  if (totalSectors == 0) totalSectors = le32(b + 32);
  if (totalSectors == 0) {
    // A volume whose size the boot sector does not give cannot be read as FAT: it is not
    // checked (no verdict), rather than sized by made-up geometry.
    transferFailed_ = true;
    FatError("The boot sector gives no sector count: the volume cannot be read.", false);
    Abort("Read failed");
  }
  if (settings_.Verbose) FatInfo("Checking we can access the last sector of the filesystem.");
  // Rounds down to an even count, so the odd final sector of a volume is not probed. With 2881
  // sectors of 512 bytes, last is 2880 and the probe reads at byte 2879 * 512 = 1474048. A count
  // of 1 gives 0 and skips the probe.
  const uint64_t last = (totalSectors & ~uint64_t{1});
  // The volume must hold what the boot sector claims: everything after is sized by it.
  const int64_t lastSector =
      last > 0 ? static_cast<int64_t>((last - 1) * sectorSize) / 512 * 512 : 0;
  if (last > 0 && !FsTest(512, lastSector)) {
    FatFatal(FatFormat("Can not read the last sector of the file system (byte {}).", lastSector));
  }
  uint64_t fatSectors = le16(b + 22);
  if (fatSectors == 0) fatSectors = le32(b + 36);
  fs_.FatStart = static_cast<int64_t>(reserved) * sectorSize;
  // The root area follows the reserved sectors and all FAT copies. With 1 reserved sector and 2
  // FATs of 9 sectors, it starts at sector 19, byte 9728.
  fs_.RootStart = static_cast<int64_t>(fs_.NumFats * fatSectors + reserved) * sectorSize;
  fs_.RootEntries = le16(b + 17);
  // A directory entry takes 32 bytes, and the area is rounded up to whole logical sectors. 224
  // entries take 7168 bytes, so data starts at 9728 + 7168 = 16896. With no root entries the data
  // area starts right at RootStart.
  fs_.DataStart = fs_.RootStart + static_cast<int64_t>((fs_.RootEntries * 32 + sectorSize - 1) /
                                                       sectorSize * sectorSize);
  fs_.ClusterSize = b[13] * sectorSize;
  const int64_t bytes = static_cast<int64_t>(totalSectors * sectorSize);
  // A partial cluster at the end is dropped, and a volume that ends before its data area gets 0,
  // which is rejected below. Continuing the example, 2880 sectors are 1474560 bytes, and (1474560
  // - 16896) / 512 gives 2847 clusters of one sector. The cap keeps the count within 28-bit
  // cluster numbers.
  fs_.Clusters = bytes > fs_.DataStart ? static_cast<uint32_t>(std::min<int64_t>(
                                             (bytes - fs_.DataStart) / fs_.ClusterSize, 0x0FFFFFF0))
                                       : 0;
  // -1 stands for an unknown count and stays unless CheckFsInfo ends with an FSINFO sector in use.
  fs_.FreeClusters = -1;
  // FAT32 is recognised by its empty 16-bit FAT size, not by the number of clusters; the cluster
  // count only separates FAT12 from FAT16.
  if (le16(b + 22) == 0 && le32(b + 36) != 0) {
    fs_.FatBits = 32;
    fs_.RootCluster = le32(b + 44);
    if (fs_.RootCluster == 0 && fs_.RootEntries != 0) {
      FatWarning("FAT32 root dir not in cluster chain! Compability mode...");
    } else if (fs_.RootCluster == 0 && fs_.RootEntries == 0) {
      FatFatal("No root directory!");
    } else if (fs_.RootCluster != 0 && fs_.RootEntries != 0) {
      FatWarning(
          "FAT32 root dir is in a cluster chain, but a separate root dir area is defined. Cannot "
          "fix this easily.");
    }
    // The backup must lie in the reserved sectors, apart from sector 0 and FSINFO: a field that
    // points elsewhere (into the FAT, the data) is a finding, and the backup is made anew.
    const uint32_t backupSector = le16(b + 50);
    const uint32_t fsInfoSector = le16(b + 48);
    // Zero means no backup is known. It is the value CheckBackupBoot tests to choose between
    // comparing and creating, and a field of 0 also ends up as zero through the last branch.
    fs_.BackupBootStart = 0;
    if (backupSector != 0 && backupSector != 0xFFFF &&
        (backupSector >= reserved || backupSector == fsInfoSector)) {
      FatWarning(FatFormat(
          "Backup boot sector field points outside the reserved sectors (sector {}, reserved {}).",
          backupSector, reserved));
    } else if (backupSector != 0xFFFF) {
      fs_.BackupBootStart = static_cast<int64_t>(backupSector) * sectorSize;
    }
    // The backup comes first because it may set BackupBootStart. CheckFsInfo uses that to keep
    // FSINFO off the backup's sector and to write field changes into both copies.
    CheckBackupBoot(b, sectorSize, reserved);
    CheckFsInfo(b, sectorSize, reserved);
  } else {
    // The 2847 clusters of the example give 12 bits; from 4085 on the entries are 16 bits wide.
    fs_.FatBits = fs_.Clusters < 4085 ? 12 : 16;
  }
  // A FAT32 entry is stored in 32 bits, but its upper 4 are reserved and are not part of the
  // cluster number.
  fs_.EffFatBits = fs_.FatBits == 32 ? 28 : fs_.FatBits;
  fs_.FatSize = static_cast<uint32_t>(std::min<uint64_t>(sectorSize * fatSectors, 0xFFFFFFFF));
  // Counts the entries that fit in one FAT, less the two at the front that belong to no data
  // cluster. A FAT12 table of 4608 bytes holds 4608 * 8 / 12 = 3072 entries, so at most 3070
  // clusters.
  const int64_t limit = static_cast<int64_t>(fs_.FatSize) * 8 / fs_.FatBits - 2;
  if (static_cast<int64_t>(fs_.Clusters) > limit) {
    FatFatal(FatFormat("File system has {} clusters but only space for {} FAT entries.",
                       fs_.Clusters, limit));
  }
  if (fs_.RootEntries == 0 && fs_.RootCluster == 0) FatFatal("Root directory has zero size.");
  // Sixteen entries of 32 bytes fill 512 bytes, so 224 entries pass and 225 do not.
  if (fs_.RootEntries % 16 != 0) {
    FatFatal(FatFormat("Root directory ({} entries) does not span an integral number of sectors.",
                       fs_.RootEntries));
  }
  if (sectorSize % 512 != 0) {
    FatFatal(
        FatFormat("Logical sector size ({} bytes) is not a multiple of the physical sector size.",
                  sectorSize));
  }
  if (le16(b + 24) == 0 || le16(b + 26) == 0) FatFatal("Invalid disk format in boot sector.");
  if (fs_.Clusters == 0) FatFatal("Cluster size is zero.");
  if (fs_.FatBits == 32 && fs_.RootCluster != 0 &&
      (fs_.RootCluster < 2 || fs_.RootCluster >= fs_.Clusters + 2)) {
    // Nothing is read or written through a root cluster outside the data area.
    FatFatal(FatFormat("Bad FAT32 root directory! (root cluster {} outside 2 .. {})",
                       fs_.RootCluster, fs_.Clusters + 1));
  }
  if (settings_.Verbose) DumpBootSector(b);
  FatProgress(0, 1.0f);
}

// Either compares an existing backup with the boot sector or, when BackupBootStart is zero,
// chooses a reserved sector for a new one. Here boot points into boot_, so edits made through it
// are seen by the caller.
void TFatCheck::CheckBackupBoot(uint8_t* boot, uint32_t sectorSize, uint32_t reserved) {
  if (fs_.BackupBootStart != 0) {
    std::vector<uint8_t> backup(512);
    FsRead(512, backup.data(), fs_.BackupBootStart);
    // With CheckCompareFats off, a differing backup is accepted without a message.
    if (!settings_.CheckCompareFats || std::memcmp(backup.data(), boot, 512) == 0) return;
    std::string text =
        "There are differences between boot sector and its backup\nDifferences: "
        "(offset:original/backup)\r\n  ";
    size_t column = 2;
    bool first = true;
    for (int i = 0; i < 512; ++i) {
      if (boot[i] == backup[static_cast<size_t>(i)]) continue;
      std::string item = FatFormat("{}{}:{:02x}/{:02x}", first ? "" : ", ", i, boot[i],
                                   backup[static_cast<size_t>(i)]);
      // Starts a new line before an item that would pass column 78, counting the two-space indent.
      if (column + item.size() > 78) {
        text += "\n  ";
        column = 2;
      }
      text += item;
      column += item.size();
      first = false;
    }
    FatWarning(text);
    const int32_t answer =
        FatPrompt("There are differences between boot sector and its backup",
                  {"Copy original to backup", "Copy backup to original", "Leave as is (no action)"},
                  settings_.CompareFatsChoice);
    if (answer == 0) {
      FsWrite(512, boot, false, fs_.BackupBootStart);
    } else if (answer == 1) {
      FsWrite(512, backup.data(), false, 0);
      // The buffer has to follow the disk, because CheckFsInfo reads the FSINFO field from it
      // next.
      std::memcpy(boot, backup.data(), 512);
    } else if (!settings_.Interactive) {
      FatWarning("Not automatically fixing this.");
    }
    return;
  }
  // Three sectors are the least that can hold the boot sector, FSINFO and a backup.
  if (reserved < 3) {
    FatWarning("There is no backup boot sector. And there is no space for creating one!");
    return;
  }
  const int32_t answer =
      FatPrompt("There is no backup boot sector",
                {"Do you want crate backup boot block?", "Leave as is (no action)"}, 1);
  if (!settings_.Interactive) FatWarning("Auto-creating backup boot block.");
  // An unattended run goes on to create the backup whatever the prompt returned; an interactive
  // one needs the first answer.
  if (settings_.Interactive && answer != 0) return;
  const uint32_t fsInfo = le16(boot + 48);
  uint32_t sector = 0;
  // Sector 6 is the customary place and needs at least 7 reserved sectors. Otherwise the last
  // reserved sector is taken, or the one before it if FSINFO is there: with 4 reserved sectors and
  // FSINFO in 3, the backup goes to 2.
  if (reserved >= 7 && fsInfo != 6) {
    sector = 6;
  } else {
    sector = reserved - 1;
    if (sector == fsInfo) --sector;
  }
  if (sector == 0) {
    FatWarning("There is no backup boot sector. And there is no space for creating one!");
    return;
  }
  fs_.BackupBootStart = static_cast<int64_t>(sector) * sectorSize;
  // The field is set before the sector is copied, so the backup carries the same pointer and the
  // next comparison finds no difference.
  put16(boot + 50, sector);
  FsWrite(512, boot, false, fs_.BackupBootStart);
  FsWrite(2, boot + 50, false, 50);
  FatInfo(FatFormat("Created backup of boot sector in sector {}", sector));
}

// Ends with FsInfoStart either at a sector whose signatures were accepted or repaired, or at 0,
// which means FSINFO is not used.
void TFatCheck::CheckFsInfo(uint8_t* boot, uint32_t sectorSize, uint32_t reserved) {
  uint32_t sector = le16(boot + 48);
  const auto backupSector = static_cast<uint32_t>(fs_.BackupBootStart / sectorSize);
  if (sector != 0 && sector != 0xFFFF &&
      (sector >= reserved || (fs_.BackupBootStart != 0 && sector == backupSector))) {
    // Nothing is written through a field outside the reserved sectors. The repair points the
    // field at a reserved sector that holds an intact FSINFO, when there is one.
    FatWarning(
        FatFormat("FSINFO sector field points outside the reserved sectors (sector {}, reserved "
                  "{}).",
                  sector, reserved));
    // Zero can stand for nothing found because the scan starts at sector 1. A read failure ends
    // the scan with the same result.
    uint32_t found = 0;
    std::vector<uint8_t> probe(512);
    for (uint32_t s = 1; s < reserved && found == 0; ++s) {
      if (fs_.BackupBootStart != 0 && s == backupSector) continue;
      if (!FsRead(512, probe.data(), static_cast<int64_t>(s) * sectorSize)) break;
      if (le32(probe.data()) == kFsInfoLead && le32(probe.data() + 484) == kFsInfoStruct &&
          le16(probe.data() + 510) == kFsInfoTrail) {
        found = s;
      }
    }
    if (found == 0) {
      FatWarning("No intact FSINFO sector in the reserved sectors. Not using FSINFO.");
      fs_.FsInfoStart = 0;
      return;
    }
    const int32_t answer = FatPrompt(
        FatFormat("FSINFO sector field points outside the reserved sectors. Use sector {}?", found),
        {"Correct the field", "Leave as is (no action)"}, 0);
    if (answer != 0) {
      fs_.FsInfoStart = 0;
      return;
    }
    FatInfo(FatFormat("FSINFO sector field set to sector {}", found));
    sector = found;
    put16(boot + 48, sector);
    FsWrite(2, boot + 48, false, 48);
    // The backup gets the same two bytes, otherwise this repair would itself become a difference
    // between the copies.
    if (fs_.BackupBootStart != 0) FsWrite(2, boot + 48, false, fs_.BackupBootStart + 48);
  }
  if (sector == 0 || sector == 0xFFFF) {
    FatWarning("No FSINFO sector.");
    if (!settings_.Interactive) FatWarning("Not automatically fixing this.");
    const int32_t answer =
        FatPrompt("No FSINFO sector.", {"Create FSINFO", "Leave as is (no action)"}, 1);
    // Unlike the backup, a missing FSINFO is not created unattended. FsInfoStart keeps its reset
    // value of 0.
    if (!settings_.Interactive || answer != 0) return;
    const uint32_t backup = static_cast<uint32_t>(fs_.BackupBootStart / sectorSize);
    // Takes sector 1 unless the backup lies there, and then sector 2.
    sector = 1;
    while (sector == backup && fs_.BackupBootStart != 0) ++sector;
    if (sector >= reserved) {
      FatWarning("No space for FSINFO sector (no free reserved sector found).");
      return;
    }
    const auto fresh = freshFsInfo();
    FsWrite(512, fresh.data(), false, static_cast<int64_t>(sector) * sectorSize);
    fsInfoFresh_ = true;
    put16(boot + 48, sector);
    FsWrite(2, boot + 48, false, 48);
    if (fs_.BackupBootStart != 0) FsWrite(2, boot + 48, false, fs_.BackupBootStart + 48);
  }
  fs_.FsInfoStart = static_cast<int64_t>(sector) * sectorSize;
  std::vector<uint8_t> info(512);
  // The read includes queued changes, so a sector created just above comes back with its
  // signatures and passes the test below.
  if (!FsRead(512, info.data(), fs_.FsInfoStart)) {
    fs_.FsInfoStart = 0;
    return;
  }
  bool wrong = false;
  const struct {
    int offset;
    uint32_t found, expected;
  } magics[] = {{0, le32(info.data()), kFsInfoLead},
                {484, le32(info.data() + 484), kFsInfoStruct},
                {510, le16(info.data() + 510), kFsInfoTrail}};
  for (const auto& m : magics) {
    if (m.found == m.expected) continue;
    FatWarning(
        FatFormat("FSINFO sector has bad magic number: Offset {}: 0x{:08x} <> expected "
                  "0x{:08x}",
                  m.offset, m.found, m.expected));
    wrong = true;
  }
  if (wrong) {
    if (!settings_.Interactive) FatWarning("Automatically fixing this.");
    const int32_t answer = FatPrompt("FSINFO sector has bad magic number",
                                     {"Correct FSINFO", "Leave as is (no action)"}, 0);
    if (answer == 0) {
      const auto fresh = freshFsInfo();
      FsWrite(512, fresh.data(), false, fs_.FsInfoStart);
      // The replaced contents must also be used here, or the free count below would come from the
      // damaged sector.
      info = fresh;
      fsInfoFresh_ = true;
    } else {
      fs_.FsInfoStart = 0;
    }
  }
  if (fs_.FsInfoStart != 0) fs_.FreeClusters = static_cast<int32_t>(le32(info.data() + 488));
}

// Runs after all checks, since it prints fs_ as finally derived and divides by a sector size
// already known to be non-zero.
void TFatCheck::DumpBootSector(const uint8_t* b) {
  const uint32_t sectorSize = le16(b + 11);
  const auto sectorOf = [sectorSize](int64_t at) { return static_cast<uint32_t>(at / sectorSize); };
  FatInfo("Boot sector contents:");
  FatInfo(FatFormat("System ID '{}'", std::string(reinterpret_cast<const char*>(b + 3), 8)));
  FatInfo(FatFormat("Media byte 0x{:02x} ({})", b[21], mediaText(b[21])));
  FatInfo(FatFormat("{:10} bytes per logical sector", sectorSize));
  FatInfo(FatFormat("{:10} bytes per cluster", fs_.ClusterSize));
  FatInfo(FatFormat("{:10} reserved sector(s)", le16(b + 14)));
  FatInfo(
      FatFormat("First FAT starts at byte {} (sector {})", fs_.FatStart, sectorOf(fs_.FatStart)));
  FatInfo(FatFormat("{:10} FATs, {} bit entries", fs_.NumFats, fs_.FatBits));
  FatInfo(FatFormat("{:10} bytes per FAT (= {} sectors)", fs_.FatSize, fs_.FatSize / sectorSize));
  if (fs_.FatBits == 32) {
    FatInfo(FatFormat("Root directory start at cluster {} (arbitrary size)", fs_.RootCluster));
  } else {
    FatInfo(FatFormat("Root directory starts at byte {} (sector {})", fs_.RootStart,
                      sectorOf(fs_.RootStart)));
    FatInfo(FatFormat("{:10} root directory entries ", fs_.RootEntries));
  }
  FatInfo(
      FatFormat("Data area starts at byte {} (sector {})", fs_.DataStart, sectorOf(fs_.DataStart)));
  FatInfo(FatFormat("{:10} data clusters ({} bytes)", fs_.Clusters,
                    static_cast<uint64_t>(fs_.Clusters) * fs_.ClusterSize));
  FatInfo(FatFormat("{} sectors/track, {} heads", le16(b + 24), le16(b + 26)));
  FatInfo(FatFormat("{:10} hidden sectors", le32(b + 28)));
  FatInfo(FatFormat("{:10} sectors total", le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32)));
}

}  // namespace nimbrel::fatcheck
