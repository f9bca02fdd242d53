// Logging through the assertion hook: a failed assertion whose message starts with "&" appends
// the text to Common.log, one starting with "!" sends it to the debugger output, both markers do
// both; any other failed assertion goes to the previous hook, which raises EAssertionFailed.
//
// The hook is installed from the start of the process (so a marked message never raises, even
// before InitLoggingUnit); until InitLoggingUnit has set LogFileName, file lines are dropped.
// The debugger output is a sink: by default it is silent, and with NIMBREL_DEBUG=1 in the
// environment each text goes to stderr as "[debug] <text>" and a line end; tests install their
// own sink with SetDebugOutputSink. A new log (lsNewLog) keeps the previous one as Common.log.1.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace nimbrel {

//! What an unmarked failed assertion raises.
class EAssertionFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

//! The run time's assertion hook: message, source file, line.
using AssertHook = void (*)(std::string_view message, std::string_view fileName, int lineNumber);

//! The run time's default hook: raises EAssertionFailed("<message> (<file>, line <n>)").
void DefaultAssertHandler(std::string_view message, std::string_view fileName, int lineNumber);
//! Installs a hook and answers the one it replaces.
AssertHook SetAssertHook(AssertHook hook);
//! The hook in place.
AssertHook CurrentAssertHook();

//! The full Windows path of Common.log (CommonDataFolder + "logs\Common.log"), set by
//! InitLoggingUnit; empty before.
std::string LogFileName();

//! The assertion hook: routes marked messages, passes the rest to the previous hook.
void LogAssertHandler(std::string_view message, std::string_view fileName, int lineNumber);

//! Asserts condition; when it is false the message goes to the installed hook.
//! (The caller's file and line come from compiler builtins: clang 14 has no std::source_location.)
void Assert(bool condition, std::string_view message, const char* fileName = __builtin_FILE(),
            int lineNumber = __builtin_LINE());

//! Logs text to Common.log (Assert(false, "&" + text)).
void LogLine(std::string_view text);

//! Appends one stamped line (stamp, text, CR LF) to a file given by its Windows path, in the
//! machine's ANSI code page. Nothing happens for an empty name; every failure is swallowed. A
//! link at the file's place is not followed.
void WriteLogLine(std::string_view fileName, std::string_view text, bool withMilliseconds);

//! The stamp "[mm/dd/yy hh:nn:ss] " (or with ".zzz" milliseconds), "/" and ":" replaced by the
//! locale's date and time separators.
std::string FormatLogStamp(const TDateTimeParts& time, bool withMilliseconds);

//! The date and time separators of the process-wide format settings. They follow the machine's
//! locale (LCID of machine.json) until someone sets them (the formatting unit does when it
//! loads the locale settings).
struct LogSeparators {
  std::string date = "/";
  std::string time = ":";
};
LogSeparators GetLogSeparators();
void SetLogSeparators(const LogSeparators& separators);
//! The separators Windows uses for a locale (LCID); "/" and ":" for locales not in the table.
LogSeparators SeparatorsForLocale(uint32_t lcid);

//! Where debugger output goes; nullptr restores the stderr default.
using DebugOutputSink = std::function<void(std::string_view text)>;
void SetDebugOutputSink(DebugOutputSink sink);
//! OutputDebugString: hands text to the sink.
void OutputDebugText(std::string_view text);

//! CommonDataFolder + "logs\" + fileName, creating the logs folder.
std::string GetLogFilePath(std::string_view fileName);

//! True when the first or second character of text is marker.
bool HasLogPrefix(std::string_view text, char marker);

//! The detailed-trace entry point: writes nothing.
template <typename... Args>
void LogFmt(std::string_view /*format*/, const Args&... /*args*/) {}

//! The empty hook called last by the unit start.
void InitLogging();

//! How a process's logging starts: with a new Common.log (the program's first instance) or
//! appending to the one there (a start that hands over to a running instance, the developer
//! commands, a start that fails).
enum class TLogStart : uint8_t { lsNewLog, lsAppend };

//! Unit start (after InitCommonPaths): sets LogFileName, deletes the old Common.log unless
//! start is lsAppend, installs the hook, sends the Windows layer's diagnostic lines
//! (platform/diagnostics.h) to LogLine, calls InitLogging.
void InitLoggingUnit(TLogStart start = TLogStart::lsNewLog);

}  // namespace nimbrel
