/*
 * Lists, disables, enables, moves, creates and saves autostart entries that live in files:
 * shortcuts in the two Startup folders, and program lines in old batch and configuration files. A
 * scan makes one item per file or line and hands it to the caller's event, which can end the scan
 * through findNext. Later actions work from what the scan stored: FReference, plus
 * FOriginalFileName for batch lines, so both must be set first. Folder actions move the file
 * between its Startup folder and a store per class, then look at the disk to judge success. Batch
 * actions load the whole file, edit the lines containing the stored text and write everything
 * back.
 */
#include "tools/startup/talvoStartupItemsFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/shell/shell_link.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

using A = TtalvoStartupItemAllowedAction;
using S = TtalvoStartupItemStatus;

namespace {

// Keeps the last backslash or colon, so a file name can be appended directly: "C:\a\b.lnk" gives
// "C:\a\" and "C:b.lnk" gives "C:". A bare name gives an empty string.
std::string folderPart(std::string_view path) {
  size_t cut = path.find_last_of("\\:");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

// An empty result stays empty instead of becoming a lone backslash; ScanStartupFolder, Move and
// NewEntry rely on that to recognise a folder the shell does not have.
std::string startupFolder(int csidl) {
  std::string folder = GetSpecialFolderPath(csidl);
  return folder.empty() ? folder : IncludeTrailingBackslashW(folder);
}

// ---- Batch-file text ------------------------------------------------------------------------

uint32_t ansiCodePage() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
}

// Accepts LF and CRLF ends. A last line without a line end is kept, and a final line end adds no
// empty line: "a\r\n\r\nb" gives "a", "" and "b", and "a\r\n" gives just "a". Empty lines in
// between must survive, since the batch actions write the list back as the whole file.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    std::string_view line = text.substr(from, end == std::string_view::npos ? end : end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return lines;
}

// The lines of a batch file (ANSI text); EtalvoStartupItem with failure when it cannot be read.
std::vector<std::string> loadLines(const std::string& file, const std::string& failure) {
  std::error_code ec;
  auto bytes = platform::readWholeFile(file, ec);
  if (!bytes) throw EtalvoStartupItem(failure);
  return splitLines(platform::fromAnsi(*bytes, ansiCodePage()));
}

// Ends each line with CRLF, the last one too, so a file that used bare LF or lacked a final line
// end comes back with CRLF throughout. A write error is thrown as EtalvoStartupItem carrying the
// failure text.
void saveLines(const std::string& file, const std::vector<std::string>& lines,
               const std::string& failure) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  if (platform::writeWholeFile(file, platform::toAnsi(text, ansiCodePage())))
    throw EtalvoStartupItem(failure);
}

// Removes every occurrence of what, without regard to case.
std::string withoutEvery(std::string line, std::string_view what) {
  // The search resumes at the place of the cut, not after it, so markers that follow each other
  // directly are all removed.
  for (size_t at = platform::ifind(line, what); at != std::string::npos;
       at = platform::ifind(line, what, at))
    line.erase(at, what.size());
  return line;
}

std::string withoutFirst(std::string line, std::string_view what) {
  size_t at = platform::ifind(line, what);
  if (at != std::string::npos) line.erase(at, what.size());
  return line;
}

// Moves a startup file from the folder it lies in (fromRoot) to target (in toRoot), replacing a
// file there. Neither end reaches past its folder (platform::TreeGuard, docs/machine.md): a
// reference read back from the stored state that climbs out is refused.
bool moveStartupFile(const std::string& from, const std::string& fromRoot, const std::string& to,
                     const std::string& toRoot) {
  // Each end has its own guard because the two folders differ: a move goes between a Startup
  // folder and the store, or between the two Startup folders.
  const platform::TreeGuard source(fromRoot);
  const platform::TreeGuard target(toRoot);
  if (source.check(from) || target.check(folderPart(to))) return false;
  // The result can be ignored: the move itself is asked to replace an existing file, and its
  // result is the one that is returned.
  if (platform::fileExists(to)) (void)target.deleteFile(to);
  constexpr uint32_t flags = platform::movefile::ReplaceExisting | platform::movefile::CopyAllowed;
  return !source.moveOut(from, to, flags);
}

}  // namespace

