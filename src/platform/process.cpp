#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/commands/builtin_commands.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/pe/version_note.h"
#include "platform/text.h"
#include "platform/winpath.h"

extern char** environ;

namespace nimbrel::platform {

// ---- Command lines ------------------------------------------------------------------------

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> commandLineToArgv(std::string_view line) {
  std::vector<std::string> argv;
  if (line.empty()) return argv;
  size_t i = 0;
  // The program: no escapes; a leading quote runs to the next quote.
  std::string program;
  if (line[0] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;  // the closing quote
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  argv.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (isBlank(c) && !inQuotes) break;
      if (c == '\\') {
        size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to be read as a delimiter below.
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++i;
        if (!inQuotes) {
          inQuotes = true;
        } else if (i < line.size() && line[i] == '"') {
          arg += '"';  // a doubled quote inside quotes: a literal quote, and quoting ends
          ++i;
          inQuotes = false;
        } else {
          inQuotes = false;
        }
        continue;
      }
      arg += c;
      ++i;
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string joinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i != 0) out += ' ';
    // The program is read without escapes: quote it plainly.
    if (i == 0) {
      out += argv[0].find_first_of(" \t") == std::string::npos && !argv[0].empty()
                 ? argv[0]
                 : "\"" + argv[0] + "\"";
    } else {
      out += quoteArgument(argv[i]);
    }
  }
  return out;
}

CommandLineSplit splitProgram(std::string_view line,
                              const std::function<bool(std::string_view)>& exists) {
  CommandLineSplit split;
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  line.remove_prefix(start);
  if (line.empty()) return split;
  if (line[0] == '"') {
    split.quoted = true;
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos) {
      split.program = std::string(line.substr(1));
      return split;
    }
    split.program = std::string(line.substr(1, close - 1));
    size_t rest = close + 1;
    while (rest < line.size() && isBlank(line[rest])) ++rest;
    split.arguments = std::string(line.substr(rest));
    return split;
  }
  size_t end = line.find_first_of(" \t");
  if (exists) {
    size_t probe = end;
    for (;;) {
      std::string_view candidate = line.substr(0, probe);
      if (exists(candidate)) {
        end = probe;
        break;
      }
      if (probe == std::string_view::npos) {
        // Nothing named a program: the first token stays the program, as CreateProcess reports.
        break;
      }
      probe = line.find_first_of(" \t", probe + 1);
    }
  }
  split.program = std::string(line.substr(0, end));
  if (end != std::string_view::npos) split.arguments = std::string(line.substr(end + 1));
  return split;
}

// ---- Registries ---------------------------------------------------------------------------

namespace {

struct Registries {
  std::mutex mutex;
  std::map<std::string, std::filesystem::path, INameLess> ownByPath;  // normalized Windows path
  std::map<std::string, std::filesystem::path, INameLess> ownByName;  // bare file name
  std::map<std::string, CommandEmulator, INameLess> commands;
};

Registries& registries() {
  static Registries r;
  return r;
}

// Set while the built-in emulators register themselves, so that their registration does not
// ask for the built-ins again.
thread_local bool registeringBuiltins = false;

void ensureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    registeringBuiltins = true;
    commands::registerBuiltinCommands();
    registeringBuiltins = false;
  });
}

bool isBareName(std::string_view name) {
  return name.find_first_of("\\/:") == std::string_view::npos;
}

std::string commandKey(std::string_view name) {
  std::string key(name);
  if (iendsWith(key, ".exe") || iendsWith(key, ".com")) key.resize(key.size() - 4);
  return key;
}

}  // namespace

void registerOwnProgram(std::string_view windowsImagePath,
                        const std::filesystem::path& executable) {
  Registries& r = registries();
  std::lock_guard lock(r.mutex);
  if (isBareName(windowsImagePath)) {
    r.ownByName[std::string(windowsImagePath)] = executable;
  } else if (auto normal = normalizeWinPath(windowsImagePath)) {
    r.ownByPath[*normal] = executable;
  }
}

