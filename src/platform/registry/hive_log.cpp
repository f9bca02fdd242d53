#include "platform/registry/hive_log.h"

#include <endian.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/byte_order.h"
#include "platform/registry/regf_writer.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

// The base block (the first 4 KiB of a hive; a log keeps its first sector).
constexpr size_t kBaseBlock = 0x1000;
constexpr size_t kSector = 512;
constexpr size_t kPrimarySequence = 4, kSecondarySequence = 8, kTimestamp = 12, kFileType = 28;
constexpr size_t kBinsSize = 40, kChecksum = 508, kFlags = 144;
constexpr uint32_t kPrimaryFile = 0, kOldLog = 1, kOldLogAlternate = 2, kNewLog = 6;
// A hive bin's header: "hbin", its offset from the first bin, its size; the first bin's
// timestamp stands in for the base block's when that fails its checksum.
constexpr size_t kBinTimestamp = 20;
// A new-format log entry's header.
constexpr size_t kEntryHeader = 40;
constexpr uint64_t kMaxBins = uint64_t{1} << 31;  // hive bins beyond 2 GiB are not a hive

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool checksumHolds(std::span<const uint8_t> base) {
  const std::string_view header(reinterpret_cast<const char*>(base.data()), kSector);
  return regfHeaderChecksum(header) == get32(base, kChecksum);
}
bool isRegf(std::span<const uint8_t> b) {
  return b.size() >= kSector && std::memcmp(b.data(), "regf", 4) == 0;
}

// Marks a recovered base block clean: both sequence numbers, primary file, checksum.
void sealBase(std::string& image, uint32_t sequence) {
  put32(image, kPrimarySequence, sequence);
  put32(image, kSecondarySequence, sequence);
  put32(image, kFileType, kPrimaryFile);
  put32(image, kChecksum, regfHeaderChecksum(std::string_view(image).substr(0, kSector)));
}

// Gives the image room for bins bytes of hive bins (never less than it has).
void growTo(std::string& image, uint64_t bins) {
  const size_t wanted = kBaseBlock + static_cast<size_t>(bins);
  if (image.size() < wanted) image.resize(wanted, '\0');
}

// True when the hive bins of image follow each other from the first to the size the base block
// gives, each with its signature, its own offset and a size in whole 4 KiB.
bool binsChain(const std::string& image) {
  const std::span<const uint8_t> b = span(image);
  const uint64_t end = kBaseBlock + uint64_t{get32(b, kBinsSize)};
  if (end > b.size()) return false;
  for (uint64_t at = kBaseBlock; at < end;) {
    if (end - at < 0x20 || std::memcmp(b.data() + at, "hbin", 4) != 0 ||
        get32(b, at + 4) != at - kBaseBlock)
      return false;
    const uint32_t size = get32(b, at + 8);
    if (size < 0x1000 || size % 0x1000 != 0 || size > end - at) return false;
    at += size;
  }
  return true;
}

// ---- the old format ------------------------------------------------------------------------

// Applies an old-format log (its base block checked) to image; an empty answer, else why not.
std::string applyOldLog(std::span<const uint8_t> hive, std::span<const uint8_t> log,
                        std::string& image) {
  if (get32(log, kPrimarySequence) != get32(log, kSecondarySequence))
    return "its own write did not finish";
  // The hive's last-written time, from its base block. A base block that fails its checksum
  // may still hold it (the damage lies elsewhere in the block); else the first bin keeps it.
  const bool baseHolds = checksumHolds(hive);
  const uint64_t logTime = get64(log, kTimestamp);
  const bool sameTime = logTime == get64(hive, kTimestamp) ||
                        (!baseHolds && hive.size() >= kBaseBlock + 0x20 &&
                         std::memcmp(hive.data() + kBaseBlock, "hbin", 4) == 0 &&
                         logTime == get64(hive, kBaseBlock + kBinTimestamp));
  if (!sameTime) return "it belongs to another write of the hive";
  const uint64_t bins = get32(log, kBinsSize);
  if (bins == 0 || bins % 0x1000 != 0 || bins > kMaxBins) return "its size of the hive is not one";
  const uint64_t pages = bins / kSector;  // bits of the dirty vector
  const uint64_t vectorEnd = kSector + 4 + (pages + 7) / 8;
  if (log.size() < vectorEnd || std::memcmp(log.data() + kSector, "DIRT", 4) != 0)
    return "it has no dirty vector";
  const uint8_t* bitmap = log.data() + kSector + 4;
  auto isDirty = [bitmap](uint64_t page) { return ((bitmap[page / 8] >> (page % 8)) & 1) != 0; };
  uint64_t dirty = 0;
  for (uint64_t i = 0; i < pages; ++i)
    if (isDirty(i)) ++dirty;
  const uint64_t first = (vectorEnd + kSector - 1) / kSector * kSector;
  if (dirty > (log.size() - std::min<uint64_t>(first, log.size())) / kSector)
    return "its dirty pages are cut off";
  image.assign(reinterpret_cast<const char*>(hive.data()), hive.size());
  growTo(image, bins);
  // The base block as the log has it (the size of the hive bins may have grown).
  std::memcpy(image.data(), log.data(), kSector);
  uint64_t from = first;
  for (uint64_t i = 0; i < pages; ++i) {
    if (!isDirty(i)) continue;
    std::memcpy(image.data() + kBaseBlock + i * kSector, log.data() + from, kSector);
    from += kSector;
  }
  sealBase(image, get32(log, kSecondarySequence));
  if (!binsChain(image)) return "its pages do not make whole hive bins";
  return {};
}

