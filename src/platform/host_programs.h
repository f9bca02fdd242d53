// Programs of the Linux host that stand-ins of the Windows layer run on the machine's volume
// images: fsck.fat and ntfsfix for the system checker. They are no Windows commands (those go
// through the command runner of process.h) and the program never offers them to the machine.
//
// A host program starts with an argument vector (posix_spawn, never a shell), with its standard
// output and standard error together in one pipe that is read line by line, with no input, and
// with the "C" locale so that its texts do not change with the host's language. Its name is
// looked up in PATH, then in /usr/sbin and /sbin, where Debian keeps the file-system tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

//! The full path of a host program (a bare name, or a path taken as it is); nullopt when there is
//! no executable file of that name.
std::optional<std::filesystem::path> findHostProgram(std::string_view name);

struct HostProgramEvents {
  //! Each line the program prints, without its line end. False asks it to stop.
  std::function<bool(std::string_view line)> onLine;
  //! Called every idleInterval while the program prints nothing. False asks it to stop.
  std::function<bool()> onIdle;
  std::chrono::milliseconds idleInterval{250};
  //! Whether a stop request ends the program at once (SIGTERM, then SIGKILL after a second).
  //! A program that writes (a repair) is left to finish: its remaining lines are read and not
  //! passed on, and the result says it was asked to stop.
  bool stoppable = true;
};

struct HostProgramResult {
  bool started = false;
  //! Why it did not start (no such program, the spawn failed).
  std::string startError;
  //! Its exit status; -1 when it did not start or ended by a signal.
  int exitCode = -1;
  //! A callback asked it to stop.
  bool stopRequested = false;
};

//! Runs argv[0] with the arguments argv[1..] to its end, passing its output to the events.
HostProgramResult runHostProgram(const std::vector<std::string>& argv,
                                 const HostProgramEvents& events = {});

}  // namespace nimbrel::platform
