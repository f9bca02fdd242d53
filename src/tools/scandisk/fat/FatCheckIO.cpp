// The checker's byte-exact view of the device: sector-aligned transfers through ScanDiskIO,
// reads that show the queued changes, and the queue itself.
#include <algorithm>
#include <cstring>

#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

namespace {

// Gives the checker reads and writes at any byte position on a device that moves whole sectors.
// FsWrite normally appends to a queue, and FsRead lays that queue over what the disk returns, so
// later phases see repairs that are not yet written. FsFlush turns the queue into merged sector
// ranges and tries to put earlier ranges back if one fails. A session begins with FsOpen and ends
// with FsClose, which flushes unless writing is off, or with FsAbandon, which drops the queue.
constexpr int64_t kSector = kScanDiskSectorSize;

int64_t alignDown(int64_t value) { return value / kSector * kSector; }
// With 512-byte sectors, 510 becomes 512 and 512 stays as it is.
int64_t alignUp(int64_t value) { return (value + kSector - 1) / kSector * kSector; }

}  // namespace

// Changes left from another volume must go first, since their positions would mean nothing on the
// new one.
void TFatCheck::FsOpen(const TFatSubject& subject) {
  ClearChanges();
  const bool readOnly = settings_.NoWrite;
  if (subject.Partition) {
    handle_ = OpenPhysicalDriveHandle(subject.DriveNo, subject.StartOffset, readOnly,
                                      settings_.IoRetries);
    if (!handle_) {
      FatFatal(FatFormat("Fail to open partition on hard drive {} (offset={})", subject.DriveNo,
                         static_cast<uint32_t>(subject.StartOffset)));
    }
  } else {
    handle_ = OpenVolumeHandle(subject.DriveIndex, readOnly, settings_.IoRetries);
    if (!handle_) {
      // Drive index 0 is A, 2 is C.
      FatFatal(FatFormat("Fail to open drive {}:\\",
                         std::string(1, static_cast<char>('A' + subject.DriveIndex))));
    }
  }
}

// Whole sectors, at most 65,535 of them per transfer.
bool TFatCheck::TransferRead(void* buffer, int64_t alignedStart, uint32_t alignedSize) {
  // The sector count is passed as 16 bits, so 100000 sectors go as 65535 and then 34465. The
  // caller must supply an aligned start and size, as the divisions here would silently drop a
  // remainder.
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t sector = alignedStart / kSector;
  uint64_t left = alignedSize / kScanDiskSectorSize;
  while (left > 0) {
    FatCheckStep();
    const auto count = static_cast<uint16_t>(std::min<uint64_t>(left, 0xFFFF));
    if (!ReadDriveSectors(handle_.get(), count, out, settings_.IoRetries, sector)) return false;
    out += static_cast<size_t>(count) * kSector;
    sector += count;
    left -= count;
  }
  return true;
}

bool TFatCheck::TransferWrite(const void* buffer, int64_t alignedStart, uint32_t alignedSize) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t sector = alignedStart / kSector;
  uint64_t left = alignedSize / kScanDiskSectorSize;
  while (left > 0) {
    FatCheckStep();
    const auto count = static_cast<uint16_t>(std::min<uint64_t>(left, 0xFFFF));
    // A failure can come after earlier chunks have reached the disk, so false does not mean that
    // nothing was written.
    if (!WriteDriveSectors(handle_.get(), count, in, settings_.IoRetries, sector)) return false;
    in += static_cast<size_t>(count) * kSector;
    sector += count;
    left -= count;
  }
  return true;
}

