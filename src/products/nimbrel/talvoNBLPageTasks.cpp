// First-run tasks and page libraries (see talvoNBLPageTasks.h).
#include "products/nimbrel/talvoNBLPageTasks.h"

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCommonRes.h"
#include "helpers/talvologgingtools.h"
#include "platform/atomic_file.h"
#include "platform/commands/schtasks_command.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/pe/module_resources.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/shell/shell_link.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "resources/nimbrel_pages.h"

namespace nimbrel {

namespace {

//! Windows XP or XP x64 (5.1, or 5.2 as a workstation).
bool isWindowsXP() {
  const platform::OsVersionRecord os = platform::Machine::current()->state().os;
  if (os.platformId != 2 || os.major != 5) return false;
  // Version 5.2 is shared with Windows Server 2003; the product type tells XP x64 from it.
  return os.minor == 1 || (os.minor == 2 && os.productType == 1);
}

// The program's own resource wins over the one built into the core. When neither has the name, the
// nullopt makes ExtractLibrary throw.
std::optional<std::string> builtInResource(std::string_view name) {
  if (auto bytes = platform::findProgramResource("RCDATA", name)) return std::string(*bytes);
  if (auto bytes = resources::nimbrel_pages().find("RCDATA", name)) return std::string(*bytes);
  return std::nullopt;
}

// File names are appended directly to the result. An empty folder stays empty, so it does not turn
// into the root "\".
std::string withTrailingBackslash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

}  // namespace

void RunHiddenCommand(const std::string& command) {
  platform::shellExecute("", "cmd.exe", "/C " + command, "", platform::showmode::Hide);
}

// For "C:\Data\NBL\" the task runs "C:\Data\NBL\nbllnch.lnk /toaster" every two hours, counted
// from 08:00. The argument has to stand here because CreateScheduledTasks makes that shortcut
// without one.
std::string NBLScheduledTaskCommand(std::string_view dataFolder) {
  return "schtasks /create /tn \"" + std::string(kNBLTaskOne) + "\" /tr \"" +
         std::string(dataFolder) +
         "nbllnch.lnk /toaster\" /sc hourly /mo 2 /st 08:00:00 /rl HIGHEST";
}

// One job covers one hour on all seven days, so a day's schedule takes several of them. No
// /toaster appears here because nblststr.lnk carries it.
std::string NBLAtTaskCommand(int hour, std::string_view dataFolder) {
  return "at " + std::to_string(hour) + ":00:00 /INTERACTIVE /every:M,T,W,TH,F,SA,SU \"" +
         std::string(dataFolder) + "nblststr.lnk\"";
}

// The two dots are refused anywhere, so "a..b.htm" fails as well as "..". The colon rules out
// drive prefixes and stream names such as "a.htm:x".
bool IsSafeHomeFileName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    // Without the cast, bytes of non-ASCII letters could be negative and would count as control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

TNBLPageTasks::TNBLPageTasks(TNBLPageTaskOptions options) : fOptions(std::move(options)) {
  fDataFolder = withTrailingBackslash(fOptions.DataFolder.empty() ? CommonDataFolder() + "NBL\\"
                                                                  : fOptions.DataFolder);
  fProgramFile = fOptions.ProgramFile.empty() ? RunningProgramFileName() : fOptions.ProgramFile;
  // Empty callbacks are filled in here, so the other methods call FindResource and Sleep without
  // testing them.
  if (!fOptions.FindResource) fOptions.FindResource = builtInResource;
  if (!fOptions.Sleep) {
    fOptions.Sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  }
  // The machine's schtasks makes the tasks (a test's own emulator is left in place).
  if (!platform::isCommandRegistered("schtasks")) platform::commands::registerSchtasksCommand();
}

// A folder given here replaces fDataFolder for later calls too, including the shortcuts and the
// task commands; an empty one keeps the current folder. If the toaster library cannot be written,
// the exception also skips the embedded pages.
void TNBLPageTasks::WritePageLibraries(const std::string& dataFolder) {
  if (!dataFolder.empty()) fDataFolder = withTrailingBackslash(dataFolder);
  ExtractToasterPages();
  ExtractEmbeddedPages();
}

void TNBLPageTasks::ClearHomeFolder(const std::string& dataFolder) {
  if (!dataFolder.empty()) fDataFolder = withTrailingBackslash(dataFolder);
  ClearHomeFolder();
}

// ---- First run ---------------------------------------------------------------------------

void TNBLPageTasks::MakeShortcut(std::string_view fileName, std::string_view arguments) {
  std::error_code ec;
  auto target = platform::parseWinPath(fProgramFile, ec);
  auto linkPath = platform::toLinuxPath(fDataFolder + std::string(fileName));
  // A shortcut that cannot be made is logged, not thrown, so the remaining first-run steps still
  // take place.
  if (!target || !linkPath) {
    LogLine("The shortcut " + std::string(fileName) + " to " + fProgramFile + " cannot be made");
    return;
  }
  // As the shell makes a link to a path: the items of the path, with what the files tell.
  std::vector<platform::shell::PathComponent> components;
  // prefix grows by one component per round, so each level is looked up by its full path: for
  // C:\Apps\nbl.exe first C:\Apps, then C:\Apps\nbl.exe.
  platform::WinPath prefix{target->drive, {}};
  for (size_t i = 0; i < target->components.size(); ++i) {
    prefix.components.push_back(target->components[i]);
    platform::shell::PathComponent part;
    part.name = target->components[i];
    // An assumption for levels that cannot be looked up: everything but the last component is a
    // folder. Where file information exists, its attributes decide instead.
    part.directory = i + 1 < target->components.size();
    if (auto info = platform::fileInfo(prefix.str())) {
      part.name = info->name;
      part.attributes = info->attributes;
      // The link's size field has 32 bits; a larger file keeps only the low 32 bits of its size.
      part.size = static_cast<uint32_t>(info->size);
      part.writeTime = info->lastWriteTime;
      part.creationTime = info->creationTime;
      part.accessTime = info->lastAccessTime;
      part.directory = (info->attributes & platform::fileattr::Directory) != 0;
    }
    components.push_back(std::move(part));
  }
  platform::shell::VolumeId volume;
  // For an unknown drive the link is still made, with the default volume values.
  if (auto drive = platform::Machine::current()->drive(target->drive)) {
    volume.driveType = static_cast<uint32_t>(drive->type);
    volume.serial = drive->serial;
    volume.label = drive->label;
  }
  auto link = platform::shell::makeFileLink(target->drive, components, volume);
  if (!arguments.empty()) link.arguments = std::string(arguments);
  if (auto err = platform::shell::writeShellLinkFile(*linkPath, link)) {
    LogLine("The shortcut " + std::string(fileName) + " cannot be written: " + err.message());
  }
}

// Each job's shortcut is made before the command that names it: nblststr.lnk before the "at" jobs,
// nbllnch.lnk before the schtasks call.
void TNBLPageTasks::CreateScheduledTasks() {
  if (isWindowsXP()) {
    MakeShortcut("nblststr.lnk", "/toaster");
    CreateAtTasks();
    MakeShortcut("nbllnch.lnk", "");
  } else {
    MakeShortcut("nbllnch.lnk", "");
    RunHiddenCommand(NBLScheduledTaskCommand(fDataFolder));
  }
}

void TNBLPageTasks::CreateAtTasks() {
  for (int hour = 8; hour <= 22; hour += 2) {
    RunHiddenCommand(NBLAtTaskCommand(hour, fDataFolder));
    // RunHiddenCommand does not wait, so this pause is all that spaces the commands. The eight
    // rounds hold the caller for about 800 ms with the default Sleep.
    fOptions.Sleep(std::chrono::milliseconds(100));
  }
}

void TNBLPageTasks::DeleteTaskTwo() {
  // The /f switch suppresses the confirmation question, which nobody could answer in a hidden
  // window.
  RunHiddenCommand("schtasks /f /delete /tn \"" + std::string(kNBLTaskTwo) + "\"");
}

// ---- Page libraries ----------------------------------------------------------------------

void TNBLPageTasks::ExtractLibrary(std::string_view resourceName, std::string_view fileName) {
  // The old file goes before the resource is looked up, so when the resource is missing no
  // outdated library stays behind, provided the deletion worked.
  std::string path = fDataFolder + std::string(fileName);
  if (platform::pathExists(path)) {
    // A file that cannot be deleted is left for the write below to fail on.
    (void)platform::deleteFile(path);
  }
  auto bytes = fOptions.FindResource(resourceName);
  if (!bytes) throw std::runtime_error("Resource " + std::string(resourceName) + " not found");
  std::error_code ec;
  auto file = platform::toLinuxPath(path, ec);
  // ec first holds the result of the path conversion and is overwritten only when that gave a
  // path, so the message below names the step that failed.
  if (file) ec = platform::writeFileAtomically(*file, *bytes);
  if (!file || ec) {
    throw std::runtime_error("Cannot create file \"" + path + "\". " +
                             (ec ? ec.message() : std::string("The path is invalid")));
  }
}

void TNBLPageTasks::ExtractToasterPages() { ExtractLibrary("TOASTERHTM", "nbltstr.dll"); }

void TNBLPageTasks::ExtractEmbeddedPages() {
  // The library has to be on disk first, because UnpackHomePages reads the pages back from that
  // file. If writing it throws, "home" is left as it was.
  ExtractLibrary("EMBEDDEDHTM", "nblebhtml.dll");
  UnpackHomePages();
}

// The old pages are removed before anything else is checked, so a failure further down leaves
// "home" missing, empty or partly filled. Such failures are not reported to the caller.
void TNBLPageTasks::UnpackHomePages() {
  ClearHomeFolder();
  const std::string home = HomeFolder();
  if (platform::createDirectories(home)) return;
  auto libraryPath = platform::toLinuxPath(fDataFolder + "nblebhtml.dll");
  if (!libraryPath) return;
  auto module = platform::pe::openResourceModule(*libraryPath);
  if (!module) return;
  for (const auto& [type, name] : module->list()) {
    // list() gives a numeric type as plain digits, while find() below takes it in the "#23" form.
    if (type != "23") continue;
    try {
      // The name comes from the library file and is joined to the folder path below, so it has to
      // be checked before that.
      if (!IsSafeHomeFileName(name)) {
        LogLine("The page resource \"" + name + "\" is not a file name; it is not unpacked");
        continue;
      }
      auto bytes = module->find("#23", name);
      if (!bytes) continue;
      auto target = platform::toLinuxPath(platform::joinWinPath(home, name));
      if (!target) continue;
      (void)platform::writeFileAtomically(*target, *bytes);
    } catch (...) {
      // One resource that cannot be written does not keep the others back.
    }
  }
}

void TNBLPageTasks::ClearHomeFolder() {
  const std::string home = HomeFolder();
  // Drops the trailing backslash to name the folder itself: "C:\Data\NBL\home\" becomes
  // "C:\Data\NBL\home". HomeFolder always ends with one, so the length cannot underflow.
  const std::string folder = home.substr(0, home.size() - 1);
  auto info = platform::fileInfo(folder);
  // Nothing happens when "home" does not exist or is a plain file.
  if (!info || (info->attributes & platform::fileattr::Directory) == 0) return;
  // This has to come before the search: listing through a link would give the files of its target,
  // and the loop would delete those.
  if ((info->attributes & platform::fileattr::ReparsePoint) != 0) {
    (void)platform::removeDirectory(folder);
    return;
  }
  // The names are collected completely before the first deletion, so deleting does not disturb the
  // search.
  std::vector<platform::FindData> entries;
  (void)platform::findFiles(home + "*.*", entries);
  for (const auto& entry : entries) {
    // Folders fail to delete as files and stay, as does then the folder itself.
    (void)platform::deleteFile(home + entry.name);
  }
  (void)platform::removeDirectory(folder);
}

std::unique_ptr<INBLPageTasks> MakeNBLPageTasks(TNBLPageTaskOptions options) {
  return std::make_unique<TNBLPageTasks>(std::move(options));
}

}  // namespace nimbrel
