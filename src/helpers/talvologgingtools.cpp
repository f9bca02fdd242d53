#include "helpers/talvologgingtools.h"

namespace nimbrel {

namespace {
std::string& logFileName() {
  static std::string name;
  return name;
}
}  // namespace

const std::string& LogFileName() { return logFileName(); }

bool HasLogPrefix(std::string_view text, char marker) {
  return (!text.empty() && text[0] == marker) || (text.size() > 1 && text[1] == marker);
}

void LogAssertHandler(std::string_view message, std::string_view fileName, int lineNumber) {
  throw EAssertionFailed(std::string(message) + " (" + std::string(fileName) + ", line " +
                         std::to_string(lineNumber) + ")");
}

void Assert(bool condition, std::string_view message, const char* fileName, int lineNumber) {
  if (!condition) LogAssertHandler(message, fileName, lineNumber);
}

void LogLine(std::string_view text) { Assert(false, "&" + std::string(text)); }

void WriteLogLine(std::string_view, std::string_view, bool) {}

std::string GetLogFilePath(std::string_view fileName) { return std::string(fileName); }

void InitLoggingUnit() {}

}  // namespace nimbrel
