// Processes and commands: what CreateProcess, ShellExecute and the Windows command programs do
// for the program, answered against the current machine.
//
// Programs are named as on Windows, by a path or a command line. A command line is taken apart as
// Windows does it (commandLineToArgv follows CommandLineToArgvW; the program of a line without
// an application name follows CreateProcess, which grows an unquoted path with blanks until it
// names a program). What the program names then runs in one of two ways:
//
//  - the program's own executables (nimbrel, ravelininstall, test helpers) are registered with
//    registerOwnProgram, which maps a Windows image path (or a bare file name) to a Linux
//    executable; they start for real with posix_spawn, never through a shell, with
//    NIMBREL_MACHINE naming the current machine so that they examine the same machine;
//  - the Windows commands the program issues (cmd, explorer, notepad, schtasks, netsh, regsvr32,
//    rundll32, ipconfig, fsutil, sc, at ...) are answered by an emulator registered by name with
//    registerCommand. An emulator runs in the calling thread, may change the machine, writes
//    what the command would print into its output text and returns the exit code.
//
// A name that is neither fails to start (ERROR_FILE_NOT_FOUND, or ERROR_BAD_EXE_FORMAT for a file
// of the machine that cannot be run here). Every command line is appended to the machine's
// command log (run/commands.log), one line per command; a command that did not start gets its
// reason on the same line.
//
// Emulators built in: "cmd" (/c and /k run the inner command through this runner), "explorer"
// and "notepad" (record the call and exit with 0). Other emulators are registered by the code
// that knows the state the command works on, for example:
//
//   platform::registerCommand("schtasks", [](const platform::CommandInvocation& call,
//                                            std::string& output) -> uint32_t {
//     // call.argv[1..] are the arguments, call.arguments the raw text after the program
//     output += "SUCCESS: ...\r\n";
//     return 0;
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/machine.h"

