/*
 * Checks one volume and reports to the caller through a callback while it works. Chkdsk builds one
 * TSystemCheck, whose run() opens the volume, tests the rights and takes the FAT or the NTFS path.
 * Both paths run a host program on the image; the NTFS path then also walks the volume through a
 * sector device. Messages, percentages and the final flag all pass through call(), which records a
 * refusal in stopped_, and the steps are chained on its result so that a stop ends them. A FAT
 * repair holds the write lock from before the first write until the verifying read has ended.
 */
#include "helpers/disk/SystemChecker.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/disk/NTFSCheck.h"
#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/SectorDevice.h"
#include "helpers/disk/VolumeHandle.h"
#include "helpers/disk/VolumeWriteLock.h"
#include "platform/files.h"
#include "platform/host_programs.h"
#include "platform/libraries/system_libraries.h"
#include "platform/libraries/ulib_messages.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

namespace msg = platform::ulibmsg;

enum class TFileSystemKind { Fat, Ntfs, Other };

// Goes by the name the caller passes, not by the boot sector. Only whole names match, so "exFAT"
// or an empty name is Other and run() refuses it.
TFileSystemKind kindOf(std::string_view name) {
  if (platform::iequals(name, "NTFS")) return TFileSystemKind::Ntfs;
  if (platform::iequals(name, "FAT") || platform::iequals(name, "FAT12") ||
      platform::iequals(name, "FAT16") || platform::iequals(name, "FAT32")) {
    return TFileSystemKind::Fat;
  }
  return TFileSystemKind::Other;
}

// ulib.dll as a data file, for the checker's texts.
class TMessages {
 public:
  // A failed load leaves module_ 0. text() then gives empty strings, which out() passes over, so
  // the check still runs and reports its percentages.
  TMessages() : module_(platform::loadLibraryEx("ulib.dll", platform::loadlibrary::AsDatafile)) {}
  ~TMessages() {
    if (module_ != 0) platform::freeLibrary(module_);
  }
  // A copy would free the same module twice.
  TMessages(const TMessages&) = delete;
  TMessages& operator=(const TMessages&) = delete;

  //! The message without its line end; empty when it cannot be formatted.
  std::string text(uint32_t id, const std::vector<std::string>& arguments = {}) const {
    if (module_ == 0) return {};
    auto formatted = platform::formatMessage(
        platform::formatmessage::FromHModule | platform::formatmessage::ArgumentArray, module_, id,
        0, arguments);
    if (!formatted) return {};
    std::string line = std::move(*formatted);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

 private:
  platform::HMODULE module_;
};

// What fsck.fat's summary line says: "<device>: 14 files, 901/80628 clusters".
struct TFatSummary {
  // The numbers stay text because they are only inserted into a message.
  std::string files, used, total;
};

// One object serves one run: stopped_ is not cleared again once it is set.
class TSystemCheck {
 public:
  TSystemCheck(fmifs::TCallback callback, bool correctErrors, bool checkOnlyIfDirty, bool scanDrive)
      : callback_(callback),
        correctErrors_(correctErrors),
        checkOnlyIfDirty_(checkOnlyIfDirty),
        scanDrive_(scanDrive),
        oemCodePage_(platform::Machine::current()->inspect(
            [](const platform::MachineState& s) { return s.oemCodePage; })) {}

  void run(std::string_view root, std::string_view fileSystem) {
    // Without a callback nobody can hear the result, so the volume is not even opened.
    if (callback_ == nullptr) return;
    // "d:\" gives 'D'. An empty root gives a zero character, which the range test below turns into
    // a missing drive. toupper needs the unsigned char cast for negative characters.
    const char letter =
        root.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    const std::string drive = std::string(1, letter) + ":";
    std::error_code ec;
    // This handle only reads. Writing is left to the host program and to the separate handle of
    // clearBackupDirtyFlag().
    volume_ = letter >= 'A' && letter <= 'Z' ? TVolumeHandle::open(letter, false, ec) : nullptr;
    if (!volume_) {
      // A letter outside A to Z skips open(), which leaves ec empty, so the reason is supplied
      // here.
      if (!ec) ec = VolumeError::NoSuchDrive;
      if (say(msg::CannotOpenVolume, {drive, ec.message()})) done(false);
      return;
    }
    letter_ = letter;
    drive_ = drive;
    const bool admin = platform::Machine::current()->inspect(
        [](const platform::MachineState& s) { return s.isAdmin; });
    // The rights are tested after the volume is opened, so a missing drive is reported as such to
    // a user without rights too.
    if (!admin) {
      if (call(fmifs::InsufficientRights, nullptr)) done(false);
      return;
    }
    const TFileSystemKind kind = kindOf(fileSystem);
    if (!say(msg::FileSystemType, {std::string(fileSystem)}) || !progress(0)) return;
    if (kind == TFileSystemKind::Other) {
      if (say(msg::CannotOpenVolume, {drive_, "the file system is not supported."})) done(false);
      return;
    }
    // dirty() answers true whenever it is in doubt, so a volume is skipped only when its flag was
    // read and says clean. A skipped volume still counts as finished.
    if (checkOnlyIfDirty_ && !dirty(kind)) {
      if (say(msg::SkippedClean) && progress(100)) done(true);
      return;
    }
    const bool finished = kind == TFileSystemKind::Fat ? checkFat() : checkNtfs();
    if (finished && progress(100)) done(true);
  }

