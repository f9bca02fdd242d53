#include "helpers/talvoFileWipeTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
std::function<TWipeSettings()>& settingsSource() {
  static std::function<TWipeSettings()> source;
  return source;
}

TWipeSettings readSettings() {
  std::lock_guard lock(settingsMutex());
  if (settingsSource()) return settingsSource()();
  const TWipeSettings defaults;
  constexpr std::string_view key = "software\\talvo\\Pyrelock";
  TWipeSettings s;
  s.WipeMethod =
      ReadRegistryInteger(key, "WipeMethod", HKEY_CURRENT_USER, false, defaults.WipeMethod);
  s.WipeCount = ReadRegistryInteger(key, "WipeCount", HKEY_CURRENT_USER, false, defaults.WipeCount);
  ReadRegistryString(key, "WipePattern", HKEY_CURRENT_USER, s.WipePattern, false,
                     defaults.WipePattern);
  return s;
}

void logDebug(const std::string& text) { Assert(false, text); }

// 1 January 1990, 12:12:12 local time, as FILETIME (UTC = local + bias).
platform::FileTime wipedFileTime() {
  TDateTimeParts parts;
  parts.year = 1990;
  parts.month = 1;
  parts.day = 1;
  parts.hour = 12;
  parts.minute = 12;
  parts.second = 12;
  auto local = DateTimeToFileTime(EncodeDateTime(parts).value_or(0));
  const int64_t bias = platform::Machine::current()->state().timeZoneBiasMinutes;
  return static_cast<platform::FileTime>(static_cast<int64_t>(local) + bias * 60 * 10000000);
}

bool isFixedDrive(const std::string& path) {
  auto normal = platform::normalizeWinPath(path);
  if (!normal) return false;
  return platform::driveType(normal->substr(0, 3)) == platform::DriveType::Fixed;
}

bool writeAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool isReparsePoint(const std::string& path) {
  uint32_t attributes = platform::fileAttributes(path);
  return attributes != platform::fileattr::Invalid &&
         (attributes & platform::fileattr::ReparsePoint) != 0;
}

}  // namespace

void SetWipeSettingsSource(std::function<TWipeSettings()> source) {
  std::lock_guard lock(settingsMutex());
  settingsSource() = std::move(source);
}

std::optional<std::string> FreeUnderscoreName(const std::string& path) {
  const std::string folder = platform::winParentPath(path);
  // The same length in characters (UTF-16 units, as Windows counts a name), not in bytes.
  const size_t length = platform::toUtf16(platform::winFileName(path)).size();
  if (folder.empty() || length == 0) return std::nullopt;
  for (uint64_t n = 0; n < 100000; ++n) {
    std::string name(length, '_');
    if (n > 0) {
      std::string digits = std::to_string(n - 1);
      if (digits.size() > length) break;
      name.replace(length - digits.size(), digits.size(), digits);
    }
    std::string candidate = platform::joinWinPath(folder, name);
    if (!platform::pathExists(candidate)) return candidate;
  }
  return std::nullopt;
}

TFileWipeTool::TFileWipeTool(std::shared_ptr<IWipeToolEvents> events) : FEvents(std::move(events)) {
  // The machine has one interactive user: its settings are the current user's.
  const TWipeSettings settings = readSettings();
  FMethod = static_cast<uint8_t>(std::clamp(settings.WipeMethod, 0, 2));
  FPassCount = static_cast<uint32_t>(std::max(settings.WipeCount, 1));
  FPatternText = settings.WipePattern;
  BuildPattern();
}

void TFileWipeTool::Report(int32_t filePercent, const std::string& displayName, int32_t pass,
                           int32_t fileNumber) {
  if (!FEvents) return;
  const auto overall =
      FTotalBytes == 0 ? 0 : static_cast<int32_t>(FBytesWritten * 100 / FTotalBytes);
  int16_t cancel = FCancel;
  FEvents->Progress(overall, filePercent, cancel, displayName, pass, fileNumber);
  if (cancel != 0) FCancel = cancel;
}