// ---- the new format ------------------------------------------------------------------------

struct LogEntry {
  size_t file = 0;  // index into the logs
  size_t at = 0;    // offset in the file
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t sequence = 0;
  uint32_t bins = 0;
  uint32_t pages = 0;
};

// The entries of a new-format log up to the first that does not check; why the walk stopped
// early in stop (empty when it ran to the end of the entries).
std::vector<LogEntry> logEntries(size_t file, std::span<const uint8_t> log, std::string& stop) {
  std::vector<LogEntry> out;
  for (size_t at = kSector; at + kEntryHeader <= log.size();) {
    if (std::memcmp(log.data() + at, "HvLE", 4) != 0) break;  // the end of the entries
    LogEntry e{file,
               at,
               get32(log, at + 4),
               get32(log, at + 8),
               get32(log, at + 12),
               get32(log, at + 16),
               get32(log, at + 20)};
    if (e.size < kEntryHeader || e.size > log.size() - at) {
      stop = "log entry " + std::to_string(e.sequence) + " runs past the file";
      break;
    }
    const std::span<const uint8_t> entry = log.subspan(at, e.size);
    if (marvin32(entry.subspan(kEntryHeader), kHiveLogHashSeed) != get64(entry, 24) ||
        marvin32(entry.first(32), kHiveLogHashSeed) != get64(entry, 32)) {
      stop = "log entry " + std::to_string(e.sequence) + " fails its hashes";
      break;
    }
    // The dirty page references and the pages they describe, inside the entry and the bins.
    bool fits = e.bins != 0 && e.bins % 0x1000 == 0 && e.bins <= kMaxBins &&
                e.pages <= (e.size - kEntryHeader) / 8;
    uint64_t data = kEntryHeader + uint64_t{e.pages} * 8;
    for (uint32_t i = 0; fits && i < e.pages; ++i) {
      const uint64_t offset = get32(entry, kEntryHeader + i * 8);
      const uint64_t length = get32(entry, kEntryHeader + i * 8 + 4);
      fits = length % kSector == 0 && offset % kSector == 0 && offset + length <= e.bins &&
             length <= e.size - data;
      data += length;
    }
    if (!fits) {
      stop = "log entry " + std::to_string(e.sequence) + " does not fit the hive";
      break;
    }
    out.push_back(e);
    at += (size_t{e.size} + kSector - 1) / kSector * kSector;
  }
  return out;
}

void applyEntry(const LogEntry& e, std::span<const uint8_t> log, std::string& image) {
  const std::span<const uint8_t> entry = log.subspan(e.at, e.size);
  growTo(image, e.bins);
  uint64_t data = kEntryHeader + uint64_t{e.pages} * 8;
  for (uint32_t i = 0; i < e.pages; ++i) {
    const uint32_t offset = get32(entry, kEntryHeader + i * 8);
    const uint32_t length = get32(entry, kEntryHeader + i * 8 + 4);
    std::memcpy(image.data() + kBaseBlock + offset, entry.data() + data, length);
    data += length;
  }
  put32(image, kBinsSize, e.bins);
  put32(image, kFlags, e.flags);
}

}  // namespace

uint64_t marvin32(std::span<const uint8_t> data, uint64_t seed) {
  uint32_t lo = static_cast<uint32_t>(seed), hi = static_cast<uint32_t>(seed >> 32);
  auto mix = [&] {
    hi ^= lo;
    lo = std::rotl(lo, 20);
    lo += hi;
    hi = std::rotl(hi, 9);
    hi ^= lo;
    lo = std::rotl(lo, 27);
    lo += hi;
    hi = std::rotl(hi, 19);
  };
  size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    lo += get32(data, i);
    mix();
  }
  // The last 0 to 3 bytes, closed by 0x80 above them.
  uint32_t last = 0x80;
  for (size_t j = data.size(); j > i; --j) last = (last << 8) | data[j - 1];
  lo += last;
  mix();
  mix();
  return (uint64_t{hi} << 32) | lo;
}

bool hiveIsDirty(std::span<const uint8_t> hive) {
  if (!isRegf(hive)) return false;
  return !checksumHolds(hive) || get32(hive, kPrimarySequence) != get32(hive, kSecondarySequence);
}