// ---- File and folder entries ----------------------------------------------------------------

TtalvoStartupItemFile::TtalvoStartupItemFile() {
  // The actions shared by folder and batch entries. Enable, Disable, Delete and Move test this set
  // first and fail when their action is missing from it.
  FAllowedActions = {A::aaEnable,  A::aaDisable, A::aaStart, A::aaStop,
                     A::aaRestart, A::aaDelete,  A::aaBlock};
}

// Runs after the base constructor has filled the set, so Move is added to the shared actions;
// batch entries do not get it.
TtalvoStartupItemFolder::TtalvoStartupItemFolder() { FAllowedActions.Include(A::aaMove); }

// The virtual internal name is part of the path on disk, for example "Disabled Entries\All
// Users\". Changing what GetInternalName returns would leave files disabled earlier in a folder
// that is no longer scanned.
std::string TtalvoStartupItemFolder::DisabledStore() const {
  return ProgramTempFolder() + "Disabled Entries\\" + GetInternalName() + "\\";
}

namespace {

// The links of a listed folder, read on a few threads ahead of the entries made from them, in the
// order they are taken: the opens and reads of the link files are what a full folder's listing
// waits on. A link no thread has started yet is read by the taker itself, so a small folder (or
// a machine without threads to spare) is read in order on the listing's own thread.
class LinkReadAhead {
 public:
  using Target = std::optional<platform::shell::ShellLinkTarget>;

  //! names: the links in the order they will be taken, each an entry of the folder open as
  //! folderFd (which must stay open until the reader is gone).
  LinkReadAhead(int folderFd, const std::vector<std::string>& names, uint32_t codePage)
      : folderFd_(folderFd),
        names_(names),
        codePage_(codePage),
        slots_(std::make_unique<Slot[]>(names.size())) {
    // One thread per full 64 links, at most three, and never more than the processors left beside
    // the listing's own. 63 links start none; 130 links on two processors give min(2, 1, 3) = 1;
    // 200 links on eight give min(3, 7, 3) = 3.
    constexpr size_t kLinksPerThread = 64;
    // hardware_concurrency may return 0 when the count is unknown; raising it to 1 first keeps the
    // unsigned subtraction from wrapping to a huge number.
    const size_t spare = std::max(std::thread::hardware_concurrency(), 1u) - 1;
    const size_t threads = std::min({names.size() / kLinksPerThread, spare, size_t{3}});
    // Started in the body, when every member is already initialised, because work() uses them at
    // once. If starting a thread fails, those already running stay in use.
    try {
      for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads (or none): the taker reads what they do not.
    }
  }
  ~LinkReadAhead() {
    next_.store(names_.size());  // no more links are started; the threads end with their own
    threads_.clear();
  }
  // Running threads hold this object's address, so it can be neither copied nor moved.
  LinkReadAhead(const LinkReadAhead&) = delete;
  LinkReadAhead& operator=(const LinkReadAhead&) = delete;

  //! Link i's target and arguments; nullopt when it cannot be read as a link.
  Target take(size_t i) {
    // Take each index at most once and from one thread. A link read here stays at kReading, so a
    // second take of it would wait without end, and buffer_ has no lock.
    Slot& slot = slots_[i];
    int state = kWaiting;
    // The exchange decides who reads: if it succeeds, no thread will touch this link and it is
    // read here. Otherwise a thread has claimed it, and the loop below sleeps until that thread
    // publishes the result.
    if (slot.state.compare_exchange_strong(state, kReading)) return read(i, buffer_);
    while ((state = slot.state.load(std::memory_order_acquire)) != kRead) slot.state.wait(state);
    // Reading kRead with acquire pairs with the release store in work(), so the target is complete
    // before it is moved out.
    return std::move(slot.target);
  }

 private:
  // A slot goes from kWaiting to kReading by a compare-exchange that one side wins, and to kRead
  // only when a thread has filled in the target.
  static constexpr int kWaiting = 0, kReading = 1, kRead = 2;
  struct Slot {
    std::atomic<int> state{kWaiting};
    Target target;
  };