bool TFileWipeTool::WipeOneFile(const platform::TreeGuard& guard, const platform::FileId& seen,
                                const std::string& path, const std::string& displayName,
                                int32_t runPasses, int32_t fileIndex, int32_t& lastPass,
                                bool& otherName) {
  otherName = false;
  if (isReparsePoint(path)) return false;  // a link is never wiped, nor is its target
  if (guard.check(path, seen)) return false;
  const int32_t passes = isFixedDrive(path) ? runPasses : 1;
  (void)platform::setFileAttributes(path, platform::fileattr::Normal);
  const uint32_t cluster = GetClusterSize(path);
  // Never through a link, never anything but a regular file, never outside the guard's root.
  std::error_code ec;
  int fd = guard.openForOverwrite(path, seen, ec);
  if (fd < 0) return false;
  // The file is closed on every way out, also when a sink call raises.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* open) {
    if (*open >= 0) ::close(*open);
    *open = -1;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_nlink > 1) {
    // Another name holds the same data (perhaps outside the folder): overwriting through this
    // name would wipe that file too. Only this name goes; the data is not wiped.
    logDebug("!->Not overwritten (the file has another name): " + displayName);
    otherName = true;
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  uint64_t wipeSize = size;
  if (cluster > 0 && size % cluster != 0 && !IsFileDataResident(path)) {
    wipeSize = (size / cluster + 1) * cluster;  // the slack of the last cluster too
    FTotalBytes += (wipeSize - size) * static_cast<uint64_t>(passes);
  }
  uint32_t part = 0;
  uint64_t fileWritten = 0;
  for (int32_t pass = 1; pass <= passes; ++pass) {
    lastPass = pass;
    if (FEvents) FEvents->FileStart(displayName, pass, fileIndex);
    logDebug("!->Wiping file [" + std::to_string(pass) + "] " + displayName + " [" + path + "] (" +
             std::to_string(fd) + ")");
    uint64_t offset = 0;
    while (offset < wipeSize) {
      const auto chunk = static_cast<size_t>(std::min<uint64_t>(FBufferSize, wipeSize - offset));
      if (!writeAll(fd, Part(part), chunk, offset)) {
        // A pass that could not write every byte (a full disk, an I/O error) is no wipe: the
        // file keeps its name, length and dates, and is not counted.
        logDebug("!->Overwrite failed (pass " + std::to_string(pass) + "): " + displayName);
        return false;
      }
      offset += chunk;
      fileWritten += chunk;
      FBytesWritten += chunk;
      if (FMethod == 2) RefillRandom();
      Report(wipeSize == 0 ? 0 : static_cast<int32_t>(fileWritten * 100 / wipeSize), displayName,
             pass, fileIndex + 1);
    }
    if (::fdatasync(fd) != 0 && errno != EINVAL) {
      logDebug("!->Overwrite failed (pass " + std::to_string(pass) + "): " + displayName);
      return false;
    }
    if (FMethod == 0) part = (part + 1) % 3;
    if (FCancel != 0) break;
  }
  // The length goes to 0 on the same file, still open.
  if (::ftruncate(fd, 0) != 0) logDebug("!->Truncation failed: " + displayName);
  closer.reset();
  const platform::FileTime stamp = wipedFileTime();
  (void)platform::setFileTimes(path, stamp, stamp, stamp);
  return true;
}

