// Phase 2: the directory tree read into memory, every directory and entry checked, and the owner
// of every cluster recorded.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/byte_order.h"
#include "platform/text.h"
#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

namespace {

using nimbrel::platform::le16;
using nimbrel::platform::le32;
using nimbrel::platform::put16;

// Short names take 11 bytes, padded with blanks and without a separator, so the dot entries are
// compared with their padding.
bool isDot(const uint8_t* name) { return std::memcmp(name, ".          ", 11) == 0; }
bool isDotDot(const uint8_t* name) { return std::memcmp(name, "..         ", 11) == 0; }
bool isDir(const TFatFile* f) { return (f->DirEntry[11] & 0x10) != 0; }
bool isVolumeLabel(const TFatFile* f) { return (f->DirEntry[11] & 0x08) != 0; }
uint32_t fileSize(const TFatFile* f) { return le32(f->DirEntry + 28); }

}  // namespace

// Compares without regard to case. TestFile uses the result to leave these files, with the two
// swap files included, out of the read test.
bool TFatCheck::IsSystemFile(std::string_view name, bool withSwapFiles) {
  static constexpr std::string_view kNames[] = {
      "BOOT.INI", "BOOT.---",  "BOOTSECT.DOS", "CONFIG.DOS",   "CONFIG.SYS",
      "IO.SYS",   "MSDOS.---", "MSDOS.SYS",    "NTDETECT.COM", "ntldr"};
  for (std::string_view n : kNames) {
    if (platform::iequals(name, n)) return true;
  }
  return withSwapFiles &&
         (platform::iequals(name, "PAGEFILE.SYS") || platform::iequals(name, "WIN386.SWP"));
}

uint32_t TFatCheck::FileStart(const TFatFile* file) const {
  uint32_t start = le16(file->DirEntry + 26);
  // The upper half of the start cluster exists on FAT32. On FAT12 and FAT16 the bytes at offset 20
  // are ignored, as they don't belong to the cluster number there.
  if (fs_.FatBits == 32) start |= static_cast<uint32_t>(le16(file->DirEntry + 20)) << 16;
  return start;
}

void TFatCheck::SetFileStart(TFatFile* file, uint32_t cluster) {
  put16(file->DirEntry + 26, cluster & 0xFFFF);
  if (fs_.FatBits == 32) put16(file->DirEntry + 20, cluster >> 16);
  // Offset 0 marks the entry AddFile makes up for the FAT32 root, which has no slot on the volume.
  // Its start is kept in the boot sector at offset 44, so the change goes there and to
  // fs_.RootCluster. A start of 0 would leave the volume without a root.
  if (file->Offset == 0) {
    if (cluster == 0) FatFatal("Oops, deleting FAT32 root dir!");
    fs_.RootCluster = cluster;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(cluster >> (8 * i));
    FsWrite(4, bytes, false, 44);
    return;
  }
  FsWrite(2, file->DirEntry + 26, false, file->Offset + 26);
  if (fs_.FatBits == 32) FsWrite(2, file->DirEntry + 20, false, file->Offset + 20);
}

void TFatCheck::SetFileFirstByte(TFatFile* file, uint8_t value) {
  file->DirEntry[0] = value;
  // The made-up root entry changes in memory alone. A write at Offset 0 would hit the boot sector.
  // The setters for the attribute and the size keep the same rule.
  if (file->Offset != 0) FsWrite(1, file->DirEntry, false, file->Offset);
}

void TFatCheck::SetFileAttr(TFatFile* file, uint8_t value) {
  file->DirEntry[11] = value;
  if (file->Offset != 0) FsWrite(1, file->DirEntry + 11, false, file->Offset + 11);
}