  // buffer: the reading thread's bytes of a link, kept from one link to the next.
  Target read(size_t i, std::string& buffer) const {
    // Shares nothing that changes between threads, as each caller brings its own buffer. No
    // exception may pass: one that left a thread's function would terminate the process.
    try {
      return platform::shell::readShellLinkTargetAt(folderFd_, names_[i].c_str(), buffer,
                                                    codePage_);
    } catch (...) {
      return std::nullopt;  // a link that cannot be read is listed as the file it is
    }
  }
  void work() {
    std::string buffer;
    // fetch_add gives each thread a different index. Once next_ reaches the number of links, or
    // the destructor has put it there, every further index is out of range and the loop ends.
    for (size_t i; (i = next_.fetch_add(1)) < names_.size();) {
      Slot& slot = slots_[i];
      int state = kWaiting;
      // The taker got to this link first and returns it directly, so the slot is left alone.
      if (!slot.state.compare_exchange_strong(state, kReading)) continue;
      slot.target = read(i, buffer);
      // The target must be written before this store; the taker reads it as soon as it sees kRead.
      slot.state.store(kRead, std::memory_order_release);
      slot.state.notify_all();
    }
  }

  const int folderFd_;
  // A reference, not a copy: the list must outlive the reader and must not change while threads
  // index it.
  const std::vector<std::string>& names_;
  const uint32_t codePage_;
  // Allocated once at full size: a slot holds an atomic and cannot be moved, and threads keep
  // references to slots while they read.
  std::unique_ptr<Slot[]> slots_;
  std::string buffer_;  // the taker's
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> threads_;  // the last member: joined before the rest goes
};

// A descriptor that is closed with its owner.
struct FolderDescriptor {
  // Negative means no descriptor. Keep a single owner, since a copy would close the same number a
  // second time.
  int fd;
  ~FolderDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Works in two passes. The first lists the folder and collects the links; the second makes the
// items in the same order while LinkReadAhead reads on. findNext is the caller's variable, so a
// stop also holds for the next folder scanned with it.
void ScanStartupFolder(const std::string& folder, const std::string& referenceFolder,
                       const TtalvoStartupNewItemEvent& onNewItem, TtalvoStartupItemClass itemClass,
                       TJclServiceStartType startMode, TtalvoStartupItemStatuses addStatuses,
                       const std::vector<std::string>& skipNames,
                       const std::vector<std::string>& shortcutExtensions, bool& findNext) {
  if (folder.empty() || !findNext) return;
  // Only the names and kinds count: the folder listing tells them without a look at each entry.
  platform::FindOptions options;
  options.kindsOnly = true;
  platform::FileFinder finder(folder + "*.*", options);
  // The folder stays open after its listing, for reading the links it holds.
  const FolderDescriptor folderFd{
      finder.folderFd() < 0 ? -1 : ::fcntl(finder.folderFd(), F_DUPFD_CLOEXEC, 0)};
  struct Entry {
    std::string name;
    // SIZE_MAX marks an entry that is not read as a link; its own path becomes the command line.
    size_t link = SIZE_MAX;  // which link of the read-ahead, when read as one
  };
  std::vector<Entry> entries;
  std::vector<std::string> links;
  platform::FindData data;
  // Files only. With the error_code overload a failed look gives false, so a symbolic link whose
  // target is missing is still listed.
  while (finder.next(data)) {
    if ((data.attributes & platform::fileattr::Directory) != 0) continue;
    if ((data.attributes & platform::fileattr::ReparsePoint) != 0) {
      std::error_code ec;  // a symbolic link to a folder counts as the folder
      if (std::filesystem::is_directory(finder.folder() / data.name, ec)) continue;
    }
    bool skipped = false;
    for (const std::string& skip : skipNames)
      skipped = skipped || platform::iequals(data.name, skip);
    if (skipped) continue;
    Entry entry{std::move(data.name)};
    bool shortcut = false;
    for (const std::string& ext : shortcutExtensions)
      shortcut = shortcut || platform::hasWinExtension(entry.name, ext);
    // Of the shortcuts only shell links are read (as GetShortcutInformation reads them).
    if (shortcut && folderFd.fd >= 0 && platform::hasWinExtension(entry.name, ".lnk")) {
      entry.link = links.size();
      links.push_back(entry.name);
    }
    entries.push_back(std::move(entry));
  }
  const uint32_t codePage = platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
  // Declared after folderFd and links so that it is destroyed before them, even on an early break
  // or an exception: its threads are joined while the descriptor is open and the names exist. The
  // links list must be complete by now.
  LinkReadAhead reader(folderFd.fd, links, codePage);
  std::string target, arguments, path;  // kept from one entry to the next
  for (const Entry& entry : entries) {
    if (!findNext) break;
    std::unique_ptr<TtalvoStartupItemBase> item = itemClass->Create();
    bool readable = false;
    if (entry.link != SIZE_MAX) {
      LinkReadAhead::Target link = reader.take(entry.link);
      readable = link.has_value();
      if (readable)
        TtalvoFileToolShortcutHelpers::ShortcutTarget(std::move(*link), target, arguments);
    }
    if (readable) {
      if (!target.empty()) {
        // The space is added even when there are no arguments; trimText takes it off again.
        target += ' ';
        target += arguments;
        item->FileSummary().SetFullCommandLine(platform::trimText(target));
      }
    } else {
      path.assign(folder).append(entry.name);
      item->FileSummary().SetFullCommandLine(path);
    }
    // The reference is built on referenceFolder, not on the folder being listed, so a file found
    // in the store refers to its place in the Startup folder, where Enable puts it back. A link
    // that was read but has no target gets neither command line nor reference.
    if (!readable || !target.empty()) {
      path.assign(referenceFolder).append(entry.name);
      item->SetReference(path);
    }
    item->SetRemoteMachineName("");
    item->SetStartupMode(startMode);
    const TtalvoFileSummary& summary = item->FileSummary();
    item->FinishScan({item->ReferenceField(), summary.FileName(), summary.ParamsSeparator(),
                      summary.FileParams()},
                     true);
    // Tests the status values 0 to 7; a status with a higher value would not be copied unless this
    // bound grows.
    for (uint32_t bit = 0; bit < 8; ++bit) {
      auto status = static_cast<TtalvoStartupItemStatus>(bit);
      if (addStatuses.Contains(status)) item->Statuses().Include(status);
    }
    // The item now belongs to the event. The event may clear findNext, which is tested before the
    // next item is made.
    onNewItem(std::move(item), findNext);
  }
}

// Both passes refer to the Startup folder. Files there are listed as automatic; files in the store
// are listed as started on demand and carry isDisabled, the status that Enable requires.
void TtalvoStartupItemFolder::ScanFolders(const TtalvoStartupNewItemEvent& onNewItem) const {
  static const std::vector<std::string> skip = {"desktop.ini"};
  static const std::vector<std::string> shortcuts = {".lnk", ".pif"};
  std::string folder = StartupFolder();
  bool findNext = true;
  ScanStartupFolder(folder, folder, onNewItem, ClassType(), TJclServiceStartType::sstAuto, {}, skip,
                    shortcuts, findNext);
  ScanStartupFolder(DisabledStore(), folder, onNewItem, ClassType(),
                    TJclServiceStartType::sstDemand, {S::isDisabled}, skip, shortcuts, findNext);
}

// Only the local machine is listed; a remote name or an empty event gives nothing.
void TtalvoStartupItemUserFolder::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                       std::string_view remoteMachineName) const {
  if (!onNewItem || !remoteMachineName.empty()) return;
  ScanFolders(onNewItem);
}

// Has the same limits as the user folder and also needs the NT family of Windows.
void TtalvoStartupItemCommonFolder::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                         std::string_view remoteMachineName) const {
  if (!onNewItem || !remoteMachineName.empty() || !IsWinNTFamily()) return;
  ScanFolders(onNewItem);
}

