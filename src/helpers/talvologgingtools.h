// Logging through the assertion hook: a failed assertion whose message starts with "&" appends
// the text to Common.log, one starting with "!" sends it to the debugger output (stderr here);
// any other failed assertion raises EAssertionFailed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel {

//! What an unmarked failed assertion raises.
class EAssertionFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

//! The full Windows path of Common.log, set by InitLoggingUnit.
const std::string& LogFileName();

//! The assertion hook: routes marked messages, passes the rest to the previous hook.
void LogAssertHandler(std::string_view message, std::string_view fileName, int lineNumber);

//! Asserts condition; when it is false the message goes to the hook.
//! (The caller's file and line come from compiler builtins: clang 14 has no std::source_location.)
void Assert(bool condition, std::string_view message, const char* fileName = __builtin_FILE(),
            int lineNumber = __builtin_LINE());

//! Logs text to Common.log (Assert(false, "&" + text)).
void LogLine(std::string_view text);

//! Appends one stamped line to a file (a Windows path); every failure is swallowed.
void WriteLogLine(std::string_view fileName, std::string_view text, bool withMilliseconds);

//! CommonDataFolder + "logs\" + fileName, creating the logs folder.
std::string GetLogFilePath(std::string_view fileName);

//! True when the first or second character of text is marker.
bool HasLogPrefix(std::string_view text, char marker);

//! The detailed-trace entry point: writes nothing.
template <typename... Args>
void LogFmt(std::string_view /*format*/, const Args&... /*args*/) {}

//! Unit start: sets LogFileName, deletes the old Common.log, installs the hook.
void InitLoggingUnit();

}  // namespace nimbrel