namespace nimbrel::platform {

// ---- Command lines ------------------------------------------------------------------------

//! CommandLineToArgvW: argv[0] is the program (up to the closing quote when the line starts with
//! one, else up to the first blank or tab, without escapes); the other arguments are split at
//! blanks and tabs outside quotes, where 2n backslashes before a quote give n backslashes and a
//! quote that toggles quoting, 2n+1 give n backslashes and a literal quote, other backslashes
//! are literal, and a doubled quote inside quotes gives a literal quote and ends the quoting.
//! An empty line gives no arguments.
std::vector<std::string> commandLineToArgv(std::string_view commandLine);

//! One argument written so that commandLineToArgv reads it back unchanged (quoted when it is
//! empty or holds blanks, tabs or quotes).
std::string quoteArgument(std::string_view argument);
//! Arguments joined with blanks, each through quoteArgument.
std::string joinCommandLine(const std::vector<std::string>& argv);

//! The program token of a command line: its text without quotes and the rest after it.
struct CommandLineSplit {
  std::string program;
  std::string arguments;  //!< the text after the program and the blank that ends it
  bool quoted = false;
};
//! Splits a command line the way CreateProcess does without an application name: a quoted
//! program runs to its closing quote; an unquoted one is grown at each blank until
//! exists(prefix) accepts it (the whole line when none does; the first blank-separated token
//! when exists is empty).
CommandLineSplit splitProgram(std::string_view commandLine,
                              const std::function<bool(std::string_view)>& exists = {});

// ---- Own programs and emulators -----------------------------------------------------------

//! Maps a Windows image path ("C:\Program Files\talvo\Nimbrel\Nimbrel.exe") or a bare file name
//! ("Nimbrel.exe", matching that file name in any folder) to a Linux executable. Registering
//! the same name again replaces it.
void registerOwnProgram(std::string_view windowsImagePath, const std::filesystem::path& executable);
void unregisterOwnProgram(std::string_view windowsImagePath);
//! The Linux executable of a Windows image path, when it is an own program.
std::optional<std::filesystem::path> ownProgramFor(std::string_view windowsImagePath);

//! True when a program name resolves: an own program, an emulated command, or a file of the
//! machine (".exe" is tried when the name has no extension).
bool programExists(std::string_view program);

//! What an emulator gets.
struct CommandInvocation {
  std::string commandLine;        //!< the whole line, as logged
  std::string program;            //!< the program as named ("cmd.exe", "C:\Windows\...")
  std::string name;               //!< the registered name it was found under ("cmd")
  std::string arguments;          //!< the raw text after the program
  std::vector<std::string> argv;  //!< commandLineToArgv(commandLine)
  std::string workingFolder;      //!< Windows path; empty when the caller gave none
  uint32_t showMode = 1;
};

//! An emulator: writes what the command prints (standard output and error together) into
//! output and returns its exit code. Exceptions count as a failure with exit code 1.
using CommandEmulator = std::function<uint32_t(const CommandInvocation&, std::string& output)>;

//! Registers an emulator under a command name ("schtasks"; compared case-insensitively; ".exe"
//! or ".com" is dropped). It answers the bare name ("schtasks", "schtasks.exe") and that file in
//! the Windows folder, System32, SysWOW64 and Sysnative. Registering again replaces it.
void registerCommand(std::string_view name, CommandEmulator emulator);
void unregisterCommand(std::string_view name);
bool isCommandRegistered(std::string_view name);

// ---- Command log --------------------------------------------------------------------------

//! run/commands.log of the current machine.
std::filesystem::path commandLogPath();
//! Appends "<yyyy-mm-dd hh:nn:ss.zzz>\t<command line>" and, when note is given, "\t# <note>".
//! Line breaks and tabs inside the texts become blanks, so one command is one line.
void appendCommandLog(std::string_view commandLine, std::string_view note = {});
//! Appends "<yyyy-mm-dd hh:nn:ss.zzz>\t" + the fields (tab-separated; line breaks become blanks)
//! as one line to run/<fileName> of the current machine, in one write under O_APPEND, so the lines
//! of several processes of the machine never interleave. The command log is one such file.
void appendRunLog(std::string_view fileName, const std::vector<std::string>& fields);

struct CommandLogEntry {
  std::string time;
  std::string commandLine;
  std::string note;
};
//! The lines of the command log, oldest first.
std::vector<CommandLogEntry> readCommandLog();

// ---- Starting processes -------------------------------------------------------------------

//! ShowWindow numbers the callers pass.
namespace showmode {
constexpr uint32_t Hide = 0;
constexpr uint32_t Normal = 1;
constexpr uint32_t Show = 5;
constexpr uint32_t Restore = 9;
}  // namespace showmode

struct ProcessOptions {
  uint32_t showMode = showmode::Normal;
  //! Windows path of the child's working folder; empty keeps the caller's.
  std::string workingFolder;
  //! Windows path of a file that receives the child's standard output and standard error. Its
  //! folder is created when missing and the file is created anew; when it cannot be created the
  //! output is not redirected. A link at the path is never followed.
  std::string outputFile;
  //! Keep what the child prints; Process::output() gives it after the end.
  bool captureOutput = false;
};

//! Win32 error numbers of a start that failed.
namespace starterror {
constexpr uint32_t FileNotFound = 2;    //!< ERROR_FILE_NOT_FOUND: no such program
constexpr uint32_t BadFormat = 193;     //!< ERROR_BAD_EXE_FORMAT: a file that cannot run here
constexpr uint32_t BadDirectory = 267;  //!< ERROR_DIRECTORY: the working folder is unusable
constexpr uint32_t SpawnFailed = 1450;  //!< ERROR_NO_SYSTEM_RESOURCES: the spawn itself failed
}  // namespace starterror

//! A started process: a real child or a finished emulated command.
class Process {
 public:
  //! CreateProcess: applicationName may be empty (then the program comes from the command line).
  //! nullptr when the program cannot be started; lastError tells why.
  static std::unique_ptr<Process> start(std::string_view applicationName,
                                        std::string_view commandLine,
                                        const ProcessOptions& options = {},
                                        uint32_t* lastError = nullptr);

  //! A process left running is not waited for; it is reaped later.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t pid() const { return pid_; }
  bool isEmulated() const { return emulated_; }
  //! True once the process has ended (never blocks).
  bool finished();
  //! Waits without limit and returns the exit code.
  uint32_t wait();
  //! Waits at most timeout; the exit code, or nullopt while it still runs.
  std::optional<uint32_t> waitFor(std::chrono::milliseconds timeout);
  //! The exit code once ended.
  std::optional<uint32_t> exitCode();
  //! TerminateProcess: ends a running real child; its exit code becomes exitCode. False when it
  //! has already ended.
  bool terminate(uint32_t exitCode);
  //! What the process printed, when ProcessOptions::captureOutput was set (complete after the
  //! end).
  std::string output();