// The two folder classes mirror each other: the Startup folder of one is the other folder of its
// counterpart, so Move leads from either to the other.
std::string TtalvoStartupItemUserFolder::StartupFolder() const {
  return startupFolder(platform::csidl::Startup);
}
std::string TtalvoStartupItemUserFolder::OtherStartupFolder() const {
  return startupFolder(platform::csidl::CommonStartup);
}
std::string TtalvoStartupItemCommonFolder::StartupFolder() const {
  return startupFolder(platform::csidl::CommonStartup);
}
std::string TtalvoStartupItemCommonFolder::OtherStartupFolder() const {
  return startupFolder(platform::csidl::Startup);
}

// FReference keeps naming the place in the Startup folder; only the file goes to the store, under
// the same file name. Enable can therefore work out both ends from FReference alone. A file of
// that name already in the store is replaced.
void TtalvoStartupItemFolder::Disable() {
  if (Has(S::isDisabled)) return;
  if (!Allows(A::aaDisable)) Fail(startuptext::DisableNotAllowed);
  StopQuietly();
  std::string store = DisabledStore();
  std::string target = store + platform::winFileName(FReference);
  platform::createDirectories(store);
  if (platform::fileExists(FReference))
    (void)moveStartupFile(FReference, ReferenceRoot(), target, store);
  // The disk decides, not the result of the move: the file must be gone from the Startup folder
  // and present in the store. A file that was already moved there thus counts as disabled. The
  // status changes only after this test.
  if (platform::fileExists(FReference) || !platform::fileExists(target))
    Fail(startuptext::OperationFailed);
  FStatuses.Include(S::isDisabled);
}

