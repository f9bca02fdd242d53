/*
 * Registers the built-in command emulators and implements cmd, explorer and notepad. For cmd, the
 * inner command is cut out of the raw argument text, checked for shell operators and only then
 * started through Process, so chains and redirections are refused before anything runs. The output
 * and exit code of the started process become those of cmd.
 */
#include "platform/commands/builtin_commands.h"

#include "platform/commands/at_command.h"
#include "platform/commands/fsutil_command.h"
#include "platform/commands/ipconfig_command.h"
#include "platform/commands/netsh_command.h"
#include "platform/commands/regsvr32_command.h"
#include "platform/commands/rundll32_command.h"
#include "platform/commands/schtasks_command.h"
#include "platform/process.h"
#include "platform/text.h"

namespace nimbrel::platform::commands {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string cmdInnerCommand(std::string_view arguments, bool (*namesProgram)(std::string_view)) {
  size_t i = 0;
  bool keepQuotesSwitch = false;  // /s
  bool found = false;
  while (i < arguments.size()) {
    while (i < arguments.size() && isBlank(arguments[i])) ++i;
    // The first word that is not a switch ends the scan; if neither /c nor /k came before it, the
    // result is empty.
    if (i >= arguments.size() || arguments[i] != '/') break;
    size_t end = i + 1;
    while (end < arguments.size() && !isBlank(arguments[end]) && arguments[end] != '/') ++end;
    // A slash ends a switch just as a blank does, so "/s/c dir" is read as s, then c, and leaves
    // "dir" as the command.
    const std::string sw = toLowerAscii(arguments.substr(i + 1, end - i - 1));
    i = end;
    if (sw == "c" || sw == "k") {
      found = true;
      break;
    }
    // Switches other than s, c and k are skipped without effect.
    if (sw == "s") keepQuotesSwitch = true;
  }
  if (!found) return {};
  while (i < arguments.size() && isBlank(arguments[i])) ++i;
  std::string inner(arguments.substr(i));
  if (inner.empty() || inner[0] != '"') return inner;

  if (!keepQuotesSwitch) {
    size_t quotes = 0;
    for (char c : inner) quotes += c == '"' ? 1 : 0;
    // With exactly two quotes, the text between them may be a program path with blanks. If it
    // names a program, the quotes must stay, or the path would later split at its first blank.
    if (quotes == 2) {
      const size_t close = inner.find('"', 1);
      const std::string between = inner.substr(1, close - 1);
      const bool special = between.find_first_of("&<>()@^|") != std::string::npos;
      const bool blank = between.find_first_of(" \t") != std::string::npos;
      const auto check = namesProgram ? namesProgram : programExists;
      if (!special && blank && check(between)) return inner;
    }
  }
  // Remove the leading quote and the last quote of the line.
  inner.erase(0, 1);
  // Text after the last quote is kept: "a.exe" x, with the quotes around a.exe, has no blank
  // between them and so becomes a.exe x. A line wrapped in an outer pair loses that pair and keeps
  // the inner ones.
  const size_t last = inner.rfind('"');
  if (last != std::string::npos) inner.erase(last, 1);
  return inner;
}

// Each quote flips the state, so an operator counts only after an even number of quotes. In echo
// "a&b" & dir the first & is passed over and the second gives true. After an unclosed quote, the
// rest of the line counts as quoted.
bool hasCommandOperators(std::string_view text) {
  bool inQuotes = false;
  for (char c : text) {
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && (c == '&' || c == '|' || c == '<' || c == '>' || c == '^')) {
      return true;
    }
  }
  return false;
}

namespace {

//! cmd: /c and /k run one command through the runner; chains, pipes and redirections are not
//! offered (the program never needs them), so no text is ever interpreted by a shell.
uint32_t runCmd(const CommandInvocation& call, std::string& output) {
  // Uses the raw argument text rather than argv, since the quote rule depends on where the quotes
  // stand.
  const std::string inner = cmdInnerCommand(call.arguments);
  if (inner.empty()) return 0;  // an interactive window: nothing to run
  if (hasCommandOperators(inner)) {
    appendCommandLog(inner, "refused: command operators are not supported");
    output += "The syntax of the command is incorrect.\r\n";
    return 1;
  }
  ProcessOptions options;
  options.showMode = call.showMode;
  options.workingFolder = call.workingFolder;
  options.captureOutput = true;
  uint32_t error = 0;
  // error tells an unknown program from one that exists but could not be started; the two cases
  // below differ in message and exit code.
  auto process = Process::start({}, inner, options, &error);
  if (!process) {
    const std::string program = splitProgram(inner).program;
    if (error == starterror::FileNotFound) {
      output += "'" + program +
                "' is not recognized as an internal or external command,\r\n"
                "operable program or batch file.\r\n";
      // The exit code Windows' cmd gives for a command it does not recognize.
      return 9009;
    }
    output += "The system cannot execute the specified program.\r\n";
    return 1;
  }
  // The process is waited for before its output is taken, so the text written up to its end is
  // included.
  const uint32_t code = process->wait();
  output += process->output();
  return code;
}

//! explorer and notepad open a window for the user: the call is recorded in the command log.
uint32_t recordOnly(const CommandInvocation&, std::string&) { return 0; }

}  // namespace

// Commands whose handlers are visible here are registered by name; the others are registered by
// functions from their own headers.
void registerBuiltinCommands() {
  registerCommand("cmd", runCmd);
  registerCommand("explorer", recordOnly);
  registerCommand("notepad", recordOnly);
  registerRegsvr32Command();
  registerRundll32Command();
  registerSchtasksCommand();
  registerCommand("at", runAt);
  registerNetshCommand();
  registerIpconfigCommand();
  registerFsutilCommand();
}

}  // namespace nimbrel::platform::commands