void TFatCheck::SetFileSize(TFatFile* file, uint32_t size) {
  for (int i = 0; i < 4; ++i) file->DirEntry[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  if (file->Offset != 0) FsWrite(4, file->DirEntry + 28, false, file->Offset + 28);
}

// Builds the path by going up through Parent, so its cost grows with the depth. A null file gives
// an empty string, the base for entries of a fixed root.
std::string TFatCheck::PathName(const TFatFile* file) {
  if (file == nullptr) return {};
  std::string path = PathName(file->Parent);
  // This limit also bounds the depth of the tree: ScanDir calls PathName for this effect alone, so
  // directories that contain themselves end the run instead of recursing on.
  if (path.size() > 255) FatFatal("Path name too long.");
  // A path that is just a backslash already ends in the separator, so none is added after it.
  if (path != "\\") path += '\\';
  path += file->HasLfn ? std::string(file->Lfn) : RenderShortName(file->DirEntry);
  return path;
}

// Starts a scan from nothing: the tree, the scan list, the pending long name and the progress
// counter are reset. A fixed root gives a list of its entries. A FAT32 root gives one made-up
// directory entry, whose contents are read by ScanSubdirs like those of another directory. The
// result is false as soon as a check below asks to stop.
bool TFatCheck::ScanRoot() {
  root_ = nullptr;
  scanTail_ = nullptr;
  LfnReset();
  clustersProcessed_ = 0;
  FatProgress(2, 0.0f);
  TFatFile** tail = &root_;
  if (fs_.FatBits != 32) {
    std::vector<uint8_t> root(size_t{fs_.RootEntries} * 32);
    if (!FsRead(static_cast<uint32_t>(root.size()), root.data(), fs_.RootStart)) {
      Abort("Read failed");
    }
    for (uint32_t i = 0; i < fs_.RootEntries; ++i) {
      AddFile(tail, nullptr, fs_.RootStart + i * 32, &root[i * size_t{32}]);
    }
  } else {
    AddFile(tail, nullptr, 0, nullptr);
  }
  CheckDir(root_, nullptr, false);
  bool result = CheckFiles(root_);
  if (result) result = ScanSubdirs(nullptr);
  FatProgress(2, 1.0f);
  return result;
}

void TFatCheck::AddFile(TFatFile**& tail, TFatFile* parent, int64_t position, const uint8_t* slot) {
  uint8_t entry[32];
  // Position 0 stands for the FAT32 root. The entry made for it has a blank name, the directory
  // attribute and the start cluster from the boot sector, so the rest of the code can treat the
  // root as a directory.
  if (position == 0) {
    std::memset(entry, 0, 32);
    std::memset(entry, ' ', 11);
    entry[11] = 0x10;
    put16(entry + 26, fs_.RootCluster & 0xFFFF);
    put16(entry + 20, fs_.RootCluster >> 16);
  } else {
    std::memcpy(entry, slot, 32);
  }
  // An unused slot is skipped and not taken as the end of the directory, so entries that follow it
  // are still read.
  if (entry[0] == 0x00 || entry[0] == 0xE5) return;
  // Long-name slots come before the short entry they belong to. They are collected here, and
  // LfnGet below fetches the name when the short entry arrives.
  if (entry[11] == 0x0F) {
    LfnAddSlot(entry, position);
    return;
  }
  auto* file = arena_.New<TFatFile>();
  std::memcpy(file->DirEntry, entry, 32);
  file->HasLfn = LfnGet(entry, file->Lfn);
  file->Offset = position;
  file->Parent = parent;
  *tail = file;
  // The tail moves to the Next field of the new file, so the list keeps the order of the slots.
  // The NextInScan links form a second list that runs through the files of all directories in the
  // order of the scan.
  tail = &file->Next;
  if (scanTail_ != nullptr) scanTail_->NextInScan = file;
  scanTail_ = file;
  if (settings_.Verbose) {
    if (file->HasLfn) {
      FatInfo(FatFormat("Checking {} ({})", PathName(file), RenderShortName(entry)));
    } else {
      FatInfo(FatFormat("Checking {}", PathName(file)));
    }
  }
  if (settings_.CheckFileDates && parent != nullptr) CheckDates(file);
  // The chain is tested when the entry is added, before CheckDir and CheckFile see it. Circular
  // chains are thus cut before a walk claims clusters for good.
  TestFile(file);
}

bool TFatCheck::ScanDir(TFatFile* dir) {
  PathName(dir);  // a directory nested too deep (a cycle) ends the run here
  LfnReset();
  TFatFile** tail = &dir->First;
  std::vector<uint8_t> cluster(fs_.ClusterSize);
  uint32_t steps = 0;
  // The limits stop the walk at a link that leads to no data cluster, and after Clusters + 1 steps
  // at the latest.
  for (int64_t walk = FileStart(dir); walk >= 2 && walk < fs_.Clusters + 2 && steps <= fs_.Clusters;
       ++steps) {
    const auto c = static_cast<uint32_t>(walk);
    if (!FsRead(fs_.ClusterSize, cluster.data(), ClusterStart(c))) Abort("Read failed");
    for (uint32_t i = 0; i < fs_.ClusterSize / 32; ++i) {
      AddFile(tail, dir, ClusterStart(c) + i * 32, &cluster[i * size_t{32}]);
    }
    // NextCluster is fatal on a bad cluster, so this test has to come first.
    if (BadCluster(c)) break;
    walk = NextCluster(c);
  }
  // The order matters: names are settled first, so dropped entries claim no clusters; then the
  // files of this directory claim theirs; the subdirectories follow last. Dot entries aren't
  // expected in the FAT32 root, whose Offset is 0.
  if (!CheckDir(dir->First, dir, dir->Offset != 0)) return false;
  if (!CheckFiles(dir->First)) return false;
  return ScanSubdirs(dir);
}

bool TFatCheck::ScanSubdirs(TFatFile* dir) {
  for (TFatFile* f = dir == nullptr ? root_ : dir->First; f != nullptr; f = f->Next) {
    // The dot entries lead back to this directory and its parent, so following them would recurse
    // without end. Entries marked 0xE5 can still be in the list, because EndChainAt drops a
    // directory without unlinking it.
    if (!isDir(f) || isDot(f->DirEntry) || isDotDot(f->DirEntry) || f->DirEntry[0] == 0xE5) {
      continue;
    }
    if (!ScanDir(f)) return false;
  }
  return true;
}

// Takes the list by reference, because dropping an entry may replace its head. A false result
// means that the whole directory was dropped and the scan must stop.
bool TFatCheck::CheckDir(TFatFile*& list, TFatFile* dir, bool dotsExpected) {
  if (dir != nullptr) {
    uint32_t bad = 0, good = 0;
    for (TFatFile* f = list; f != nullptr; f = f->Next) (BadName(f->DirEntry) ? bad : good)++;
    // Small directories aren't judged. Among 5 entries, 2 bad and 3 good trigger the question (2 >
    // 3 / 2 = 1), while 1 bad and 4 good do not (1 > 2 fails).
    if (bad + good >= 5 && bad > good / 2) {
      const std::string text = FatFormat("'{}': has a large number of bad entries. ({}/{})",
                                         PathName(dir), bad, bad + good);
      FatWarning(text);
      if (dotsExpected) {
        if (FatPrompt(text, {"Drop it", "Leave as is (no action)"}, 0) == 0) {
          // The clusters are freed while the entry still gives their start; marking it deleted
          // comes after.
          TruncateFile(dir, 0);
          SetFileFirstByte(dir, 0xE5);
          return false;
        }
      } else {
        FatInfo("Not dropping root directory.");
      }
    }
  }
  // The names that occur more than once; only their entries are compared further.
  std::unordered_map<std::string, uint32_t> names;
  // Counting the names first spares the pairwise comparison for those that occur once. Volume
  // labels don't take part, so a label may equal a file name.
  if (settings_.CheckDuplicateNames) {
    for (TFatFile* f = list; f != nullptr; f = f->Next) {
      if (!isVolumeLabel(f)) {
        ++names[std::string(reinterpret_cast<const char*>(f->DirEntry), 11)];
      }
    }
  }
  const auto mayRepeat = [&names](const TFatFile* f) {
    const auto at = names.find(std::string(reinterpret_cast<const char*>(f->DirEntry), 11));
    // A name that isn't in the map was given by a rename after the counting, so it has to be
    // compared as well.
    return at == names.end() || at->second > 1;
  };
  bool dot = false, dotDot = false;
  // The loop holds the address of the link and not the file, so an entry is unlinked by
  // overwriting that link. The link isn't advanced then, as it already leads to the next entry.
  for (TFatFile** link = &list; *link != nullptr;) {
    TFatFile* f = *link;
    const bool isDotEntry = isDot(f->DirEntry), isDotDotEntry = isDotDot(f->DirEntry);
    if (isDotEntry || isDotDotEntry) {
      if (!CheckDots(f, dotsExpected)) {
        *link = f->Next;
        continue;
      }
      (isDotEntry ? dot : dotDot) = true;
      link = &f->Next;
      continue;
    }
    if (!isVolumeLabel(f) && BadName(f->DirEntry)) {
      const std::string text = FatFormat("'{}': bad file name.", PathName(f));
      FatWarning(text);
      const int32_t answer =
          FatPrompt(text, {"Drop it", "Rename", "Auto-rename", "Leave as is (no action)"},
                    settings_.FileNamesChoice);
      if (answer == 0) {
        DropFile(f);
        *link = f->Next;
        continue;
      }
      if (answer == 1) RenameFile(f);
      if (answer == 2) {
        const std::string before = PathName(f);
        AutoRename(f);
        FatInfo(FatFormat("'{}' renamed to '{}'", before, RenderShortName(f->DirEntry)));
      }
    }
    bool dropped = false;
    if (!isVolumeLabel(f) && settings_.CheckDuplicateNames && mayRepeat(f)) {
      // Looks only at later entries, since the earlier ones were compared when their turn came.
      // The name of f is read afresh at each comparison, so after a rename the rest of the list is
      // tested against the new name.
      for (TFatFile** other = &f->Next; *other != nullptr;) {
        TFatFile* o = *other;
        if (isVolumeLabel(o) || std::memcmp(o->DirEntry, f->DirEntry, 11) != 0) {
          other = &o->Next;
          continue;
        }
        const std::string text = FatFormat("'{}' Duplicate directory entry. First='{}' Second='{}'",
                                           PathName(f), "", "");
        FatWarning(text);
        const int32_t answer =
            FatPrompt(text,
                      {"Drop first", "Drop second", "Rename first", "Rename second",
                       "Auto-rename first", "Auto-rename second", "Leave as is (no action)"},
                      settings_.DuplicateNamesChoice);
        if (answer == 0) {
          DropFile(f);
          // The entry can't be unlinked inside this loop, which walks the links after it. The flag
          // leaves that to the code below, and the remaining duplicates are compared with each
          // other when the outer loop reaches them.
          dropped = true;
          break;
        }
        if (answer == 1) {
          DropFile(o);
          *other = o->Next;
          continue;
        }
        if (answer == 2) RenameFile(f);
        if (answer == 3) RenameFile(o);
        if (answer == 4 || answer == 5) {
          TFatFile* renamed = answer == 4 ? f : o;
          AutoRename(renamed);
          FatInfo(FatFormat("Renamed to {}", RenderShortName(renamed->DirEntry)));
        }
        other = &o->Next;
      }
    }
    if (dropped) {
      *link = f->Next;
      continue;
    }
    link = &f->Next;
  }
  if (dotsExpected && !dot) {
    FatWarning(FatFormat("'{}' '.' is missing. Can not fix this.", PathName(dir)));
  }
  if (dotsExpected && !dotDot) {
    FatWarning(FatFormat("'{}' '..' is missing. Can not fix this.", PathName(dir)));
  }
  return true;
}

// Returns false if the entry was dropped, and the caller then unlinks it. An entry that was
// renamed automatically returns at once and isn't held to the rule for the root below.
bool TFatCheck::CheckDots(TFatFile* file, bool dotsExpected) {
  if (!isDir(file)) {
    const std::string text = FatFormat("'{}': Is a non-directory.", PathName(file));
    FatWarning(text);
    const int32_t answer = FatPrompt(
        text,
        {"Drop it", "Auto-rename", "Rename", "Convert to directory", "Leave as is (no action)"}, 1);
    if (answer == 0) {
      DropFile(file);
      return false;
    }
    if (answer == 1) {
      const std::string before = PathName(file);
      AutoRename(file);
      FatInfo(FatFormat("'{}' renamed to '{}'", before, RenderShortName(file->DirEntry)));
      return true;
    }
    if (answer == 2) {
      if (!settings_.Interactive) FatWarning(text + " Auto-renaming it");
      RenameFile(file);
    }
    if (answer == 3) {
      // A directory has size 0, so the size goes along with the attribute. The start cluster isn't
      // set here: CheckFile corrects it afterwards, when it sees a dot entry that is a directory.
      SetFileSize(file, 0);
      SetFileAttr(file, file->DirEntry[11] | 0x10);
    }
  }
  if (!dotsExpected) {
    FatWarning(
        FatFormat("Root contains directory '{}'. Dropping it.", RenderShortName(file->DirEntry)));
    DropFile(file);
    return false;
  }
  return true;
}

bool TFatCheck::CheckFiles(TFatFile* list) {
  for (TFatFile* f = list; f != nullptr; f = f->Next) {
    if (!CheckFile(f)) return false;
  }
  return true;
}

// Ends the chain of file after prev. When prev is 0, no cluster is left before the cut, so the
// entry itself must change: a file gets start 0, a directory is dropped, and the FAT32 root can
// have neither.
void TFatCheck::EndChainAt(TFatFile* file, uint32_t prev) {
  if (prev != 0) {
    SetFat(prev, -1);
  } else if (IsFat32Root(file)) {
    FatFatal("Bad FAT32 root directory! (bad start cluster)");
  } else if (isDir(file)) {
    // A directory without clusters would read as the root: the entry goes (what its clusters
    // held is collected with the lost clusters).
    FatWarning(FatFormat("'{}': Directory has no cluster left. Dropping it.", PathName(file)));
    DropFile(file);
  } else {
    SetFileStart(file, 0);
  }
}

// Claims the clusters of one entry and settles what stands in the way: free or bad clusters,
// surplus ones, and clusters another file already owns. A false result stops the scan; it comes
// when a directory shared clusters and the other file was truncated. The dot entries return early,
// because they point to clusters of other directories and claiming those would look like a
// cross-link.
bool TFatCheck::CheckFile(TFatFile* file) {
  // The path is made only for a message.
  const auto path = [this, file] { return PathName(file); };
  if (isDir(file)) {
    if (fileSize(file) != 0) {
      FatWarning(FatFormat("'{}': Directory has non-zero size. Fixing it.", path()));
      SetFileSize(file, 0);
    }
    if (file->Parent != nullptr && isDot(file->DirEntry)) {
      // The parent of a dot entry is the directory it lies in, so '.' must give the start of that
      // directory.
      const uint32_t expected = FileStart(file->Parent);
      if (FileStart(file) != expected) {
        FatWarning(FatFormat("'{}': Start ({}) does not point to parent ({})", path(),
                             FileStart(file), expected));
        SetFileStart(file, expected);
      }
      return true;
    }
    if (file->Parent != nullptr && isDotDot(file->DirEntry)) {
      uint32_t expected = 0;
      if (file->Parent->Parent != nullptr) {
        expected = FileStart(file->Parent->Parent);
        // A '..' entry that leads to the root holds 0, even on FAT32, where the root has a cluster
        // of its own. In a fixed root the grandparent is null, and expected stays 0.
        if (expected == fs_.RootCluster) expected = 0;
      }
      if (FileStart(file) != expected) {
        FatWarning(FatFormat("'{}': Start ({}) does not point to parent ({})", path(),
                             FileStart(file), expected));
        SetFileStart(file, expected);
      }
      return true;
    }
  }
  if (FileStart(file) >= fs_.Clusters + 2) {
    FatWarning(FatFormat("'{}': Start cluster beyond limit ({} > {}). Truncating fil.", path(),
                         FileStart(file), fs_.Clusters + 1));
    if (IsFat32Root(file)) FatFatal("Bad FAT32 root directory! (bad start cluster)");
    SetFileStart(file, 0);
  }
  uint32_t prev = 0;
  uint64_t count = 0;
  const uint64_t size = fileSize(file);
  int64_t walk = FileStart(file);
  while (walk > 0) {
    const auto c = static_cast<uint32_t>(walk);
    if (c >= fs_.Clusters + 2) break;
    // Cluster 1 is no data cluster: it reads as free, and the chain ends before it.
    if (c < 2 || fs_.Fat[c].Value == 0 || BadCluster(c)) {
      FatWarning(FatFormat("'{}': Contains a {} cluster ({}). Assuming EOF.", path(),
                           c >= 2 && BadCluster(c) ? "bad" : "free", c));
      EndChainAt(file, prev);
      break;
    }
    // The clusters claimed so far already hold the whole size, so this one is surplus. With
    // 4096-byte clusters and a size of 5000, the test fails at count 1 and holds at count 2, so a
    // third cluster is cut off. A file of size 0 keeps no cluster.
    if (!isDir(file) && size <= count * fs_.ClusterSize) {
      FatWarning(FatFormat(
          "'{}': file size is {} bytes, cluster chain length is > {} bytes. Truncating file to {} "
          "bytes.",
          path(), size, count * fs_.ClusterSize, size));
      TruncateFile(file, static_cast<uint32_t>(count));
      break;
    }
    const TFatFile* owner = GetOwner(c);
    if (owner != nullptr) {
      auto* first = const_cast<TFatFile*>(owner);
      // Counts the clusters of the first owner that come before the shared one, which is what it
      // would keep if it were truncated.
      uint64_t ownerCount = 0;
      for (int64_t w = FileStart(first); w > 0 && w != c && ownerCount <= fs_.Clusters;
           w = NextCluster(static_cast<uint32_t>(w))) {
        ++ownerCount;
      }
      int32_t answer = 2;
      // The FAT32 root isn't offered for truncation. If it takes part in the cross-link, the other
      // file gives way without a question.
      const bool firstRoot = IsFat32Root(first), secondRoot = IsFat32Root(file);
      if (!firstRoot && !secondRoot) {
        std::vector<std::string> options;
        if (isDir(file)) {
          options = {FatFormat("Truncate first  '{}' to {} bytes and restart", PathName(first),
                               ownerCount * fs_.ClusterSize),
                     FatFormat("Truncate second '{}' to {} bytes", path(), count * fs_.ClusterSize),
                     "Leave as is (no action)"};
        } else {
          options = {FatFormat("Truncate first '{}' to {} bytes", PathName(first),
                               ownerCount * fs_.ClusterSize),
                     FatFormat("Truncate second '{}' to {} bytes", path(), count * fs_.ClusterSize),
                     "Leave as is (no action)", "Copy data for each"};
        }
        const std::string text =
            FatFormat("'{}' and '{}' share clusters.", PathName(first), path());
        FatWarning(text);
        answer = FatPrompt(text, options, settings_.CrossLinksChoice);
        // Copying isn't offered for directories, but the preset choice may still ask for it. It
        // then counts as leaving things as they are.
        if (isDir(file) && answer == 3) answer = 2;
      } else if (secondRoot) {
        FatWarning(FatFormat(
            "'{}' and '{}' share clusters. Truncating '{}' to {} bytes because {} is FAT32 root "
            "dir.",
            PathName(first), path(), PathName(first), ownerCount * fs_.ClusterSize, "second"));
        answer = 0;
      } else {
        FatWarning(FatFormat(
            "'{}' and '{}' share clusters. Truncating '{}' to {} bytes because {} is FAT32 root "
            "dir.",
            PathName(first), path(), path(), count * fs_.ClusterSize, "first"));
        answer = 1;
      }
      if (answer == 0) {
        uint32_t before = 0;
        bool found = false;
        uint64_t steps = 0;
        // Finds the cluster before the shared one in the chain of the first owner, since the chain
        // has to be ended there. If there is none, the first file loses its start.
        for (int64_t w = FileStart(first); w > 0 && steps <= fs_.Clusters; ++steps) {
          if (w == c) {
            found = true;
            break;
          }
          before = static_cast<uint32_t>(w);
          w = NextCluster(before);
        }
        if (!found) {
          FatFatal(FatFormat("Internal error: did not find cluster {} in chain starting at {}", c,
                             FileStart(first)));
        }
        if (before != 0) {
          SetFat(before, -1);
        } else {
          SetFileStart(first, 0);
        }
        if (!isDir(first)) SetFileSize(first, static_cast<uint32_t>(ownerCount * fs_.ClusterSize));
        // The entries read for the first owner may no longer fit its shortened chain, so the scan
        // stops here.
        if (isDir(file)) return false;
        uint64_t guard = 0;
        // From the shared cluster on, the chain passes to this file. The old owner must be cleared
        // first, or SetOwner below would be fatal; the links stay, because this walk goes on along
        // them.
        for (int64_t w = c; w > 0 && guard <= fs_.Clusters; ++guard) {
          const auto x = static_cast<uint32_t>(w);
          if (GetOwner(x) != first) break;
          SetOwner(x, nullptr);
          if (BadCluster(x)) break;
          w = NextCluster(x);
        }
      } else if (answer == 1) {
        EndChainAt(file, prev);
        break;
      } else if (answer == 3) {
        // The copies belong to the file: its size counts them, so that no later check
        // truncates them away.
        uint64_t copied = 0;
        // Rounded up to whole clusters: a size of 10000 with 4096-byte clusters needs 3. If one
        // was claimed before the shared cluster, the remaining 2 are copied.
        const uint64_t needed = (size + fs_.ClusterSize - 1) / fs_.ClusterSize;
        if (!CopyChainData(file, prev, needed > count ? needed - count : 0, copied)) {
          FatWarning(FatFormat("'{}': only {} cluster(s) of the shared chain could be copied.",
                               path(), copied));
        }
        count += copied;
        break;
      } else {
        // Left as it is: the shared cluster stays with its first owner, and this walk ends here
        // without claiming it.
        break;
      }
    }
    SetOwner(c, file);
    ++count;
    prev = c;
    walk = NextCluster(c);
    if (count > fs_.Clusters) break;
  }
  // The chain ended before the size was reached, for example by a cut above. The size is lowered
  // to what the claimed clusters can hold: with 2 clusters of 4096 bytes, 10000 becomes 8192.
  if (!isDir(file) && size > count * fs_.ClusterSize) {
    FatWarning(FatFormat(
        "'{}': file size is {} bytes, cluster chain length is > {} bytes. Truncating file to {} "
        "bytes.",
        path(), size, count * fs_.ClusterSize, count * fs_.ClusterSize));
    SetFileSize(file, static_cast<uint32_t>(count * fs_.ClusterSize));
  }
  return true;
}

// Gives file its own copy of the shared tail that follows prev, at most limit clusters. The
// original tail keeps its links and its owner. Returns false if a copy could not be made; copied
// then tells how many were, and the chain ends after the last of them.
bool TFatCheck::CopyChainData(TFatFile* file, uint32_t prev, uint64_t limit, uint64_t& copied) {
  copied = 0;
  int64_t walk = prev != 0 ? NextCluster(prev) : FileStart(file);
  std::vector<uint8_t> data(fs_.ClusterSize);
  bool whole = true;
  uint64_t guard = 0;
  while (walk > 0 && guard++ <= fs_.Clusters && copied < limit) {
    const auto w = static_cast<uint32_t>(walk);
    uint32_t fresh = 0;
    // The search starts where the last one ended, also across files, so all copies together pass
    // over the table once. Clusters freed below that point aren't used.
    for (uint32_t c = copySearch_; c < fs_.Clusters + 2; ++c) {
      if (fs_.Fat[c].Value == 0 && GetOwner(c) == nullptr) {
        fresh = c;
        break;
      }
    }
    if (fresh == 0) {
      whole = false;
      break;
    }
    copySearch_ = fresh + 1;
    if (settings_.ReadTest && (!FsTest(fs_.ClusterSize, ClusterStart(w)) ||
                               !FsTest(fs_.ClusterSize, ClusterStart(fresh)))) {
      whole = false;
      break;
    }
    if (!FsRead(fs_.ClusterSize, data.data(), ClusterStart(w))) {
      whole = false;
      break;
    }
    // The copy is queued like every other repair, so that a run that does not end writes nothing.
    if (!settings_.NoWrite && !FsWrite(fs_.ClusterSize, data.data(), false, ClusterStart(fresh))) {
      whole = false;
      break;
    }
    SetOwner(fresh, file);
    // The first copy takes the place of the shared cluster behind prev, or becomes the start of
    // the file. This doesn't disturb the walk, whose next step is read from the original cluster.
    RelinkCluster(file, prev, fresh);
    prev = fresh;
    ++copied;
    walk = BadCluster(w) ? -1 : NextCluster(w);
  }
  // The last copy still has a free entry and needs its end marker. If nothing was copied, this
  // cuts the file off before the shared tail.
  EndChainAt(file, prev);
  return whole;
}

void TFatCheck::RelinkCluster(TFatFile* file, uint32_t prev, uint32_t cluster) {
  if (prev != 0) {
    SetFat(prev, cluster);
  } else {
    SetFileStart(file, cluster);
  }
}

// Walks the chain before CheckFile does, to find cycles and unreadable clusters. It claims the
// clusters just for the walk: meeting its own mark again shows a circular chain. A cluster of
// another file ends the walk, and the cross-link is left to CheckFile.
void TFatCheck::TestFile(TFatFile* file) {
  const bool system = IsSystemFile(RenderShortName(file->DirEntry), true);
  uint32_t prev = 0;
  uint64_t count = 0;
  int64_t walk = FileStart(file);
  while (walk > 0 && walk < fs_.Clusters + 2 && walk >= 2) {
    const auto c = static_cast<uint32_t>(walk);
    if (const TFatFile* owner = GetOwner(c); owner != nullptr) {
      if (owner == file) {
        FatWarning(FatFormat("'{}' Circular cluster chain. Truncating to {} cluster(s).",
                             PathName(file), count));
        EndChainAt(file, prev);
      }
      break;
    }
    if (BadCluster(c)) break;
    // Read before the cluster may be marked bad, because NextCluster is fatal afterwards.
    const int64_t next = NextCluster(c);
    if (settings_.ReadTest && !verificationPass_ && !system &&
        !FsTest(fs_.ClusterSize, ClusterStart(c))) {
      FatWarning(
          FatFormat("'{}' Cluster {} ({}) is unreadable. Skipping it.", PathName(file), count, c));
      // Links the chain around the unreadable cluster. If it was the last one, prev first receives
      // 0, which would read as a free cluster, and the next line turns that into an end marker.
      RelinkCluster(file, prev, next > 0 ? static_cast<uint32_t>(next) : 0);
      if (next <= 0 && prev != 0) SetFat(prev, -1);
      MarkBadCluster(c);
    } else {
      prev = c;
      ++count;
    }
    ++clustersProcessed_;
    // The number of used clusters is estimated from the free count of the summary. An unset
    // summary is negative and counts as 0, and the quotient is held at 1.
    const int64_t used = static_cast<int64_t>(fs_.Clusters) - std::max(fs_.FreeClusters, 0);
    if (FatProgress(2, used > 0 ? std::min(1.0f, static_cast<float>(clustersProcessed_) /
                                                     static_cast<float>(used))
                                : 1.0f)) {
      break;
    }
    SetOwner(c, file);
    walk = next;
  }
  // The claims must go again, or CheckFile would find the clusters owned and report the file as
  // cross-linked with itself. This is reached from each way out of the loop.
  ReleaseChain(file);
}

void TFatCheck::CheckDates(TFatFile* file) {
  struct TField {
    int Position;
    const char* Label;
    bool Time;
  };
  static constexpr TField kFat12[] = {{14, "Create", true},
                                      {16, "Create", false},
                                      {18, "Access", false},
                                      {22, "Modified", true},
                                      {24, "Modified", false}};
  static constexpr TField kFat16[] = {{14, "Create", true},
                                      {16, "Create", false},
                                      {18, "Access", false},
                                      {22, "Modofied", true},
                                      {24, "Modofied", false}};
  static constexpr TField kFat32[] = {{22, "Modofied", true},
                                      {24, "Modofied", false},
                                      {18, "Access", false},
                                      {14, "Create", true},
                                      {16, "Create", false}};
  // The three tables hold the same five positions. The FAT size decides just the order and the
  // labels of the messages.
  const TField* fields = fs_.FatBits == 12 ? kFat12 : fs_.FatBits == 16 ? kFat16 : kFat32;
  for (int i = 0; i < 5; ++i) {
    if (fields[i].Time) {
      CheckTime(file, fields[i].Position, fields[i].Label);
    } else {
      CheckDate(file, fields[i].Position, fields[i].Label);
    }
  }
}

void TFatCheck::CheckTime(TFatFile* file, int position, const char* label) {
  const uint16_t t = le16(file->DirEntry + position);
  uint32_t seconds2 = t & 0x1F, minutes = (t >> 5) & 0x3F, hours = t >> 11;
  // Seconds are stored halved, so 29 is the highest value. 0xCFBF decodes to hours 25, minutes 61
  // and seconds 62, and would be set to 23:59:58, as each part is limited by itself.
  if (seconds2 < 30 && minutes < 60 && hours < 24) return;
  const std::string path = PathName(file);
  FatWarning(FatFormat("File '{}' {} time is invalid: hours={} minutes={} seconds={}", path, label,
                       hours, minutes, seconds2 * 2));
  if (settings_.FileDatesChoice != 0) return;
  seconds2 = std::min(seconds2, 29u);
  minutes = std::min(minutes, 59u);
  hours = std::min(hours, 23u);
  put16(file->DirEntry + position, seconds2 | (minutes << 5) | (hours << 11));
  if (file->Offset != 0) FsWrite(2, file->DirEntry + position, false, file->Offset + position);
  FatInfo(FatFormat("File '{}' {} time set to hours={} minutes={} seconds={}", path, label, hours,
                    minutes, seconds2 * 2));
}

void TFatCheck::CheckDate(TFatFile* file, int position, const char* label) {
  const uint16_t d = le16(file->DirEntry + position);
  // A date of 0 means that none was set, and it is accepted.
  if (d == 0) return;
  const unsigned day = d & 0x1F, month = (d >> 5) & 0xF;
  const int year = 1980 + (d >> 9);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  // Checks the day against the length of the month, leap years included: 0x565E is 30 February
  // 2023 and fails. Unlike a time, an invalid date is replaced as a whole, by the current day.
  if (date.ok()) return;
  const std::string path = PathName(file);
  FatWarning(FatFormat("File '{}' {} date is invalid year={} month={} day={}", path, label, year,
                       month, day));
  if (settings_.FileDatesChoice != 0) return;
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  const int y = std::max(0, std::min(127, static_cast<int>(today.year()) - 1980));
  const auto m = static_cast<unsigned>(today.month()), dd = static_cast<unsigned>(today.day());
  put16(file->DirEntry + position, dd | (m << 5) | (static_cast<unsigned>(y) << 9));
  if (file->Offset != 0) FsWrite(2, file->DirEntry + position, false, file->Offset + position);
  FatInfo(
      FatFormat("File '{}' {} date set to year={} month={} day={}", path, label, 1980 + y, m, dd));
}

// Clears the owner along the chain and leaves the FAT as it is. It stops at the first cluster that
// file doesn't own, so the part of a cross-linked chain that belongs to another file keeps its
// owner.
void TFatCheck::ReleaseChain(const TFatFile* file) {
  uint64_t guard = 0;
  for (int64_t w = FileStart(file); w >= 2 && w < fs_.Clusters + 2 && guard++ <= fs_.Clusters;) {
    const auto c = static_cast<uint32_t>(w);
    if (GetOwner(c) != file) break;
    SetOwner(c, nullptr);
    if (BadCluster(c)) break;
    w = NextCluster(c);
  }
}

// Marks the entry deleted and gives up its clusters, but keeps their links: in phase 4 they turn
// up as a lost chain. Taking the entry out of the list in memory is left to the caller.
void TFatCheck::DropFile(TFatFile* file) {
  SetFileFirstByte(file, 0xE5);
  ReleaseChain(file);
}

// Keeps the first clusters of the chain, as many as keep says, and frees the rest. Unlike DropFile
// it sets the FAT entries to 0, so the cut part can't be recovered as a lost chain.
void TFatCheck::TruncateFile(TFatFile* file, uint32_t keep) {
  int64_t walk = FileStart(file);
  if (keep == 0) {
    SetFileStart(file, 0);
  } else {
    uint32_t last = 0;
    for (uint32_t i = 0; i < keep && walk >= 2 && walk < fs_.Clusters + 2; ++i) {
      last = static_cast<uint32_t>(walk);
      walk = BadCluster(last) ? -1 : NextCluster(last);
    }
    // The loop has already moved walk past the last kept cluster, so ending the chain here doesn't
    // lose the way to the rest.
    if (last != 0) SetFat(last, -1);
  }
  uint64_t guard = 0;
  while (walk >= 2 && walk < fs_.Clusters + 2 && guard++ <= fs_.Clusters) {
    const auto c = static_cast<uint32_t>(walk);
    // A tail that another file owns is left alone. Clusters without an owner are freed too, since
    // the surplus may not have been claimed yet.
    if (GetOwner(c) != nullptr && GetOwner(c) != file) break;
    const int64_t next = BadCluster(c) ? -1 : NextCluster(c);
    SetOwner(c, nullptr);
    SetFat(c, 0);
    walk = next;
  }
}

void TFatCheck::AutoRename(TFatFile* file) {
  // The FAT32 root has no name on the volume, and a write at its Offset 0 would hit the boot
  // sector.
  if (IsFat32Root(file)) return;
  TFatFile* siblings = file->Parent != nullptr ? file->Parent->First : root_;
  for (int n = 0; n < 1000; ++n) {
    uint8_t name[11];
    std::memcpy(name, "AUTONAME", 8);
    // Three digits fill the extension, so the names run from AUTONAME.000 to AUTONAME.999. The
    // first one that no other entry of the directory uses is taken.
    const std::string ext = FatFormat("{:03}", n);
    std::memcpy(name + 8, ext.data(), 3);
    bool taken = false;
    for (TFatFile* f = siblings; f != nullptr && !taken; f = f->Next) {
      taken = f != file && std::memcmp(f->DirEntry, name, 11) == 0;
    }
    if (taken) continue;
    std::memcpy(file->DirEntry, name, 11);
    FsWrite(11, file->DirEntry, false, file->Offset);
    return;
  }
  // Every AUTONAME.nnn of the directory is taken: the entry keeps its name.
  FatWarning(FatFormat("'{}': no free automatic name. Not renamed.", PathName(file)));
}

void TFatCheck::RenameFile(TFatFile* /*file*/) {
  throw std::runtime_error("Renaming by a new name of the user is not available");
}

}  // namespace nimbrel::fatcheck
