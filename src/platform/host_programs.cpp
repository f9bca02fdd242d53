/*
 * Starts host programs and hands their output to callbacks, one line at a time. runHostProgram
 * resolves the name through findHostProgram, spawns the program in its own process group, then
 * polls one pipe until every writer has closed it. A callback that returns false leads to endChild
 * when the program is stoppable, and otherwise only silences the callbacks while reading goes on.
 * The child is reaped last, because its process id is also the group number that the signals are
 * sent to.
 */
#include "platform/host_programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace nimbrel::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A directory can pass the X_OK test too, so the file type is checked as well; stat follows links,
// so a link to a regular file counts.
bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment of the child: the program's own, with the "C" locale.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_") || entry.starts_with("LANG=") || entry.starts_with("LANGUAGE="))
      continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The result borrows the strings' buffers, so texts must outlive it and stay unchanged; the
// closing nullptr marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child; its exit status, -1 when a signal ended it.
int reapChild(pid_t child) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Ends a child that was asked to stop, with the programs it started (its process group): SIGTERM,
// then SIGKILL when its output is still open after a second. The output is drained meanwhile so
// that it cannot block on a full pipe.
void endChild(pid_t child, int readFd) {
  ::kill(-child, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  char buffer[4096];
  // Each poll waits at most 50 ms, so the deadline is checked even when the output is silent; a
  // read of 0 means every writer is gone and ends the wait early.
  while (Clock::now() < deadline) {
    pollfd p{readFd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::read(readFd, buffer, sizeof buffer) == 0) return;
  }
  ::kill(-child, SIGKILL);
}

}  // namespace

std::optional<fs::path> findHostProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const fs::path path(name);
    return isExecutableFile(path) ? std::optional<fs::path>(path) : std::nullopt;
  }
  std::string folders;
  if (const char* path = std::getenv("PATH")) folders = path;
  folders += ":/usr/sbin:/sbin";
  size_t start = 0;
  // With folders "/a:/b", start goes 0, 3, 6, and 6 ends the loop; empty parts, such as the one an
  // unset PATH leaves in front, are skipped.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

HostProgramResult runHostProgram(const std::vector<std::string>& argv,
                                 const HostProgramEvents& events) {
  HostProgramResult result;
  if (argv.empty()) {
    result.startError = "no program given";
    return result;
  }
  const auto program = findHostProgram(argv[0]);
  if (!program) {
    result.startError = argv[0] + ": no such program";
    return result;
  }
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of other programs; the child gets only the copies made
  // by dup2. The write end must also be closed here after the spawn, or read would never report
  // the end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.startError = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  args[0] = program->string();
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  // A process group of its own, so that a stop ends whatever the program started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = -1;
  const int rc =
      ::posix_spawn(&child, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    result.startError = std::strerror(rc);
    return result;
  }
  result.started = true;

  const int readFd = pipeFds[0];
  bool passing = true;  // lines still go to the events
  bool killed = false;
  std::string pending;
  auto askStop = [&] {
    result.stopRequested = true;
    passing = false;
    if (events.stoppable) {
      endChild(child, readFd);
      killed = true;
    }
  };
  auto passLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (passing && events.onLine && !events.onLine(line)) askStop();
  };
  char buffer[4096];
  auto lastOutput = Clock::now();
  // A callback that raises ends the child first: it is never left running or unreaped.
  struct ChildGuard {
    pid_t child;
    int fd;
    bool armed = true;
    // The kill comes before the wait, which would otherwise last as long as the program; the
    // normal path disarms the guard so that the child is not reaped twice.
    ~ChildGuard() {
      if (!armed) return;
      ::kill(-child, SIGKILL);
      ::close(fd);
      reapChild(child);
    }
  } guard{child, readFd};
  while (!killed) {
    pollfd p{readFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(events.idleInterval.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // lastOutput does not move here, so a silence of 600 ms with the default 250 ms interval
      // calls onIdle about twice.
      if (passing && events.onIdle && Clock::now() - lastOutput >= events.idleInterval &&
          !events.onIdle()) {
        askStop();
      }
      continue;
    }
    const ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lastOutput = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // A read can end inside a line: "ab\ncd" passes "ab" and keeps "cd" until its line end
    // arrives. The views point into pending, so the passed text is erased only after the loop.
    for (size_t eol = pending.find('\n'); eol != std::string::npos && !killed;
         eol = pending.find('\n', start)) {
      passLine(std::string_view(pending).substr(start, eol - start));
      start = eol + 1;
    }
    pending.erase(0, start);
  }
  if (!killed && !pending.empty()) passLine(pending);
  guard.armed = false;
  ::close(readFd);
  result.exitCode = reapChild(child);
  return result;
}

}  // namespace nimbrel::platform
