#include "platform/commands/rundll32_command.h"

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::commands {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

//! The library names the system's own shell library: a bare "shell32" (".dll" may be left out)
//! or that file in the Windows folder's System32, SysWOW64 or Sysnative folder.
bool isSystemShell32(std::string_view library) {
  const std::string name = winFileName(library);
  if (!iequals(name, "shell32.dll") && !iequals(name, "shell32")) return false;
  if (name.size() == library.size()) return true;
  std::string systemRoot = "C:\\Windows";
  if (auto machine = Machine::current()) systemRoot = machine->state().systemRoot;
  const std::string_view folder = library.substr(0, library.size() - name.size());
  for (const char* sub : {"\\System32\\", "\\SysWOW64\\", "\\Sysnative\\"}) {
    if (iequals(folder, systemRoot + sub)) return true;
  }
  return false;
}

//! shell32's Control_RunDLL opens a Control Panel applet ("Inetcpl.cpl,,1": the applet, its
//! dialog name and the page) in a window of its own; the call in the command log is all that
//! remains of it.
uint32_t runRundll32(const CommandInvocation& invocation, std::string& output) {
  const Rundll32Call call = parseRundll32Arguments(invocation.arguments);
  if (call.library.empty() || call.entryPoint.empty()) {
    output += "Missing entry: " + call.entryPoint + "\r\n";
    return rundll32exit::BadCall;
  }
  if (!isSystemShell32(call.library)) {
    output += "There was a problem starting " + call.library +
              "\r\n\r\nThe specified module could not be found.\r\n";
    return rundll32exit::BadCall;
  }
  if (!iequals(call.entryPoint, "Control_RunDLL")) {
    output += "Error in " + call.library + "\r\nMissing entry: " + call.entryPoint + "\r\n";
    return rundll32exit::BadCall;
  }
  return rundll32exit::Success;
}

}  // namespace

Rundll32Call parseRundll32Arguments(std::string_view arguments) {
  size_t i = 0;
  while (i < arguments.size() && isBlank(arguments[i])) ++i;
  std::string word;
  bool quoted = false;
  for (; i < arguments.size(); ++i) {
    const char c = arguments[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (isBlank(c) && !quoted) {
      break;
    } else {
      word += c;
    }
  }
  while (i < arguments.size() && isBlank(arguments[i])) ++i;
  Rundll32Call call;
  const size_t comma = word.find(',');
  call.library = trimBlanks(word.substr(0, comma));
  if (comma != std::string::npos) call.entryPoint = trimBlanks(word.substr(comma + 1));
  call.commandLine = arguments.substr(i);
  return call;
}

void registerRundll32Command() { registerCommand("rundll32", runRundll32); }

}  // namespace nimbrel::platform::commands