// The reverse of Disable. The Startup folder is created first in case it has gone, and a file
// already back at its reference counts as success even when the store holds none.
void TtalvoStartupItemFolder::Enable() {
  if (!Has(S::isDisabled)) return;
  if (!Allows(A::aaEnable)) Fail(startuptext::EnableNotAllowed);
  std::string source = DisabledStore() + platform::winFileName(FReference);
  platform::createDirectories(folderPart(FReference));
  if (platform::fileExists(source))
    (void)moveStartupFile(source, DisabledStore(), FReference, ReferenceRoot());
  if (!platform::fileExists(FReference)) Fail(startuptext::OperationFailed);
  FStatuses.Exclude(S::isDisabled);
}

void TtalvoStartupItemFolder::Move() {
  if (!Allows(A::aaMove)) Fail(startuptext::MoveNotAllowed);
  std::string file = platform::winFileName(FReference);
  // Without another Startup folder the prefix is empty and target equals the bare file name, which
  // the next line detects.
  std::string target = Has(S::isDisabled) ? DisabledStore() + file : OtherStartupFolder() + file;
  if (target == file) return;  // no other Startup folder
  platform::createDirectories(folderPart(target));
  if (platform::fileExists(FReference)) {
    (void)moveStartupFile(FReference, ReferenceRoot(), target,
                          Has(S::isDisabled) ? DisabledStore() : OtherStartupFolder());
  }
}

std::string TtalvoStartupItemFolder::ReferenceRoot() const {
  const std::string other = OtherStartupFolder();
  // An empty folder must be ruled out first, because every reference starts with an empty prefix.
  // A reference in neither folder gives the class's own folder, and the guard in moveStartupFile
  // then refuses the move.
  if (!other.empty() && platform::istartsWith(FReference, other)) return other;
  return StartupFolder();
}

bool TtalvoStartupItemFolder::NewEntry(std::string_view fullCommandLine, bool disabled) const {
  std::string folder = disabled ? DisabledStore() : StartupFolder();
  if (folder.empty()) return false;
  TtalvoFileSummary parsed;
  parsed.SetFindLocation(false);
  parsed.SetFullCommandLine(fullCommandLine);
  // The shortcut is named after the program without its last extension: "C:\Tools\edit.exe" gives
  // "edit.lnk", then "edit_1.lnk" and "edit_2.lnk" while names are taken.
  std::string name = platform::winFileName(parsed.FileName());
  if (size_t dot = name.find_last_of('.'); dot != std::string::npos) name.erase(dot);
  // A taken name gets a number before the extension, so the file stays a shortcut.
  std::string path = folder + name + ".lnk";
  for (int n = 1; platform::pathExists(path); ++n)
    path = folder + name + "_" + std::to_string(n) + ".lnk";
  // The store may not exist before the first disabled entry, so the folder is made before the
  // shortcut is written.
  platform::createDirectories(folder);
  return TtalvoFileToolShortcutHelpers::CreateShortcut(
      path, parsed.FileName(), folderPart(parsed.FileName()), parsed.FileParams(), "", 0);
}