 private:
  Process() = default;
  bool reap(bool block);
  void finishCapture();

  uint32_t pid_ = 0;
  int childPid_ = -1;  // the Linux pid of a real child
  bool emulated_ = false;
  std::optional<uint32_t> exitCode_;
  std::optional<uint32_t> terminatedWith_;
  std::string output_;
  std::filesystem::path captureFile_;  // the temporary file of a captured real child
  bool tempCapture_ = false;           // captureFile_ is ours to delete
};

//! Runs a command line to its end: {exit code, output}. exitCode is -1 when it did not start.
struct CommandResult {
  int exitCode = -1;
  std::string output;
};
CommandResult runCommand(std::string_view commandLine, std::string_view workingFolder = {});

//! ShellExecute: "open" (or no verb) on a program starts it with parameters; on a folder it asks
//! explorer to open it; on a document or a URL the request is recorded in the command log and
//! succeeds when the document exists (a URL always does). "properties" is recorded and succeeds
//! when the path exists. Other verbs fail. lastError as for Process::start.
bool shellExecute(std::string_view verb, std::string_view file, std::string_view parameters,
                  std::string_view directory, uint32_t showMode, uint32_t* lastError = nullptr);

// ---- Processes of the machine -------------------------------------------------------------

//! The processes listed in machine.json.
std::vector<ProcessEntry> machineProcesses();
std::optional<ProcessEntry> findMachineProcess(uint32_t pid);
//! Terminates a listed process: it leaves the list and machine.json is written back.
//! errc::no_such_process when no process has that pid.
std::error_code terminateMachineProcess(uint32_t pid);

// ---- Process handles and working sets -----------------------------------------------------
//
// OpenProcess works on the processes of machine.json, with the rights a program has on Windows
// without the debug privilege: the machine's user may open the processes of their own user name;
// a program running as SYSTEM (machine.json runningAsSystem) may open every process except the
// idle process (pid 0) and the System process (pid 4). Anything else is ERROR_ACCESS_DENIED,
// whatever rights are asked for.
//
// machine.json keeps each process's working set and the machine's memory status, but no page
// lists. Emptying a working set sets the process's workingSet to 0 and adds its bytes to
// memory.availPhys (at most up to totalPhys), where Windows would move those pages to the
// standby list, which also counts as available; memoryLoad becomes the share in use, rounded.
// Processes never fault pages back in here, so what a trim leaves stays until machine.json is
// changed otherwise. Each change is written back atomically (once for a MachineStateBatch).

//! A process handle of openProcess (HANDLE); 0 is none.
using HANDLE = uintptr_t;

//! Process access rights as Windows numbers them.
namespace processaccess {
constexpr uint32_t Terminate = 0x0001;
constexpr uint32_t SetQuota = 0x0100;
constexpr uint32_t QueryInformation = 0x0400;
constexpr uint32_t QueryLimitedInformation = 0x1000;
constexpr uint32_t AllAccess = 0x1FFFFF;
}  // namespace processaccess

//! OpenProcess: a handle with desiredAccess to a process of machine.json, or 0 with the last
//! error: ERROR_INVALID_PARAMETER when no process has that pid, ERROR_ACCESS_DENIED when the
//! rules above do not let the program open it. inheritHandle is accepted and has no effect.
HANDLE openProcess(uint32_t desiredAccess, bool inheritHandle, uint32_t pid);
//! CloseHandle of a process handle; false (ERROR_INVALID_HANDLE) for a handle not open.
bool closeHandle(HANDLE handle);

//! The memory status after a working set of workingSet bytes was released into it: availPhys
//! grows, capped at totalPhys, and memoryLoad is the rounded share in use (unchanged while
//! totalPhys is 0).
MemoryStatus releaseIntoAvailable(MemoryStatus memory, uint64_t workingSet);

//! EmptyWorkingSet (the process-status library's entry point, PSAPI.dll): empties the process's
//! working set as above. The handle needs PROCESS_SET_QUOTA and PROCESS_QUERY_INFORMATION (or
//! PROCESS_QUERY_LIMITED_INFORMATION), else ERROR_ACCESS_DENIED; ERROR_INVALID_HANDLE for a
//! handle not open; ERROR_INVALID_PARAMETER when the process has left machine.json meanwhile;
//! the file layer's error when machine.json cannot be written. A working set already empty
//! succeeds without a write.
bool emptyWorkingSet(HANDLE process);

}  // namespace nimbrel::platform
