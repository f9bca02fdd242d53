// Process start and wait, command-line splitting and the shell operations of talvoFileTools.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoWindowTools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

// Starts and waits for processes, splits and shortens command lines, moves files and opens shell
// windows, leaving the system work to the platform layer. The functions keep no state between
// calls; results travel through return values and output strings. Command lines are handled in
// steps: GetShortCommandLine lets SplitCommandLine find the program by probing for existing files,
// then GetShortPathNameOf rebuilds that path component by component. Both steps look at the disk,
// so the same text can give another result once files are added or removed.
void StartProcess(std::string_view applicationName, std::string_view commandLine,
                  uint32_t showMode) {
  platform::ProcessOptions options;
  options.showMode = showMode;
  // The handle is closed at once; the process goes on.
  platform::Process::start(applicationName, commandLine, options);
}

int RunProcessAndWait(std::string_view applicationName, std::string_view commandLine,
                      uint32_t showMode, std::string_view outputFile) {
  platform::ProcessOptions options;
  options.showMode = showMode;
  options.outputFile = std::string(outputFile);
  auto process = platform::Process::start(applicationName, commandLine, options);
  // A child whose own exit code converts to -1 looks the same to the caller as a failed start.
  if (!process) return -1;
  return static_cast<int>(process->wait());
}

// Takes ownership: the handle closes when the parameter goes out of scope, so the caller cannot
// use the process afterwards.
int WaitForProcessWithMessages(TProcessHandle process) {
  if (!process) return -1;
  platform::MainLoop& loop = platform::mainLoop();
  // Off the main thread there are no messages to serve, so a plain blocking wait is enough.
  if (!loop.isMainThread()) return static_cast<int>(process->wait());
  while (!process->finished()) {
    // Wake for queued work or look at the process again after a short while.
    if (loop.waitForWork(std::chrono::milliseconds(5))) PumpWindowMessages();
  }
  // The process has already finished here; this wait only fetches its exit code.
  return static_cast<int>(process->wait());
}

void SplitCommandLine(std::string_view line, std::string& program, std::string& parameters) {
  // The outputs are cleared before the line is read, so neither may be the string that line views.
  program.clear();
  parameters.clear();
  if (line.size() > 1 && line.back() == '\\') {
    program = std::string(line);
    return;
  }
  if (line.size() < 2) return;
  const bool quoted = line[0] == '"';
  const char delimiter = quoted ? '"' : ' ';
  const size_t start = quoted ? 1 : 0;
  size_t end = start;  // the delimiter that ends the program found so far
  // Each round extends the candidate to the next delimiter. For "C:\My App\a.exe /q" it tries
  // "C:\My", then "C:\My App\a.exe"; if that file exists, end is 15, the blank after it, and the
  // parameters start at 16 with "/q".
  while (!FileExistsWithSysnative(program)) {
    const size_t next = line.find(delimiter, end + 1);
    if (next == std::string_view::npos) {
      program = std::string(line);
      // With end on the last character, the start computed below lies at or past the end of the
      // line, so parameters stays empty.
      end = line.size() - 1;
      break;
    }
    program = std::string(line.substr(start, next - start));
    end = next;
  }
  // A quoted program is followed by its closing quote and one blank; an unquoted one by the
  // blank that ended it.
  const size_t from = end + (quoted ? 2 : 1);
  if (from < line.size()) parameters = std::string(line.substr(from));
}

namespace {

bool isShortNameChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  if (std::isalnum(u) != 0) return true;
  return std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos;
}

//! True when name already fits 8.3: a base of 1 to 8 and an extension of up to 3 valid
//! characters.
bool isShortName(std::string_view name) {
  // The first dot splits the name, so a second one lands in the extension and is rejected below:
  // "a.b.c" is not a short name, nor are ".txt" (no base) and "a." (no extension).
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (ext.find('.') != std::string_view::npos) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  return std::all_of(base.begin(), base.end(), isShortNameChar) &&
         std::all_of(ext.begin(), ext.end(), isShortNameChar);
}

//! The alias stem of a long name: base (up to six characters) and extension (up to three),
//! upper case, without blanks and dots, other characters invalid in 8.3 names as "_".
std::pair<std::string, std::string> aliasParts(std::string_view name) {
  // The last dot counts here: "archive.tar.gz" gives "ARCHIV" and "GZ". A leading dot starts no
  // extension, so ".gitignore" gives "GITIGN" and an empty one.
  const size_t dot = name.rfind('.');
  std::string_view base = name.substr(0, dot == 0 ? name.size() : dot);
  std::string_view ext = dot == std::string_view::npos || dot == 0 ? "" : name.substr(dot + 1);
  auto clean = [](std::string_view text, size_t limit) {
    std::string out;
    for (char c : text) {
      // The limit applies to characters kept, not read: "My Report 2024.docx" skips the blank and
      // yields "MYREPO" and "DOC".
      if (out.size() == limit) break;
      if (c == ' ' || c == '.') continue;
      out +=
          isShortNameChar(c) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
    }
    return out;
  };
  return {clean(base, 6), clean(ext, 3)};
}

}  // namespace