void unregisterOwnProgram(std::string_view windowsImagePath) {
  Registries& r = registries();
  std::lock_guard lock(r.mutex);
  if (isBareName(windowsImagePath)) {
    r.ownByName.erase(std::string(windowsImagePath));
  } else if (auto normal = normalizeWinPath(windowsImagePath)) {
    r.ownByPath.erase(*normal);
  }
}

std::optional<std::filesystem::path> ownProgramFor(std::string_view windowsImagePath) {
  Registries& r = registries();
  std::lock_guard lock(r.mutex);
  if (!isBareName(windowsImagePath)) {
    if (auto normal = normalizeWinPath(windowsImagePath)) {
      auto it = r.ownByPath.find(*normal);
      if (it != r.ownByPath.end()) return it->second;
    }
  }
  auto it = r.ownByName.find(winFileName(windowsImagePath));
  if (it != r.ownByName.end()) return it->second;
  return std::nullopt;
}

void registerCommand(std::string_view name, CommandEmulator emulator) {
  // The built-ins come first, so that an emulator registered by the program or a test replaces
  // a built-in of the same name instead of being replaced by it later.
  if (!registeringBuiltins) ensureBuiltins();
  Registries& r = registries();
  std::lock_guard lock(r.mutex);
  r.commands[commandKey(name)] = std::move(emulator);
}

void unregisterCommand(std::string_view name) {
  if (!registeringBuiltins) ensureBuiltins();
  Registries& r = registries();
  std::lock_guard lock(r.mutex);
  r.commands.erase(commandKey(name));
}

bool isCommandRegistered(std::string_view name) {
  ensureBuiltins();
  Registries& r = registries();
  std::lock_guard lock(r.mutex);
  return r.commands.count(commandKey(name)) != 0;
}

namespace {

enum class Kind { None, Own, Emulated, ForeignFile };

struct Resolved {
  Kind kind = Kind::None;
  std::filesystem::path executable;
  std::string name;
  CommandEmulator emulator;
};

//! The Windows folder or one of its system folders: where Windows keeps its commands.
bool isCommandFolder(std::string_view folder) {
  if (isSystemFolder(folder)) return true;
  auto normal = normalizeWinPath(folder);
  auto root = normalizeWinPath(Machine::current()->state().systemRoot);
  return normal && root && iequals(*normal, *root);
}

Resolved lookup(std::string_view program) {
  ensureBuiltins();
  Resolved found;
  if (program.empty()) return found;
  const std::string base = winFileName(program);
  if (base.empty()) return found;
  std::vector<std::string> candidates{std::string(program)};
  if (base.find('.') == std::string::npos) candidates.push_back(std::string(program) + ".exe");

  for (const std::string& candidate : candidates) {
    if (auto exe = ownProgramFor(candidate)) {
      found.kind = Kind::Own;
      found.executable = *exe;
      return found;
    }
  }
  const bool executableName =
      base.find('.') == std::string::npos || iendsWith(base, ".exe") || iendsWith(base, ".com");
  if (executableName && (isBareName(program) || isCommandFolder(winParentPath(program)))) {
    Registries& r = registries();
    std::lock_guard lock(r.mutex);
    auto it = r.commands.find(commandKey(base));
    if (it != r.commands.end()) {
      found.kind = Kind::Emulated;
      found.name = it->first;
      found.emulator = it->second;
      return found;
    }
  }
  if (!isBareName(program)) {
    for (const std::string& candidate : candidates) {
      if (fileExists(candidate)) {
        // A file of the machine that is one of the project's executables (it carries the
        // version note) runs for real where it lies, as the installed program does on Windows.
        if (auto file = toLinuxPath(candidate); file && pe::readFileVersionNote(*file)) {
          std::error_code ec;
          std::filesystem::permissions(*file, std::filesystem::perms::owner_exec,
                                       std::filesystem::perm_options::add, ec);
          found.kind = Kind::Own;
          found.executable = *file;
          return found;
        }
        found.kind = Kind::ForeignFile;
        return found;
      }
    }
  }
  return found;
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

std::string timestampNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

//! Opens (creates anew) the file that receives a child's output; -1 when it cannot.
int openOutputFile(std::string_view winPath, std::filesystem::path* linuxPath) {
  std::error_code ec;
  auto path = toLinuxPath(winPath, ec);
  if (!path) return -1;
  std::filesystem::create_directories(path->parent_path(), ec);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0 && linuxPath) *linuxPath = *path;
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readLinuxFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::atomic<uint32_t> gNextEmulatedPid{40000};

//! Real children whose Process was dropped while they ran: reaped on later starts.
std::mutex gOrphansMutex;
std::vector<int> gOrphans;

void reapOrphans() {
  std::lock_guard lock(gOrphansMutex);
  for (auto it = gOrphans.begin(); it != gOrphans.end();) {
    int status = 0;
    const pid_t r = ::waitpid(*it, &status, WNOHANG);
    if (r == 0) {
      ++it;
    } else {
      it = gOrphans.erase(it);
    }
  }
}

uint32_t exitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 1;
}

}  // namespace