// The base writes its fields first and the calls below then set those that differ for folder
// entries. Path is the startup file itself and AbsolutePath the program it starts. For "Current
// User", Reference becomes "Startup Folders\Current User" and RegValueName "CurrentUser".
void TtalvoStartupItemFolder::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (!node) return;
  std::string internal = GetInternalName();
  std::string compact;
  for (char c : internal)
    if (c != ' ') compact += c;
  SetXMLChildText(node, "Path", FReference);
  SetXMLChildText(node, "AbsolutePath", WithSystemRootVariable(FileName()));
  SetXMLChildText(node, "Reference", "Startup Folders\\" + internal);
  SetXMLChildText(node, "RegValueName", compact);
}

// ---- Batch files ----------------------------------------------------------------------------

std::string TtalvoStartupItemBAT::GetDescription() const {
  return FormatStartupText("Batch File Entries: %s", GetInternalName());
}

TtalvoStartupItemBAT::BatchRules TtalvoStartupItemBATAutoexec::Rules() const {
  // The first three characters are the drive root: "C:\Windows" gives "C:\". GetSystemFolder() is
  // joined without a separator, so it has to end in a backslash.
  std::string drive = GetWindowsFolder().substr(0, 3);
  return {{"rem "},
          {"lh "},
          {".exe", ".com", ".bat"},
          {drive + "Autoexec.bat", GetSystemFolder() + "Autoexec.nt"}};
}

// Here ";" also starts a comment, and the text before a driver's path is "device=" instead of "lh
// ".
TtalvoStartupItemBAT::BatchRules TtalvoStartupItemBATConfig::Rules() const {
  std::string drive = GetWindowsFolder().substr(0, 3);
  return {{"rem ", ";"},
          {"device=", "country="},
          {".exe", ".sys"},
          {drive + "Config.sys", GetSystemFolder() + "Config.nt"}};
}

TtalvoStartupItemBAT::BatchRules TtalvoStartupItemBATWinstart::Rules() const {
  return {{"rem "}, {"lh "}, {".exe", ".com", ".bat"}, {GetSystemFolder() + "Winstart.bat"}};
}

std::vector<BatchLine> ParseBatchLines(std::string_view text,
                                       const TtalvoStartupItemBAT::BatchRules& rules) {
  std::vector<BatchLine> out;
  for (const std::string& raw : splitLines(text)) {
    std::string line(platform::trimText(raw));
    // Tested before comments are cut, because the marker itself contains "rem " and a disabled
    // line would otherwise vanish from the list.
    bool marked = line.starts_with(kBatchDisableMarker);
    for (const std::string& prefix : rules.commentPrefixes) {
      size_t at = platform::ifind(line, prefix);
      // Cuts from the prefix to the end of the line, wherever it stands: a line that is all
      // comment becomes empty, while "C:\a.exe rem note" keeps its program.
      if (at != std::string::npos && !marked) line.erase(at);
    }
    line = std::string(platform::trimText(line));
    if (line.empty()) continue;
    std::string lower = platform::toLowerAscii(line);
    // These lines set up the environment, screen or keyboard. "SET PATH=C:\DOS" contains ":\" and
    // would otherwise pass for a program.
    if (lower.find("path=") != std::string::npos || lower.find("mode ") != std::string::npos ||
        lower.find("keyb ") != std::string::npos)
      continue;
    bool program = lower.find(":\\") != std::string::npos;
    for (const std::string& ext : rules.programExtensions)
      program = program || lower.find(ext) != std::string::npos;
    if (!program) continue;
    for (const std::string& prefix : rules.prefixesToRemove) line = withoutFirst(line, prefix);
    line = withoutFirst(line, kBatchDisableMarker);
    // Lowered again because the removals shifted the text; positions found in lower are used to
    // cut line, so the two must match.
    lower = platform::toLowerAscii(line);
    if (size_t drive = lower.find(":\\"); drive != std::string::npos) {
      size_t from = drive > 0 ? drive - 1 : 0;
      // The order of the list decides, not the place in the line: the first listed extension that
      // occurs anywhere sets the end.
      for (const std::string& ext : rules.programExtensions) {
        size_t at = lower.find(ext);
        if (at == std::string::npos) continue;
        // The program runs from the drive letter to the end of its extension.
        if (at + ext.size() > from) line = line.substr(from, at + ext.size() - from);
        break;
      }
    }
    out.push_back({line, marked});
  }
  return out;
}