// Reads the covering sectors, copies out the wanted bytes and then applies the queue. With
// 512-byte sectors, 4 bytes at 510 need a read of 1024 bytes from 0. A failure sets
// transferFailed_ and returns before the queue is applied.
bool TFatCheck::FsRead(uint32_t size, void* buffer, int64_t position) {
  const int64_t start = alignDown(position);
  const int64_t alignedSize64 = alignUp(position - start + size);
  const auto alignedSize = static_cast<uint32_t>(alignedSize64);
  bool ok = false;
  if (start == position && alignedSize == size) {
    ok = TransferRead(buffer, start, alignedSize);
  } else {
    std::vector<uint8_t> scratch(alignedSize);
    ok = TransferRead(scratch.data(), start, alignedSize);
    if (ok) std::memcpy(buffer, scratch.data() + (position - start), size);
  }
  if (!ok) {
    transferFailed_ = true;
    FatError(FatFormat("Read failed size={} offset={}", alignedSize, static_cast<uint32_t>(start)),
             false);
    return false;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t end = position + size;
  // Copies the part a change shares with the request. For a read of bytes 0 to 511 and a 2-byte
  // change at 48, that is bytes 48 and 49.
  const auto overlay = [&](const TFatChange& change) {
    const int64_t changeEnd = change.Position + static_cast<int64_t>(change.Data.size());
    const int64_t from = std::max(position, change.Position);
    const int64_t to = std::min(end, changeEnd);
    if (from >= to) return;
    std::memcpy(out + (from - position), change.Data.data() + (from - change.Position),
                static_cast<size_t>(to - from));
  };
  const int64_t firstSector = start / kSector, lastSector = (start + alignedSize64) / kSector;
  // Walking the whole queue is cheap when it is short, or when the read covers more sectors than
  // there are changes. Both paths apply changes in queue order, so the latest write to a byte
  // wins.
  if (changes_.size() <= 64 || static_cast<uint64_t>(lastSector - firstSector) > changes_.size()) {
    for (const TFatChange& change : changes_) overlay(change);
    return true;
  }
  // Many changes queued: only those on the sectors read, oldest first.
  std::vector<uint32_t> touching;
  for (int64_t sector = firstSector; sector < lastSector; ++sector) {
    const auto at = changeIndex_.find(sector);
    if (at != changeIndex_.end())
      touching.insert(touching.end(), at->second.begin(), at->second.end());
  }
  // A change that spans several sectors is listed under each of them, hence the removal of
  // duplicates. Sorting the indexes restores queue order.
  std::sort(touching.begin(), touching.end());
  touching.erase(std::unique(touching.begin(), touching.end()), touching.end());
  for (const uint32_t i : touching) overlay(changes_[i]);
  return true;
}

// Both containers must be emptied together, because changeIndex_ holds indexes into changes_.
void TFatCheck::ClearChanges() {
  changes_.clear();
  changeIndex_.clear();
}

bool TFatCheck::WriteNow(uint32_t size, const void* data, int64_t position) {
  if (position % kSector == 0 && size % kSector == 0) {
    if (TransferWrite(data, position, size)) return true;
    transferFailed_ = true;
    FatError(FatFormat("Write failed {} bytes at {}", size, static_cast<uint32_t>(position)),
             false);
    return false;
  }
  const int64_t start = alignDown(position);
  const auto alignedSize = static_cast<uint32_t>(alignUp(position - start + size));
  std::vector<uint8_t> sectors(alignedSize);
  // This read includes queued changes, so any that lie in these sectors reach the disk together
  // with the new bytes.
  if (!FsRead(alignedSize, sectors.data(), start)) return false;
  std::memcpy(sectors.data() + (position - start), data, size);
  if (TransferWrite(sectors.data(), start, alignedSize)) return true;
  transferFailed_ = true;
  FatError(FatFormat("Write failed {} bytes at {}", alignedSize, static_cast<uint32_t>(start)),
           false);
  return false;
}

// The data is copied, so the caller may reuse its buffer. For a queued write, true means accepted;
// a device error shows up later, in FsFlush.
bool TFatCheck::FsWrite(uint32_t size, const void* data, bool immediate, int64_t position) {
  if (size == 0) return true;
  if (immediate || settings_.ImmediateWrite) return WriteNow(size, data, position);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const auto index = static_cast<uint32_t>(changes_.size());
  changes_.push_back({std::vector<uint8_t>(bytes, bytes + size), position});
  // Registers the change under each sector it touches: with 512-byte sectors, 4 bytes at 510 are
  // listed under sectors 0 and 1.
  for (int64_t sector = alignDown(position) / kSector;
       sector < alignUp(position + static_cast<int64_t>(size)) / kSector; ++sector) {
    changeIndex_[sector].push_back(index);
  }
  return true;
}

// Tells whether the sectors can be read and discards the data. It reports no error and leaves
// transferFailed_ alone, so the caller decides what a failure means.
bool TFatCheck::FsTest(uint32_t size, int64_t position) {
  if (position % kSector != 0 || size % kSector != 0) throw std::logic_error("Assertion failure");
  std::vector<uint8_t> scratch(size);
  return TransferRead(scratch.data(), position, size);
}

// Works in three passes: merge the queue into ranges, read old and new contents of all of them,
// then write. No write starts until every read has succeeded, so a read error leaves the disk as
// it was.
void TFatCheck::FsFlush() {
  if (changes_.empty()) return;
  // The queue as whole sectors, merged: what the disk holds now and what it will hold.
  struct TRange {
    int64_t Start;
    std::vector<uint8_t> Before, After;
  };
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const TFatChange& c : changes_) {
    spans.emplace_back(alignDown(c.Position),
                       alignUp(c.Position + static_cast<int64_t>(c.Data.size())));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<TRange> ranges;
  int64_t runStart = spans.front().first, runEnd = spans.front().second;
  const auto close = [&] {
    // Transfers of at most 64 KiB keep each range small.
    for (int64_t at = runStart; at < runEnd; at += 65536) {
      // A run of 200 KiB becomes three ranges of 64 KiB and one of 8 KiB.
      TRange r;
      r.Start = at;
      r.Before.resize(static_cast<size_t>(std::min<int64_t>(65536, runEnd - at)));
      ranges.push_back(std::move(r));
    }
  };
  for (const auto& [s, e] : spans) {
    // Spans that overlap or just touch are joined. 0-512, 512-1024 and 4096-4608 give the runs
    // 0-1024 and 4096-4608.
    if (s > runEnd) {
      close();
      runStart = s;
      runEnd = e;
    } else {
      runEnd = std::max(runEnd, e);
    }
  }
  close();
  for (TRange& r : ranges) {
    if (!TransferRead(r.Before.data(), r.Start, static_cast<uint32_t>(r.Before.size()))) {
      transferFailed_ = true;
      FatError(FatFormat("Read failed size={} offset={}", r.Before.size(),
                         static_cast<uint32_t>(r.Start)),
               false);
      Abort("Read failed");
    }
    r.After.resize(r.Before.size());
    // Before came straight from the device; FsRead adds the queue, which makes this the content to
    // write.
    if (!FsRead(static_cast<uint32_t>(r.After.size()), r.After.data(), r.Start))
      Abort("Read failed");
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TRange& r = ranges[i];
    if (r.Before == r.After) continue;
    bool written = false;
    // An abort raised during the write is treated as a failed write, so that the loop below still
    // runs before the abort goes on.
    try {
      written = TransferWrite(r.After.data(), r.Start, static_cast<uint32_t>(r.After.size()));
    } catch (const EFatAbort&) {
      written = false;
    }
    if (written) continue;
    // Put back what was written before, so that the volume stays as it was.
    for (size_t j = i; j-- > 0;) {
      const TRange& back = ranges[j];
      if (back.Before == back.After) continue;
      const auto count = static_cast<uint16_t>(back.Before.size() / kSector);
      // Calls the driver directly instead of TransferWrite, so no FatCheckStep comes between the
      // restoring writes.
      WriteDriveSectors(handle_.get(), count, back.Before.data(), settings_.IoRetries,
                        back.Start / kSector);
    }
    transferFailed_ = true;
    // The queue is dropped so that a later FsClose does not try the same writes again.
    ClearChanges();
    FatError(
        FatFormat("Write failed {} bytes at {}", r.After.size(), static_cast<uint32_t>(r.Start)),
        false);
    Abort("Write failed");
  }
  ClearChanges();
}

void TFatCheck::FsClose() {
  if (!settings_.NoWrite) {
    FsFlush();
  } else if (!changes_.empty()) {
    FatWarning("Parameter NO_WRITE is set. Not writing changes to disk.");
  }
  ClearChanges();
  if (handle_) {
    CloseDriveHandle(handle_, settings_.IoRetries);
    // A handle that is still set after the call is taken as a failed close.
    if (handle_) FatWarning("Fail to close file system");
  }
}

// The way out without writing: queued repairs are lost, and the handle is released whatever the
// close did.
void TFatCheck::FsAbandon() {
  ClearChanges();
  if (handle_) CloseDriveHandle(handle_, settings_.IoRetries);
  handle_.reset();
}

}  // namespace nimbrel::fatcheck