 private:
  // ---- The callback ----

  bool call(uint8_t command, void* data) {
    // Guards the promise that the callback hears nothing after it has answered false, not even
    // Done.
    if (stopped_) return false;
    if (callback_(command, 0, data) == 0) stopped_ = true;
    return !stopped_;
  }
  bool out(std::string_view line) {
    // An empty line is not sent, but the result still carries an earlier stop, so chained calls
    // end correctly.
    if (line.empty()) return !stopped_;
    const std::string oem = platform::toAnsi(line, oemCodePage_);
    // The text points into oem, which ends with this call; a callback that wants to keep the line
    // must copy it.
    fmifs::TTextOutput text{1, oem.c_str()};
    return call(fmifs::Output, &text);
  }
  bool say(uint32_t id, const std::vector<std::string>& arguments = {}) {
    return out(messages_.text(id, arguments));
  }
  bool progress(uint32_t percent) {
    // Kept so that the idle handlers of the host programs can repeat the current percentage.
    percent_ = percent;
    return call(fmifs::Progress, &percent);
  }
  void done(bool finished) {
    uint8_t flag = finished ? 1 : 0;
    call(fmifs::Done, &flag);
  }

  // The image's path as a host program's output names it, replaced by the drive.
  std::string withDrive(std::string line) const {
    const std::string path = volume_->path().string();
    for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at)) {
      line.replace(at, path.size(), drive_);
      // Steps over the inserted drive name, so the search goes on behind it. With the image
      // /images/d.img, "/images/d.img: error" becomes "D:: error".
      at += drive_.size();
    }
    return line;
  }

  // ---- Locking ----

  //! Takes the volume for writing; otherwise says why the volume is only read.
  bool lockForWriting() {
    TVolumeWriteRefusal why = TVolumeWriteRefusal::None;
    // lock_ keeps the volume until checkFat() resets it or this object ends.
    lock_ = LockVolumeForWriting(letter_, volume_->path(), why);
    switch (why) {
      case TVolumeWriteRefusal::None:
        return true;
      case TVolumeWriteRefusal::SystemDrive:
        // The callback's answer is dropped in these cases; a stop stays in stopped_, which
        // checkFat() tests.
        say(msg::ReadOnlySystemDrive);
        break;
      case TVolumeWriteRefusal::HostMounted:
        say(msg::ReadOnlyHostMounted);
        break;
      case TVolumeWriteRefusal::HeldElsewhere:
      case TVolumeWriteRefusal::Unusable:
        say(msg::ReadOnlyLockedElsewhere);
        break;
    }
    return false;
  }

  // ---- The dirty flags ----

  //! fsck.fat -a clears the dirty flag of the FAT32 boot sector (byte 65) but not of its backup:
  //! when the backup differs from the boot sector in that byte alone, the byte is copied. The
  //! backup's sector number is read from the volume and used only inside the reserved sectors.
  void clearBackupDirtyFlag() {
    std::error_code ec;
    // volume_ is open for reading only, so a second handle is needed. openPath() refuses a volume
    // the host has mounted, and the backup then stays as it is.
    const auto writable = TVolumeHandle::openPath(volume_->path(), letter_, true, ec);
    if (!writable) return;
    uint8_t boot[512], backup[512];
    if (writable->readAt(0, boot, sizeof boot) != sizeof boot) return;
    const uint32_t bytesPerSector = LoadLE<uint16_t>(boot + 11);
    const uint32_t reserved = LoadLE<uint16_t>(boot + 14);
    const uint32_t backupSector = LoadLE<uint16_t>(boot + 50);
    // A 16-bit FAT size other than 0 (byte 22) means FAT12 or FAT16, which have no backup boot
    // sector. Sector 0 is the boot sector itself, and the sector named at byte 48 holds FSInfo;
    // neither may be taken for the backup.
    if (LoadLE<uint16_t>(boot + 22) != 0 || bytesPerSector < 512 || bytesPerSector % 512 != 0 ||
        backupSector == 0 || backupSector >= reserved ||
        backupSector == LoadLE<uint16_t>(boot + 48)) {
      return;
    }
    // Backup sector 6 with 512-byte sectors starts at byte 3072, so the flag lies at byte 3137.
    const uint64_t at = uint64_t{backupSector} * bytesPerSector;
    if (writable->readAt(at, backup, sizeof backup) != sizeof backup) return;
    for (size_t i = 0; i < sizeof boot; ++i) {
      // Any other difference means the sector may be no plain copy of the boot sector, so it is
      // left alone.
      if (i != 65 && boot[i] != backup[i]) return;
    }
    if (boot[65] == backup[65]) return;
    writable->writeAt(at + 65, boot + 65, 1);
  }

  // Says whether the volume needs a check. Whatever cannot be read or understood counts as dirty,
  // since a needless check costs only time while a wrong "clean" would hide damage.
  bool dirty(TFileSystemKind kind) {
    uint8_t boot[512];
    if (volume_->readAt(0, boot, sizeof boot) != sizeof boot) return true;
    if (kind == TFileSystemKind::Fat) {
      const uint32_t bytesPerSector = LoadLE<uint16_t>(boot + 11);
      const uint32_t reserved = LoadLE<uint16_t>(boot + 14);
      uint8_t head[8];
      // The first FAT follows the reserved sectors: 32 of 512 bytes put it at byte 16384. Eight
      // bytes hold entries 0 and 1 of a FAT32 table, or the first four entries of a FAT16 one.
      if (volume_->readAt(static_cast<uint64_t>(reserved) * bytesPerSector, head, sizeof head) !=
          sizeof head) {
        return true;
      }
      // The clean-shutdown bit of entry 1: bit 15 on FAT16, bit 27 on FAT32 (FAT12 has none).
      if (LoadLE<uint16_t>(boot + 22) == 0) return (LoadLE<uint32_t>(head + 4) & 0x08000000) == 0;
      // A set bit means a clean shutdown, so 0xFFFF is clean and 0x7FFF is dirty. Without the
      // FAT16 label at byte 54, as on FAT12, there is no bit to go by and the volume is checked.
      if (std::memcmp(boot + 54, "FAT16", 5) == 0)
        return (LoadLE<uint16_t>(head + 2) & 0x8000) == 0;
      return true;
    }
    try {
      THandleSectorDevice device(*volume_);
      TNTFSBootRecord ntfsBoot{};
      std::memcpy(&ntfsBoot, boot, sizeof ntfsBoot);
      TMFT mft(device, ntfsBoot);
      // File record 3 is $Volume, which carries the volume's flags.
      const uint8_t* volumeRecord = mft.GetFilerecord(3);
      std::vector<uint8_t> record(volumeRecord, volumeRecord + kMFTRecordSize);
      const uint8_t* info = FindAttribute(mft, record.data(), 0x70);  // $VOLUME_INFORMATION
      uint32_t length = 0;
      const uint8_t* value = info ? GetResidentValue(info, length) : nullptr;
      // The flags are the two bytes at offset 10 of the value, so it must be at least 12 bytes
      // long; bit 0 is the dirty flag.
      if (value == nullptr || length < 12) return true;
      return (LoadLE<uint16_t>(value + 10) & 0x0001) != 0;
    } catch (const std::exception&) {
      return true;
    }
  }

  // ---- FAT ----

  struct TRun {
    bool ran = false;  // it started and ended (not stopped)
    // Has a meaning only when ran is true.
    int exitCode = -1;
  };

  //! fsck.fat with one option on the image; its lines, filtered, go to the output.
  TRun fsckFat(const char* option, bool writes, std::optional<TFatSummary>& summary) {
    // Static, so the pattern is compiled once for the two or three runs of a check.
    static const std::regex kSummary(R"(^.*: (\d+) files, (\d+)/(\d+) clusters$)");
    platform::HostProgramEvents events;
    bool first = true;
    events.onLine = [&](std::string_view raw) {
      std::string line(platform::trimText(raw));
      // Must look at raw, since trimming has already removed the indentation from line.
      const bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
      if (first) {
        first = false;
        if (line.starts_with("fsck.fat ")) return true;  // its name and version
      }
      std::smatch m;
      if (std::regex_match(line, m, kSummary)) {
        // The summary is held back rather than shown, so that checkFat() can place it before its
        // verdict. Its presence also tells checkFat() that the program got to the end of its
        // check.
        summary = TFatSummary{m[1], m[2], m[3]};
        return true;
      }
      if (line.empty() || line == "Leaving filesystem unchanged." ||
          line == "*** Filesystem was changed ***" || line == "Writing changes.") {
        return true;
      }
      // A check that writes nothing repairs nothing: its "Automatically ..." notes are dropped.
      if (!writes && indented && line.starts_with("Auto")) return true;
      return out(withDrive(line));
    };
    // Repeating the last percentage while the program is silent gives the callback a chance to run
    // and to stop the check.
    events.onIdle = [this] { return progress(percent_); };
    events.stoppable = !writes;
    const auto result =
        platform::runHostProgram({"fsck.fat", option, volume_->path().string()}, events);
    if (!result.started) {
      say(msg::CheckerMissing, {"fsck.fat", result.startError});
      return {};
    }
    // A repair is not stoppable, so stopped_ can be set although the program ran to its end. That
    // run too is returned as not ran, and checkFat() goes no further.
    if (result.stopRequested || stopped_) {
      stopped_ = true;
      return {};
    }
    return {true, result.exitCode};
  }

  bool sayFatSummary(const std::optional<TFatSummary>& summary) {
    // A missing summary is no failure: nothing is said and the caller's chain goes on.
    if (!summary) return true;
    return say(msg::VolumeSummary, {summary->files, summary->used, summary->total});
  }

  //! The FAT check; false when it was stopped or could not run.
  bool checkFat() {
    // Reads first, and only when something was found, correction was asked for and the lock was
    // granted, repairs and reads again. The verdict after a repair comes from that last read, not
    // from the repair's own exit code.
    std::optional<TFatSummary> summary;
    const TRun read = fsckFat("-n", false, summary);
    if (!read.ran) return false;
    if (read.exitCode == 0) return sayFatSummary(summary) && say(msg::NoProblemsFound);
    if (!summary) {
      // fsck.fat ended before its summary (it could not read the volume): the volume was not
      // checked, and it is neither healthy nor known to be damaged.
      say(msg::VolumeUnreadable);
      return false;
    }
    if (!progress(40)) return false;
    // The order matters: without correctErrors_ no lock is tried and no reason for a refusal is
    // shown.
    if (!correctErrors_ || !lockForWriting()) {
      return !stopped_ && sayFatSummary(summary) && say(msg::RunWithFix);
    }
    if (!say(msg::RepairingVolume)) return false;
    const TRun repair = fsckFat("-a", true, summary);
    // Runs while the lock is still held and before the verifying read, so that read sees the
    // backup as it will stay.
    if (repair.ran) clearBackupDirtyFlag();
    if (!repair.ran || !progress(70) || !say(msg::VerifyingRepair)) return false;
    // Otherwise the repair's numbers would be shown if the verifying run ended without a summary.
    summary.reset();
    const TRun verify = fsckFat("-n", false, summary);
    // The image is no longer needed, so other writers need not wait for the remaining output. On
    // the earlier returns the lock goes with this object.
    lock_.reset();
    if (!verify.ran || !sayFatSummary(summary)) return false;
    return say(verify.exitCode == 0 ? msg::ProblemsRepaired : msg::RepairIncomplete);
  }

  // ---- NTFS ----

  //! ntfsfix -n on the image; its lines when it found something, nullopt when stopped.
  std::optional<std::vector<std::string>> ntfsfix() {
    std::vector<std::string> lines;
    platform::HostProgramEvents events;
    events.onLine = [&lines](std::string_view line) {
      // Lines are collected, not sent, because only the exit code tells whether they are findings.
      if (!platform::trimText(line).empty()) lines.emplace_back(platform::trimText(line));
      return true;
    };
    events.onIdle = [this] { return progress(percent_); };
    const auto result =
        platform::runHostProgram({"ntfsfix", "-n", volume_->path().string()}, events);
    if (!result.started) {
      if (!say(msg::CheckerMissing, {"ntfsfix", result.startError})) return std::nullopt;
      // A missing ntfsfix does not end the check: it is reported, adds no findings, and the walk
      // of the file records follows.
      return std::vector<std::string>{};
    }
    if (result.stopRequested || stopped_) {
      stopped_ = true;
      return std::nullopt;
    }
    // With exit code 0 the lines only tell of progress and would otherwise count as findings.
    if (result.exitCode == 0) lines.clear();
    for (std::string& line : lines) line = withDrive(line);
    return lines;
  }

  //! Reads every cluster $Bitmap marks in use (wanted true) or free; a cluster that cannot be
  //! read is a finding.
  bool readClusters(TSectorDevice& device, const TNTFSCheckReport& report, bool wanted,
                    uint32_t fromPercent, uint32_t toPercent, std::vector<std::string>& findings) {
    std::vector<uint8_t> bitmap;
    TNTFSBootRecord boot{};
    try {
      // The boot record and the bitmap are read anew on each call, as only the report is handed
      // over from the check.
      device.Read(0, 1, 512, &boot);
      TMFT mft(device, boot);
      bitmap = ReadVolumeBitmap(mft, report.totalClusters);
    } catch (const std::exception&) {
      return true;  // the check itself has said so
    }
    // Clusters of 4096 bytes have 8 sectors, so cluster 10 starts at sector 80.
    const uint32_t sectors = report.bytesPerCluster / 512;
    std::vector<uint8_t> cluster(report.bytesPerCluster);
    for (int64_t c = 0; c < report.totalClusters; ++c) {
      // Reporting once in 4096 clusters keeps the callback from slowing the walk, yet a stop is
      // still noticed during it.
      if ((c & 0xFFF) == 0) {
        // Halfway through the range 60 to 80 the share is 20 / 2 = 10, so 70 is reported.
        // Multiplying first matters: c / totalClusters alone would be 0 in whole numbers.
        const auto share = static_cast<uint32_t>(c * (toPercent - fromPercent) /
                                                 std::max<int64_t>(report.totalClusters, 1));
        if (!progress(fromPercent + share)) return false;
      }
      // $Bitmap stores the lowest cluster in the lowest bit: cluster 10 is bit 2 of byte 1.
      const bool used = (bitmap[static_cast<size_t>(c / 8)] >> (c % 8)) & 1;
      if (used != wanted) continue;
      try {
        device.Read(c * sectors, sectors, 512, cluster.data());
      } catch (const std::exception&) {
        // An unreadable cluster is noted and the walk goes on; false is returned only for a stop.
        findings.push_back("Cluster " + std::to_string(c) + " cannot be read.");
      }
    }
    return true;
  }

  //! The NTFS check; false when it was stopped.
  bool checkNtfs() {
    const auto info = [this] {
      std::error_code ec;
      // When the volume information cannot be had, the label is simply shown as empty.
      return platform::volumeInformation(drive_ + "\\", ec);
    }();
    const int stages = scanDrive_ ? 5 : 3;
    const std::string of = std::to_string(stages);
    // When correction was asked for, the text says that NTFS is only read; otherwise it is the
    // plain read-only notice.
    if (!say(msg::VolumeLabel, {info ? info->label : std::string()}) ||
        !say(correctErrors_ ? msg::ReadOnlyNtfs : msg::ReadOnlyCheck) || !say(msg::StagesFollow) ||
        !say(msg::StageFileRecords, {"1", of})) {
      return false;
    }
    auto found = ntfsfix();
    if (!found) return false;
    std::vector<std::string> findings = std::move(*found);
    if (!progress(10)) return false;

    static constexpr uint32_t kStageDone[] = {msg::FileRecordsDone, msg::IndexesDone,
                                              msg::SecurityDone};
    // Both tables are indexed by stage - 1. This one has two entries, so the walk may report
    // stages 1 to 3 and no higher.
    static constexpr uint32_t kStageNext[] = {msg::StageIndexes, msg::StageSecurity};
    // Stage 1 has used up 10 percent for ntfsfix. The walk gets the rest, or stops at 60 to leave
    // 20 for each of the two cluster reads.
    const uint32_t walkEnd = scanDrive_ ? 60 : 100;
    int stage = 1;
    THandleSectorDevice device(*volume_);
    const TNTFSCheckReport report =
        CheckNTFSVolume(device, volume_->size(), [&](int at, double fraction) {
          // A loop, so that when the walk jumps from stage 1 to 3, the messages of stage 2 are
          // still given in order.
          while (stage < at) {
            if (!say(kStageDone[stage - 1]) ||
                !say(kStageNext[stage - 1], {std::to_string(stage + 1), of})) {
              return false;
            }
            ++stage;
          }
          // Each stage is a third of the walk. Stage 2 at fraction 0.5 gives (1 + 0.5) / 3 = 0.5,
          // which is 35 percent when the walk ends at 60 and 55 when it ends at 100.
          const double share = ((at - 1) + fraction) / 3.0;
          return progress(10 + static_cast<uint32_t>(share * (walkEnd - 10)));
        });
    if (stopped_) return false;
    findings.insert(findings.end(), report.findings.begin(), report.findings.end());
    // The cluster reads depend on the totals and the bitmap, so they follow only a complete walk.
    // The loop above leaves the last stage open, which is why its end is announced here.
    if (report.complete) {
      if (!say(msg::SecurityDone)) return false;
      if (scanDrive_) {
        // Evaluated left to right and ended by the first false, so a stop in the used clusters
        // skips the free ones. Together the two calls cover each cluster once.
        if (!say(msg::StageUsedClusters, {"4", of}) ||
            !readClusters(device, report, true, 60, 80, findings) || !say(msg::UsedClustersDone) ||
            !say(msg::StageFreeClusters, {"5", of}) ||
            !readClusters(device, report, false, 80, 100, findings) ||
            !say(msg::FreeClustersDone)) {
          return false;
        }
      }
    }
    // Findings of all stages are held until here, so they do not mix with the stage messages.
    for (const std::string& line : findings) {
      if (!out(line)) return false;
    }
    const int64_t bytes = report.bytesPerCluster;
    const auto kilobytes = [bytes](int64_t clusters) {
      // Multiplying before dividing keeps small clusters in the count: 3 clusters of 512 bytes
      // give 1 KB, where 512 / 1024 first would give 0.
      return std::to_string(clusters * bytes / 1024);
    };
    if (!say(msg::SummaryFollows) || !say(msg::KilobytesTotal, {kilobytes(report.totalClusters)}) ||
        !say(msg::KilobytesInFiles, {kilobytes(report.clustersInUse)}) ||
        !say(msg::KilobytesAvailable, {kilobytes(report.clustersFree)}) ||
        !say(msg::BytesPerCluster, {std::to_string(report.bytesPerCluster)}) ||
        !say(msg::ClustersTotal, {std::to_string(report.totalClusters)}) ||
        !say(msg::ClustersAvailable, {std::to_string(report.clustersFree)})) {
      return false;
    }
    // A walk that broke off proves nothing, so an empty list of findings alone is not enough.
    const bool clean = findings.empty() && report.complete;
    return say(clean ? msg::NoProblemsFound : msg::RunWithFix);
  }

  fmifs::TCallback callback_;
  bool correctErrors_;
  bool checkOnlyIfDirty_;
  bool scanDrive_;
  // Read once at construction, so all lines of a run use the same code page.
  uint32_t oemCodePage_;
  TMessages messages_;
  std::unique_ptr<TVolumeHandle> volume_;
  // Empty unless a FAT repair is under way.
  std::unique_ptr<platform::VolumeLock> lock_;
  // Set together with drive_ once the volume is open; the locking and the texts rely on both.
  char letter_ = 0;
  std::string drive_;
  uint32_t percent_ = 0;
  bool stopped_ = false;
};