int32_t TFileWipeTool::WipeFileList(const std::vector<std::string>& items,
                                    const std::vector<std::string>& displayNames, int32_t passes,
                                    bool deleteAfter) {
  FCancel = 0;
  FTotalBytes = FBytesWritten = 0;
  int32_t runPasses;
  if (passes < 1) {
    runPasses = FMethod == 0 ? 3 : static_cast<int32_t>(FPassCount);
  } else {
    runPasses = passes;
  }
  // A run with its own passes writes fresh random data; the tool's method comes back after the
  // run, also when a sink call raises.
  struct MethodRestore {
    TFileWipeTool& tool;
    uint8_t saved;
    bool changed;
    ~MethodRestore() {
      if (!changed) return;
      tool.FMethod = saved;
      tool.BuildPattern();
    }
  } restore{*this, FMethod, passes >= 1};
  if (restore.changed) {
    FMethod = 2;
    BuildPattern();
  }

  struct Entry {
    std::string path;
    std::string display;
    size_t guard = 0;     // the item it came from
    platform::FileId id;  // as the enumeration saw it (unknown for the items themselves)
  };
  std::vector<Entry> folders, files;
  std::vector<platform::TreeGuard> guards;
  guards.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    const std::string display = i < displayNames.size() ? displayNames[i] : item;
    // A link to a folder is not a folder to expand: it goes to the files, where it is refused.
    if (platform::directoryExists(item) && !isReparsePoint(item)) {
      logDebug("!->Directory -" + item);
      logDebug("!->Directory -" + display);
      guards.emplace_back(item);
      folders.push_back({item, display, i, {}});
    } else {
      logDebug("!->File -" + item);
      logDebug("!->File - " + display);
      guards.emplace_back(platform::winParentPath(item));
      files.push_back({item, display, i, {}});
    }
  }
  // Level by level; links and junctions are neither entered nor wiped.
  for (size_t i = 0; i < folders.size(); ++i) {
    std::vector<platform::FindData> entries;
    (void)platform::findFiles(platform::joinWinPath(folders[i].path, "*.*"), entries);
    for (const auto& e : entries) {
      if ((e.attributes & platform::fileattr::ReparsePoint) != 0) continue;
      std::string path = platform::joinWinPath(folders[i].path, e.name);
      if ((e.attributes & platform::fileattr::Directory) != 0) {
        folders.push_back({path, path, folders[i].guard, e.id});
      } else {
        files.push_back({path, path, folders[i].guard, e.id});
      }
    }
  }

  int32_t count = 0;
  if (!files.empty()) {
    uint64_t total = 0;
    for (const auto& f : files) total += GetFileSize64(f.path);
    if (FEvents) FEvents->Start(runPasses, static_cast<int32_t>(files.size()));
    FTotalBytes = total * static_cast<uint64_t>(runPasses);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto index = static_cast<int32_t>(i);
      int32_t lastPass = 0;
      bool otherName = false;
      const platform::TreeGuard& guard = guards[files[i].guard];
      if (!WipeOneFile(guard, files[i].id, files[i].path, files[i].display, runPasses, index,
                       lastPass, otherName)) {
        // A file with a second name loses this name, never its data.
        if (otherName && deleteAfter) (void)guard.deleteFile(files[i].path, files[i].id);
        continue;
      }
      if (deleteAfter) {
        auto renamed = FreeUnderscoreName(files[i].path);
        if (renamed && !guard.moveFile(files[i].path, *renamed, 0, files[i].id)) {
          (void)guard.deleteFile(*renamed, files[i].id);
        } else {
          (void)guard.deleteFile(files[i].path, files[i].id);
        }
      }
      ++count;
      if (FEvents) FEvents->FileEnd(files[i].display, lastPass, index);
      if (FCancel != 0) break;
    }
  }
  if (deleteAfter) {
    for (size_t i = folders.size(); i-- > 0;) {
      const std::string& folder = folders[i].path;
      if (!IsFolderEmpty(folder)) continue;
      // The item's own folder is renamed and removed in the folder it is in; what was found
      // below it, below it only.
      const bool item = !folders[i].id.known();
      const platform::TreeGuard inParent(item ? platform::winParentPath(folder) : std::string());
      const platform::TreeGuard& guard = item ? inParent : guards[folders[i].guard];
      auto renamed = FreeUnderscoreName(folder);
      std::string target = folder;
      if (renamed && !guard.moveFile(folder, *renamed, 0, folders[i].id)) target = *renamed;
      if (!guard.removeDirectory(target, folders[i].id)) ++count;
    }
  }
  if (FEvents) FEvents->End();
  return count;
}

}  // namespace nimbrel