bool programExists(std::string_view program) { return lookup(program).kind != Kind::None; }

// ---- Command log --------------------------------------------------------------------------

namespace {
constexpr std::string_view kCommandLogName = "commands.log";
}  // namespace

std::filesystem::path commandLogPath() {
  return Machine::current()->runFolder() / std::string(kCommandLogName);
}

void appendRunLog(std::string_view fileName, const std::vector<std::string>& fields) {
  std::string line = timestampNow();
  for (const std::string& field : fields) line += "\t" + oneLine(field);
  line += '\n';
  const std::filesystem::path path = Machine::current()->runFolder() / std::string(fileName);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // One write with O_APPEND: lines of several processes of the machine never interleave.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

void appendCommandLog(std::string_view commandLine, std::string_view note) {
  std::vector<std::string> fields{std::string(commandLine)};
  if (!note.empty()) fields.push_back("# " + std::string(note));
  appendRunLog(kCommandLogName, fields);
}

std::vector<CommandLogEntry> readCommandLog() {
  std::vector<CommandLogEntry> entries;
  std::ifstream in(commandLogPath(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    CommandLogEntry entry;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      entry.commandLine = line;
      entries.push_back(std::move(entry));
      continue;
    }
    entry.time = line.substr(0, tab);
    std::string rest = line.substr(tab + 1);
    const size_t note = rest.find("\t# ");
    if (note != std::string::npos) {
      entry.note = rest.substr(note + 3);
      rest.resize(note);
    }
    entry.commandLine = std::move(rest);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- Process ------------------------------------------------------------------------------

std::unique_ptr<Process> Process::start(std::string_view applicationName,
                                        std::string_view commandLine, const ProcessOptions& options,
                                        uint32_t* lastError) {
  reapOrphans();
  auto fail = [&](uint32_t error) -> std::unique_ptr<Process> {
    if (lastError) *lastError = error;
    return nullptr;
  };
  const std::string logged =
      commandLine.empty() ? "\"" + std::string(applicationName) + "\"" : std::string(commandLine);

  std::string program;
  std::string arguments;
  if (!applicationName.empty()) {
    program = std::string(applicationName);
    arguments = splitProgram(commandLine).arguments;
  } else {
    CommandLineSplit split =
        splitProgram(commandLine, [](std::string_view p) { return lookup(p).kind != Kind::None; });
    program = std::move(split.program);
    arguments = std::move(split.arguments);
  }
  Resolved resolved = lookup(program);

  std::optional<std::filesystem::path> workingFolder;
  if (!options.workingFolder.empty()) {
    std::error_code ec;
    workingFolder = toLinuxPath(options.workingFolder, ec);
    if (!workingFolder || !std::filesystem::is_directory(*workingFolder, ec)) {
      appendCommandLog(logged, "not started: the working folder does not exist");
      return fail(starterror::BadDirectory);
    }
  }

  switch (resolved.kind) {
    case Kind::None:
      appendCommandLog(logged, "not started: unknown command");
      return fail(starterror::FileNotFound);
    case Kind::ForeignFile:
      appendCommandLog(logged, "not started: not a program this system can run");
      return fail(starterror::BadFormat);
    case Kind::Emulated: {
      appendCommandLog(logged);
      CommandInvocation call;
      call.commandLine = logged;
      call.program = program;
      call.name = resolved.name;
      call.arguments = arguments;
      call.argv = commandLineToArgv(logged);
      call.workingFolder = options.workingFolder;
      call.showMode = options.showMode;
      std::unique_ptr<Process> process(new Process());
      process->emulated_ = true;
      process->pid_ = gNextEmulatedPid++;
      std::string output;
      uint32_t code = 1;
      try {
        code = resolved.emulator(call, output);
      } catch (const std::exception& e) {
        output += e.what();
        output += "\r\n";
        code = 1;
      }
      process->exitCode_ = code;
      if (!options.outputFile.empty()) {
        const int fd = openOutputFile(options.outputFile, nullptr);
        if (fd >= 0) {
          writeAll(fd, output);
          ::close(fd);
        }
      }
      if (options.captureOutput) process->output_ = std::move(output);
      if (lastError) *lastError = 0;
      return process;
    }
    case Kind::Own:
      break;
  }

  // An own program: a real child.
  std::vector<std::string> args = commandLineToArgv(commandLine.empty() ? logged : commandLine);
  if (args.empty()) args.emplace_back();
  args[0] = resolved.executable.string();

  std::unique_ptr<Process> process(new Process());
  int outFd = -1;
  if (!options.outputFile.empty()) {
    std::filesystem::path outputPath;
    outFd = openOutputFile(options.outputFile, &outputPath);
    if (outFd >= 0 && options.captureOutput) process->captureFile_ = outputPath;
  }
  if (outFd < 0 && options.captureOutput) {
    std::error_code ec;
    const std::filesystem::path run = Machine::current()->runFolder();
    std::filesystem::create_directories(run, ec);
    std::string pattern = (run / "capture-XXXXXX").string();
    outFd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (outFd >= 0) {
      process->captureFile_ = pattern;
      process->tempCapture_ = true;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  }
  if (workingFolder) posix_spawn_file_actions_addchdir_np(&actions, workingFolder->c_str());

  std::vector<std::string> env;
  const std::string machineVar = "NIMBREL_MACHINE=" + Machine::current()->root().string();
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).substr(0, 16) == "NIMBREL_MACHINE=") continue;
    env.emplace_back(*e);
  }
  env.push_back(machineVar);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argvp;
  for (std::string& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t child = -1;
  const int rc =
      ::posix_spawn(&child, args[0].c_str(), &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (outFd >= 0) ::close(outFd);
  if (rc != 0) {
    appendCommandLog(logged, std::string("not started: ") + std::strerror(rc));
    return fail(rc == ENOENT ? starterror::FileNotFound : starterror::SpawnFailed);
  }
  appendCommandLog(logged);
  process->childPid_ = child;
  process->pid_ = static_cast<uint32_t>(child);
  if (lastError) *lastError = 0;
  return process;
}

Process::~Process() {
  if (childPid_ > 0 && !exitCode_) {
    if (!reap(false)) {
      std::lock_guard lock(gOrphansMutex);
      gOrphans.push_back(childPid_);
    }
  }
  if (tempCapture_) {
    std::error_code ec;
    std::filesystem::remove(captureFile_, ec);
  }
}

bool Process::reap(bool block) {
  if (exitCode_) return true;
  if (childPid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(childPid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    exitCode_ = terminatedWith_.value_or(1);  // reaped elsewhere: the code is lost
  } else {
    exitCode_ = terminatedWith_ ? *terminatedWith_ : exitCodeOf(status);
  }
  finishCapture();
  return true;
}

void Process::finishCapture() {
  if (captureFile_.empty()) return;
  output_ = readLinuxFile(captureFile_);
}

bool Process::finished() { return reap(false); }

uint32_t Process::wait() {
  reap(true);
  return exitCode_.value_or(1);
}

std::optional<uint32_t> Process::waitFor(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  while (!reap(false)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return exitCode_;
}

std::optional<uint32_t> Process::exitCode() {
  reap(false);
  return exitCode_;
}

bool Process::terminate(uint32_t code) {
  if (reap(false)) return false;
  terminatedWith_ = code;
  ::kill(childPid_, SIGKILL);
  reap(true);
  return true;
}

std::string Process::output() {
  reap(false);
  return output_;
}

CommandResult runCommand(std::string_view commandLine, std::string_view workingFolder) {
  ProcessOptions options;
  options.showMode = showmode::Hide;
  options.workingFolder = std::string(workingFolder);
  options.captureOutput = true;
  CommandResult result;
  auto process = Process::start({}, commandLine, options);
  if (!process) return result;
  result.exitCode = static_cast<int>(process->wait());
  result.output = process->output();
  return result;
}

// ---- ShellExecute -------------------------------------------------------------------------

namespace {

bool isUrl(std::string_view file) {
  for (const char* scheme : {"http://", "https://", "ftp://", "mailto:", "file://"}) {
    if (istartsWith(file, scheme)) return true;
  }
  return false;
}

bool isProgramName(std::string_view file) {
  const std::string base = winFileName(file);
  return base.find('.') == std::string::npos || iendsWith(base, ".exe") ||
         iendsWith(base, ".com") || iendsWith(base, ".bat") || iendsWith(base, ".cmd");
}

std::string shellRequest(std::string_view verb, std::string_view file, std::string_view params) {
  std::string line = "shell:" + std::string(verb) + " \"" + std::string(file) + "\"";
  if (!params.empty()) line += " " + std::string(params);
  return line;
}

}  // namespace

bool shellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                  std::string_view directory, uint32_t showMode, uint32_t* lastError) {
  auto fail = [&](uint32_t error) {
    if (lastError) *lastError = error;
    return false;
  };
  auto succeed = [&] {
    if (lastError) *lastError = 0;
    return true;
  };
  const std::string v = toLowerAscii(verb);
  ProcessOptions options;
  options.showMode = showMode;
  options.workingFolder = std::string(directory);

  if (v == "properties") {
    appendCommandLog(shellRequest(v, file, parameters));
    return pathExists(file) ? succeed() : fail(starterror::FileNotFound);
  }
  if (!v.empty() && v != "open" && v != "explore") {
    appendCommandLog(shellRequest(v, file, parameters), "refused: no such verb");
    return fail(1155);  // ERROR_NO_ASSOCIATION
  }
  if (isUrl(file)) {
    appendCommandLog(shellRequest(v.empty() ? "open" : v, file, parameters));
    return succeed();
  }
  if (!isBareName(file) && directoryExists(file)) {
    uint32_t error = 0;
    auto process = Process::start({}, "explorer.exe " + quoteArgument(file), options, &error);
    return process ? succeed() : fail(error);
  }
  if (isProgramName(file)) {
    std::string line = "\"" + std::string(file) + "\"";
    if (!parameters.empty()) line += " " + std::string(parameters);
    uint32_t error = 0;
    auto process = Process::start(file, line, options, &error);
    return process ? succeed() : fail(error);
  }
  // A document: the program associated with it opens it.
  if (!fileExists(file)) {
    appendCommandLog(shellRequest(v.empty() ? "open" : v, file, parameters),
                     "not started: no such file");
    return fail(starterror::FileNotFound);
  }
  appendCommandLog(shellRequest(v.empty() ? "open" : v, file, parameters));
  return succeed();
}

// ---- Processes of the machine -------------------------------------------------------------

std::vector<ProcessEntry> machineProcesses() { return Machine::current()->state().processes; }

std::optional<ProcessEntry> findMachineProcess(uint32_t pid) {
  for (const ProcessEntry& p : machineProcesses()) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

std::error_code terminateMachineProcess(uint32_t pid) {
  bool found = false;
  std::error_code saved = Machine::current()->update([&](MachineState& state) {
    for (auto it = state.processes.begin(); it != state.processes.end(); ++it) {
      if (it->pid == pid) {
        state.processes.erase(it);
        found = true;
        return;
      }
    }
  });
  if (!found) return std::make_error_code(std::errc::no_such_process);
  return saved;
}

// ---- Process handles and working sets -----------------------------------------------------

namespace {

struct OpenProcessHandle {
  uint32_t pid = 0;
  uint32_t access = 0;
};

struct ProcessHandles {
  std::mutex mutex;
  std::map<HANDLE, OpenProcessHandle> open;
  HANDLE next = 0x100;  // kernel handles are multiples of four, as on Windows
};

ProcessHandles& processHandles() {
  static ProcessHandles instance;
  return instance;
}

//! The rights of a program without the debug privilege (see process.h).
bool mayOpen(const MachineState& state, const ProcessEntry& process) {
  if (state.runningAsSystem) return process.pid != 0 && process.pid != 4;
  return iequals(process.userName, state.userName);
}

std::optional<OpenProcessHandle> handleEntry(HANDLE handle) {
  ProcessHandles& h = processHandles();
  std::lock_guard lock(h.mutex);
  auto it = h.open.find(handle);
  if (it == h.open.end()) return std::nullopt;
  return it->second;
}

}  // namespace

HANDLE openProcess(uint32_t desiredAccess, bool /*inheritHandle*/, uint32_t pid) {
  const MachineState state = Machine::current()->state();
  auto it = std::find_if(state.processes.begin(), state.processes.end(),
                         [&](const ProcessEntry& p) { return p.pid == pid; });
  if (it == state.processes.end()) {
    setLastError(win32::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!mayOpen(state, *it)) {
    setLastError(win32::ERROR_ACCESS_DENIED);
    return 0;
  }
  ProcessHandles& h = processHandles();
  std::lock_guard lock(h.mutex);
  const HANDLE handle = h.next;
  h.next += 4;
  h.open[handle] = {pid, desiredAccess};
  return handle;
}

bool closeHandle(HANDLE handle) {
  ProcessHandles& h = processHandles();
  std::lock_guard lock(h.mutex);
  if (h.open.erase(handle) == 0) {
    setLastError(win32::ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

MemoryStatus releaseIntoAvailable(MemoryStatus memory, uint64_t workingSet) {
  if (memory.availPhys < memory.totalPhys) {
    memory.availPhys += std::min(workingSet, memory.totalPhys - memory.availPhys);
  }
  if (memory.totalPhys > 0) {
    const uint64_t used =
        memory.availPhys < memory.totalPhys ? memory.totalPhys - memory.availPhys : 0;
    const double inUse = static_cast<double>(used);
    memory.memoryLoad =
        static_cast<uint32_t>(std::lround(100.0 * inUse / static_cast<double>(memory.totalPhys)));
  }
  return memory;
}

bool emptyWorkingSet(HANDLE process) {
  const std::optional<OpenProcessHandle> entry = handleEntry(process);
  if (!entry) {
    setLastError(win32::ERROR_INVALID_HANDLE);
    return false;
  }
  constexpr uint32_t kQuery =
      processaccess::QueryInformation | processaccess::QueryLimitedInformation;
  if ((entry->access & processaccess::SetQuota) == 0 || (entry->access & kQuery) == 0) {
    setLastError(win32::ERROR_ACCESS_DENIED);
    return false;
  }
  std::optional<ProcessEntry> listed = findMachineProcess(entry->pid);
  if (!listed) {
    setLastError(win32::ERROR_INVALID_PARAMETER);  // the process has ended
    return false;
  }
  if (listed->workingSet == 0) return true;
  bool released = false;
  const std::error_code saved = Machine::current()->update([&](MachineState& state) {
    for (ProcessEntry& p : state.processes) {
      if (p.pid != entry->pid) continue;
      state.memory = releaseIntoAvailable(state.memory, p.workingSet);
      p.workingSet = 0;
      released = true;
      return;
    }
  });
  if (!released) {
    setLastError(win32::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (saved) {
    setLastError(toWin32Error(saved));
    return false;
  }
  return true;
}

}  // namespace nimbrel::platform