std::vector<std::filesystem::path> hiveLogPaths(const std::filesystem::path& hive) {
  const std::string base = hive.filename().string();
  const std::filesystem::path folder = hive.parent_path().empty() ? "." : hive.parent_path();
  std::vector<std::filesystem::path> out;
  for (const char* suffix : {".LOG1", ".LOG2", ".LOG"}) {
    const std::string wanted = base + suffix;
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / wanted, ec)) {
      out.push_back(folder / wanted);
      continue;
    }
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (iequals(it->path().filename().string(), wanted) && it->is_regular_file(ec)) {
        out.push_back(it->path());
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> recoverHive(std::span<const uint8_t> hive,
                                       const std::vector<HiveLogFile>& logs,
                                       std::vector<HiveLogNote>& notes, const HiveCheck& refuses) {
  const auto unreadable = [&](const std::string& image) {
    std::string why = refuses ? refuses(image) : std::string();
    return why.empty() ? why : "ignored: the hive it gives cannot be read (" + why + ")";
  };
  if (!hiveIsDirty(hive) || hive.size() < kBaseBlock) return std::nullopt;
  const bool baseHolds = checksumHolds(hive);
  // Each log's base block decides its format; a log that fails it is ignored.
  std::vector<size_t> oldLogs, newLogs;
  std::vector<size_t> noteOf(logs.size(), 0);
  for (size_t i = 0; i < logs.size(); ++i) {
    const std::span<const uint8_t> log = span(logs[i].bytes);
    if (log.empty()) continue;  // the empty .LOG kept beside .LOG1 and .LOG2
    noteOf[i] = notes.size();
    notes.push_back({logs[i].path, false, {}});
    if (!isRegf(log)) {
      notes.back().what = "ignored: not a transaction log";
    } else if (!checksumHolds(log)) {
      notes.back().what = "ignored: its base block fails its checksum";
    } else if (const uint32_t type = get32(log, kFileType); type == kNewLog) {
      newLogs.push_back(i);
    } else if (type == kOldLog || type == kOldLogAlternate) {
      oldLogs.push_back(i);
    } else {
      notes.back().what = "ignored: not a transaction log (file type " + std::to_string(type) + ")";
    }
  }

  // The new format: the entries of both files, applied in unbroken order from the one the hive
  // waits for.
  if (!newLogs.empty()) {
    std::string image(reinterpret_cast<const char*>(hive.data()), hive.size());
    if (!baseHolds) {
      // The base block itself is taken from the first log.
      std::memcpy(image.data(), logs[newLogs.front()].bytes.data(), kSector);
    }
    std::map<uint32_t, LogEntry> bySequence;
    std::vector<std::string> stops(logs.size());
    for (size_t i : newLogs)
      for (const LogEntry& e : logEntries(i, span(logs[i].bytes), stops[i]))
        bySequence.emplace(e.sequence, e);  // LOG1's entry first when both hold one
    uint32_t next = get32(span(image), kSecondarySequence);
    std::vector<size_t> applied(logs.size(), 0);
    uint32_t last = 0;
    for (auto it = bySequence.find(next); it != bySequence.end(); it = bySequence.find(next)) {
      applyEntry(it->second, span(logs[it->second.file].bytes), image);
      ++applied[it->second.file];
      last = next++;
    }
    size_t total = 0;
    for (size_t i : newLogs) total += applied[i];
    if (total > 0) {
      sealBase(image, last);
      const std::string why =
          binsChain(image) ? unreadable(image) : "ignored: its pages do not make whole hive bins";
      if (why.empty()) {
        for (size_t i : newLogs) {
          HiveLogNote& note = notes[noteOf[i]];
          note.applied = applied[i] > 0;
          note.what = note.applied ? std::to_string(applied[i]) + " log entries applied"
                                   : "no entry needed";
          if (!stops[i].empty()) note.what += "; " + stops[i] + ", so later ones are not";
        }
        return image;
      }
      for (size_t i : newLogs) notes[noteOf[i]].what = why;
    } else {
      const std::string waits = "ignored: it holds no log entry " +
                                std::to_string(get32(span(image), kSecondarySequence));
      for (size_t i : newLogs)
        notes[noteOf[i]].what = stops[i].empty() ? waits : "ignored: " + stops[i];
    }
  }

  // The old format: the first log written for this state of the hive.
  for (size_t i : oldLogs) {
    std::string image;
    std::string why = applyOldLog(hive, span(logs[i].bytes), image);
    if (why.empty()) {
      why = unreadable(image);
      if (!why.empty()) {
        notes[noteOf[i]].what = why;
        continue;
      }
      notes[noteOf[i]].applied = true;
      notes[noteOf[i]].what = "applied";
      for (size_t j : oldLogs)
        if (j != i && notes[noteOf[j]].what.empty()) notes[noteOf[j]].what = "not needed";
      return image;
    }
    notes[noteOf[i]].what = "ignored: " + why;
  }
  return std::nullopt;
}

}  // namespace nimbrel::platform