// Returns quietly when the file cannot be read. Errors thrown while an item is made or handed over
// end the scan too, but items already handed over remain with the caller.
void ScanBatchFile(const std::string& batchFile, const TtalvoStartupItemBAT::BatchRules& rules,
                   const TtalvoStartupNewItemEvent& onNewItem, TtalvoStartupItemClass itemClass,
                   bool& findNext) {
  try {
    std::error_code ec;
    auto bytes = platform::readWholeFile(batchFile, ec);
    if (!bytes) return;
    for (const BatchLine& line :
         ParseBatchLines(platform::fromAnsi(*bytes, ansiCodePage()), rules)) {
      if (!findNext) break;
      std::unique_ptr<TtalvoStartupItemBase> item = itemClass->Create();
      // itemClass must create a batch entry, as only that type stores the original line; any other
      // class lists nothing.
      auto* entry = dynamic_cast<TtalvoStartupItemBAT*>(item.get());
      if (!entry) return;
      // Disable, Enable and Delete later search the file for exactly this text, so it must stay a
      // piece of the line as it is written there.
      entry->SetOriginalFileName(line.command);
      entry->FileSummary().SetFullCommandLine(line.command);
      entry->SetReference(batchFile);
      entry->SetRemoteMachineName("");
      if (line.disabled) entry->Statuses().Include(S::isDisabled);
      entry->FinishScan(batchFile + entry->FileSummary().FullCommandLine() + line.command, true);
      onNewItem(std::move(item), findNext);
    }
  } catch (...) {
    // A batch file that cannot be read or understood lists what it gave so far.
  }
}

// Gives nothing on 64-bit Windows or for a remote machine. Files that are missing, or that are
// folders, are passed over, and a stop by the event also ends the remaining files.
void TtalvoStartupItemBAT::ScanBatchFiles(const TtalvoStartupNewItemEvent& onNewItem,
                                          std::string_view remoteMachineName) const {
  if (IsWindows64Bit() || !onNewItem || !remoteMachineName.empty()) return;
  BatchRules rules = Rules();
  bool findNext = true;
  for (const std::string& file : rules.files) {
    if (!findNext) break;
    auto info = platform::fileInfo(file);
    if (!info || (info->attributes & platform::fileattr::Directory) != 0) continue;
    // The reference names the file as it is stored ("AUTOEXEC.BAT").
    ScanBatchFile(folderPart(file) + info->name, rules, onNewItem, ClassType(), findNext);
  }
}

// Marks every line containing the program text, in any case, not just one. The status is set after
// the save, so an error thrown while reading or writing leaves it unchanged.
void TtalvoStartupItemBAT::Disable() {
  if (Has(S::isDisabled)) return;
  if (!Allows(A::aaDisable)) Fail(startuptext::DisableNotAllowed);
  StopQuietly();
  std::string failure = FormatStartupText(startuptext::OperationFailed, ProperFileName());
  std::vector<std::string> lines = loadLines(FReference, failure);
  std::string wanted = platform::toLowerAscii(FOriginalFileName);
  const size_t L = kBatchDisableMarker.size();
  for (std::string& line : lines) {
    size_t at = platform::toLowerAscii(line).find(wanted);
    // An empty text would be found at position 0 of every line and so mark the whole file.
    if (at == std::string::npos || wanted.empty()) continue;
    // A line counts as marked only if the marker stands directly before the program text. The test
    // at >= L comes first because the unsigned at - L would otherwise wrap.
    bool marked = at >= L && std::string_view(line).substr(at - L).starts_with(kBatchDisableMarker);
    if (!marked) line = std::string(kBatchDisableMarker) + line;
  }
  saveLines(FReference, lines, failure);
  FStatuses.Include(S::isDisabled);
}