std::string fromWide(const char16_t* text) {
  // A null root becomes an empty one, which run() reports as a missing drive.
  if (text == nullptr) return {};
  return platform::toUtf8(std::u16string_view(text));
}

}  // namespace

// Works on the calling thread and returns when the check has ended. Any nonzero value counts as
// true for the 32-bit flags.
void Chkdsk(const char16_t* driveRoot, const char16_t* fileSystem, int32_t correctErrors,
            int32_t /*verbose*/, int32_t checkOnlyIfDirty, int32_t scanDrive, void* /*reserved1*/,
            void* /*reserved2*/, fmifs::TCallback callback) {
  TSystemCheck check(callback, correctErrors != 0, checkOnlyIfDirty != 0, scanDrive != 0);
  check.run(fromWide(driveRoot), fromWide(fileSystem));
}

void RegisterSystemCheckerLibrary() {
  static std::once_flag once;
  // Threads that call this at the same time wait until the first has registered the library, so it
  // is known when any of them returns.
  std::call_once(once, [] {
    platform::registerSystemLibrary({
        .name = "fmifs.dll",
        .families = platform::WindowsFamily::NT,
        .entryPoints = {platform::entryPoint("Chkdsk", &Chkdsk)},
        .messages = {},
    });
  });
}

}  // namespace nimbrel