std::string GetShortPathNameOf(std::string_view path) {
  std::error_code ec;
  auto parsed = platform::parseWinPath(path, ec);
  if (!parsed || !platform::pathExists(path)) return {};
  std::string out = std::string(1, parsed->drive) + ":";
  // Grows with the long names, because it is the folder listed for the next component, while out
  // collects the short ones.
  std::string folder = out + "\\";
  for (const std::string& component : parsed->components) {
    out += "\\";
    if (isShortName(component)) {
      out += component;
    } else {
      const auto [base, ext] = aliasParts(component);
      std::vector<platform::FindData> entries;
      platform::findFiles(platform::joinWinPath(folder, "*"), entries);
      std::vector<std::string> sharing;
      for (const auto& entry : entries) {
        // Names that are already short keep their own name and take no number.
        if (!isShortName(entry.name) && aliasParts(entry.name) == std::make_pair(base, ext)) {
          sharing.push_back(entry.name);
        }
      }
      std::sort(sharing.begin(), sharing.end(), platform::INameLess());
      // The number is the one-based place among the sharing names: with "Program Files" and
      // "Program Files (x86)" in one folder, the first becomes "PROGRA~1" and the second
      // "PROGRA~2". A new name that sorts earlier shifts the numbers, so a result should not be
      // stored.
      size_t n = 1;
      for (const std::string& name : sharing) {
        if (platform::iequals(name, component)) break;
        ++n;
      }
      out += (base.empty() ? "_" : base) + "~" + std::to_string(n);
      if (!ext.empty()) out += "." + ext;
    }
    folder = platform::joinWinPath(folder, component);
  }
  // A bare drive has no components and would otherwise come out as "C:" without its root
  // backslash.
  if (parsed->components.empty()) out += "\\";
  return out;
}

void GetShortCommandLine(std::string& commandLine) {
  std::string program;
  std::string parameters;
  SplitCommandLine(commandLine, program, parameters);
  const std::string shortPath = GetShortPathNameOf(program);
  if (shortPath.empty() || shortPath.size() >= 4096) return;
  // No quotes are needed around the short path, since blanks never survive in its components.
  commandLine = parameters.empty() ? shortPath : shortPath + " " + parameters;
}

bool ShellMoveFile(std::string_view source, std::string_view destination,
                   std::string_view /*progressTitle*/, bool multipleDestinations) {
  constexpr uint32_t flags = platform::movefile::ReplaceExisting | platform::movefile::CopyAllowed;
  if (source.empty() || destination.empty()) return false;

  auto moveInto = [&](const std::string& from, const std::string& folder) {
    // An error from creating the folder matters only if the folder is still missing afterwards.
    if (platform::createDirectories(folder) && !platform::directoryExists(folder)) return false;
    return !platform::moveFile(from, platform::joinWinPath(folder, platform::winFileName(from)),
                               flags);
  };

  if (platform::hasWildcards(platform::winFileName(source))) {
    // A pattern moves the files it matches (files only), into the destination folder.
    std::vector<platform::FindData> entries;
    platform::findFiles(source, entries);
    const std::string folder = platform::winParentPath(source);
    bool all = true;
    for (const auto& entry : entries) {
      if ((entry.attributes & platform::fileattr::Directory) != 0) continue;
      // moveInto stands before "&& all" so that the remaining files are still tried after one has
      // failed.
      all = moveInto(platform::joinWinPath(folder, entry.name), std::string(destination)) && all;
    }
    // A pattern that matches no file also returns true.
    return all;
  }
  if (!platform::pathExists(source)) return false;
  if (!multipleDestinations && platform::directoryExists(destination)) {
    return moveInto(std::string(source), std::string(destination));
  }
  // Here destination is the target's own path, also when multipleDestinations is false but no such
  // folder exists: "C:\a.txt" moved to "C:\new" becomes "C:\new". Only the parent folder is
  // created.
  const std::string parent = platform::winParentPath(destination);
  if (!parent.empty() && !platform::directoryExists(parent)) platform::createDirectories(parent);
  return !platform::moveFile(source, destination, flags);
}

void OpenFolderInExplorer(std::string_view path) {
  std::string parameters;
  if (platform::directoryExists(path)) {
    parameters = std::string(path);
  } else if (platform::fileExists(path)) {
    parameters = "/select, ";
    if (!path.empty() && path[0] == '"') {
      parameters += std::string(path);
    } else {
      parameters += "\"" + std::string(path) + "\"";
    }
  } else {
    // A path that no longer exists still opens the folder it was in.
    parameters = platform::winParentPath(path);
  }
  platform::shellExecute("OPEN", "Explorer.exe", parameters, {}, platform::showmode::Show);
}

void OpenInNotepad(std::string_view fileName) {
  platform::shellExecute("OPEN", "Notepad.exe", fileName, {}, platform::showmode::Show);
}

bool ShowFileProperties(std::string_view path, platform::TargetId /*ownerWindow*/) {
  // Unlike the two openers above, the shell's answer is handed back to the caller.
  return platform::shellExecute("properties", path, {}, {}, platform::showmode::Show);
}

}  // namespace nimbrel