void TtalvoStartupItemBAT::Enable() {
  if (!Has(S::isDisabled)) return;
  if (!Allows(A::aaEnable)) Fail(startuptext::EnableNotAllowed);
  std::string failure = FormatStartupText(startuptext::OperationFailed, ProperFileName());
  std::vector<std::string> lines = loadLines(FReference, failure);
  std::string wanted = platform::toLowerAscii(FOriginalFileName);
  const size_t L = kBatchDisableMarker.size();
  for (std::string& line : lines) {
    // Trimmed so that an indented marker stands at the start. This applies to every line, so the
    // saved file loses leading and trailing blanks throughout.
    line = std::string(platform::trimText(line));
    size_t at = platform::toLowerAscii(line).find(wanted);
    // Text that begins before position L leaves no room for a marker in front of it, so the line
    // is not a disabled one.
    if (at == std::string::npos || wanted.empty() || at < L) continue;
    // Only the marker goes: a disabled "lh C:\x.com" gets its "lh " back as it was.
    if (platform::istartsWith(line, kBatchDisableMarker))
      line = withoutEvery(line, kBatchDisableMarker);
  }
  saveLines(FReference, lines, failure);
  FStatuses.Exclude(S::isDisabled);
}

// Lines stay in the file as comments. A later scan cuts them at "REM ", finds them empty and no
// longer lists them.
void TtalvoStartupItemBAT::Delete() {
  if (!Allows(A::aaDelete)) Fail(startuptext::DeleteNotAllowed);
  StopQuietly();
  std::string failure = FormatStartupText(startuptext::OperationFailed, ProperFileName());
  std::vector<std::string> lines = loadLines(FReference, failure);
  std::string wanted = platform::toLowerAscii(FOriginalFileName);
  for (std::string& line : lines) {
    if (wanted.empty() || platform::toLowerAscii(line).find(wanted) == std::string::npos) continue;
    line = "REM " + withoutEvery(line, kBatchDisableMarker);
  }
  saveLines(FReference, lines, failure);
}

void TtalvoStartupItemBAT::OpenReference() { OpenInNotepad(FReference); }

bool TtalvoStartupItemBAT::NewEntry(std::string_view reference, std::string_view fullCommandLine,
                                    bool disabled) const {
  std::string file(reference);
  if (!platform::fileExists(file)) return false;
  try {
    // The failure texts are empty because the exception is caught below and becomes false.
    std::vector<std::string> lines = loadLines(file, "");
    std::string line = "lh " + std::string(fullCommandLine);
    // The marker goes before "lh ", since ParseBatchLines recognises a disabled line by its very
    // start.
    if (disabled) line = std::string(kBatchDisableMarker) + line;
    lines.push_back(line);
    saveLines(file, lines, "");
    return true;
  } catch (const EtalvoStartupItem&) {
    return false;
  }
}

void TtalvoStartupItemBAT::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (!node) return;
  std::string file = platform::winFileName(FReference);
  // Uses the Source that is already in the node, or the source name when there is none. The
  // default points into a temporary string, so the result has to be copied within this statement,
  // not kept as a pointer.
  std::string source = node.child("Source").text().as_string(GetSourceName().c_str());
  SetXMLChildText(node, "Source", source + file);
  // Unlike for folder entries, Path is the program here and AbsolutePath the text found in the
  // batch file. For AUTOEXEC.BAT, Reference becomes "Batch Files\AUTOEXEC.BAT".
  SetXMLChildText(node, "Path", WithSystemRootVariable(FileName()));
  SetXMLChildText(node, "AbsolutePath", FOriginalFileName);
  SetXMLChildText(node, "Reference", "Batch Files\\" + file);
  SetXMLChildText(node, "RegValueName", file);
}

}  // namespace nimbrel
