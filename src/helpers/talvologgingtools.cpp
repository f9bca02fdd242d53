#include "helpers/talvologgingtools.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "helpers/talvoCommonPaths.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

std::atomic<AssertHook>& hookSlot() {
  static std::atomic<AssertHook> hook{&LogAssertHandler};
  return hook;
}

std::atomic<AssertHook>& previousHookSlot() {
  static std::atomic<AssertHook> hook{&DefaultAssertHandler};
  return hook;
}

std::mutex& stateMutex() {
  static std::mutex m;
  return m;
}

std::string& logFileName() {
  static std::string name;
  return name;
}

std::optional<LogSeparators>& separatorOverride() {
  static std::optional<LogSeparators> value;
  return value;
}

DebugOutputSink& debugSink() {
  static DebugOutputSink sink;
  return sink;
}

void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + (value / 10) % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

void DefaultAssertHandler(std::string_view message, std::string_view fileName, int lineNumber) {
  throw EAssertionFailed(std::string(message) + " (" + std::string(fileName) + ", line " +
                         std::to_string(lineNumber) + ")");
}

AssertHook SetAssertHook(AssertHook hook) { return hookSlot().exchange(hook); }

AssertHook CurrentAssertHook() { return hookSlot().load(); }

std::string LogFileName() {
  std::lock_guard lock(stateMutex());
  return logFileName();
}

bool HasLogPrefix(std::string_view text, char marker) {
  return (!text.empty() && text[0] == marker) || (text.size() > 1 && text[1] == marker);
}

void LogAssertHandler(std::string_view message, std::string_view fileName, int lineNumber) {
  bool toFile = false;
  bool toDebugger = false;
  std::string_view rest = message;
  if (message.size() >= 2) {
    // Both tests look at the unchanged message; each marker found drops one leading character.
    toFile = HasLogPrefix(message, '&');
    if (toFile) rest.remove_prefix(1);
    toDebugger = HasLogPrefix(message, '!');
    if (toDebugger) rest.remove_prefix(1);
  }
  if (toDebugger) OutputDebugText(rest);
  if (toFile) WriteLogLine(LogFileName(), rest, false);
  if (!toFile && !toDebugger) {
    AssertHook previous = previousHookSlot().load();
    if (previous == nullptr || previous == &LogAssertHandler) previous = &DefaultAssertHandler;
    previous(message, fileName, lineNumber);
  }
}

void Assert(bool condition, std::string_view message, const char* fileName, int lineNumber) {
  if (condition) return;
  AssertHook hook = CurrentAssertHook();
  if (hook == nullptr) hook = &DefaultAssertHandler;
  hook(message, fileName != nullptr ? fileName : "", lineNumber);
}

void LogLine(std::string_view text) { Assert(false, "&" + std::string(text)); }

LogSeparators SeparatorsForLocale(uint32_t lcid) {
  switch (lcid) {
    case 0x0407:  // German
    case 0x0807:
    case 0x0C07:
    case 0x0405:  // Czech
    case 0x040B:  // Finnish
    case 0x040E:  // Hungarian
    case 0x0414:  // Norwegian
    case 0x0419:  // Russian
    case 0x041F:  // Turkish
      return {".", ":"};
    case 0x0406:  // Danish
    case 0x0413:  // Dutch
    case 0x0415:  // Polish
    case 0x041D:  // Swedish
    case 0x0412:  // Korean
    case 0x0816:  // Portuguese (Portugal)
      return {"-", ":"};
    default:
      return {"/", ":"};
  }
}

LogSeparators GetLogSeparators() {
  {
    std::lock_guard lock(stateMutex());
    if (separatorOverride()) return *separatorOverride();
  }
  return SeparatorsForLocale(platform::Machine::current()->state().locale);
}

void SetLogSeparators(const LogSeparators& separators) {
  std::lock_guard lock(stateMutex());
  separatorOverride() = separators;
}

std::string FormatLogStamp(const TDateTimeParts& t, bool withMilliseconds) {
  LogSeparators sep = GetLogSeparators();
  std::string out = "[";
  appendTwoDigits(out, t.month);
  out += sep.date;
  appendTwoDigits(out, t.day);
  out += sep.date;
  appendTwoDigits(out, t.year % 100);
  out += ' ';
  appendTwoDigits(out, t.hour);
  out += sep.time;
  appendTwoDigits(out, t.minute);
  out += sep.time;
  appendTwoDigits(out, t.second);
  if (withMilliseconds) {
    out += '.';
    out += static_cast<char>('0' + (t.millisecond / 100) % 10);
    appendTwoDigits(out, t.millisecond % 100);
  }
  out += "] ";
  return out;
}

void WriteLogLine(std::string_view fileName, std::string_view text, bool withMilliseconds) {
  if (fileName.empty()) return;
  try {
    auto path = platform::toLinuxPath(fileName);
    if (!path) return;
    std::string line = FormatLogStamp(DecodeDateTime(Now()), withMilliseconds);
    line += text;
    line += "\r\n";
    line = platform::toAnsi(line, platform::Machine::current()->state().ansiCodePage);
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    // One write per line: lines of different threads never mix inside a line.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  } catch (...) {
    // A line that cannot be written is lost without a report.
  }
}

void SetDebugOutputSink(DebugOutputSink sink) {
  std::lock_guard lock(stateMutex());
  debugSink() = std::move(sink);
}

void OutputDebugText(std::string_view text) {
  DebugOutputSink sink;
  {
    std::lock_guard lock(stateMutex());
    sink = debugSink();
  }
  if (sink) {
    sink(text);
    return;
  }
  // Without a sink of its own the debugger output is silent, unless NIMBREL_DEBUG=1 asks for it
  // on stderr: a program's stderr keeps only what its user is meant to read.
  static const bool toStderr = [] {
    const char* value = std::getenv("NIMBREL_DEBUG");
    return value != nullptr && std::string_view(value) == "1";
  }();
  if (!toStderr) return;
  std::string line = "[debug] " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string GetLogFilePath(std::string_view fileName) {
  std::string folder = CommonDataFolder() + "logs\\";
  platform::createDirectories(folder);
  return folder + std::string(fileName);
}

void InitLogging() {}

void InitLoggingUnit(TLogStart start) {
  std::string name = GetLogFilePath("Common.log");
  {
    std::lock_guard lock(stateMutex());
    logFileName() = name;
  }
  // A new log keeps the one before it as Common.log.1, so the run before this one (a repair,
  // say) can still be read after the next start.
  if (start == TLogStart::lsNewLog && platform::fileExists(name))
    platform::moveFile(name, name + ".1", platform::movefile::ReplaceExisting);
  AssertHook previous = SetAssertHook(&LogAssertHandler);
  if (previous != &LogAssertHandler && previous != nullptr) previousHookSlot().store(previous);
  // What the Windows layer has to tell (a hive recovered from its logs, a hive it cannot open)
  // goes into the log too, also what it told before the log was open.
  platform::setDiagnosticSink([](std::string_view line) { LogLine(line); });
  platform::replayEarlyDiagnostics();
  InitLogging();
}

}  // namespace nimbrel
