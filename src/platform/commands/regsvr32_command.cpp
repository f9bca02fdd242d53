#include "platform/commands/regsvr32_command.h"

#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/pe/pe_image.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::commands {

namespace {

constexpr uint16_t kImageFileDll = 0x2000;

struct Regsvr32Call {
  bool silent = false;
  bool unregister = false;
  std::string library;
};

bool isAbsoluteWinPath(std::string_view path) {
  return (path.size() >= 2 && path[1] == ':') || path.starts_with("\\\\") || path.starts_with("\\");
}

//! The Linux file of the library: an absolute path as given; a relative one in the working
//! folder first, then in System32 (the places LoadLibrary searches that the machine has).
std::optional<std::filesystem::path> findLibrary(const std::string& library,
                                                 const std::string& workingFolder) {
  std::vector<std::string> candidates;
  if (isAbsoluteWinPath(library)) {
    candidates.push_back(library);
  } else {
    if (!workingFolder.empty()) candidates.push_back(workingFolder + "\\" + library);
    std::string systemRoot = "C:\\Windows";
    if (auto machine = Machine::current()) systemRoot = machine->state().systemRoot;
    candidates.push_back(systemRoot + "\\System32\\" + library);
  }
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    auto path = toLinuxPath(candidate, ec);
    if (path && std::filesystem::is_regular_file(*path, ec)) return path;
  }
  return std::nullopt;
}

void say(const Regsvr32Call& call, std::string& output, const std::string& text) {
  if (!call.silent) output += text + "\r\n";
}

uint32_t runRegsvr32(const CommandInvocation& invocation, std::string& output) {
  Regsvr32Call call;
  for (size_t i = 1; i < invocation.argv.size(); ++i) {
    const std::string& arg = invocation.argv[i];
    if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) {
      const std::string sw = toLowerAscii(arg.substr(1));
      if (sw == "s") {
        call.silent = true;
      } else if (sw == "u") {
        call.unregister = true;
      } else if (sw == "n" || sw == "c" || sw == "i" || sw.starts_with("i:")) {
        // DllInstall and console switches: accepted, nothing more to emulate.
      } else {
        output += "Unrecognized flag: " + arg + "\r\n";
        return regsvr32exit::InvalidArgument;
      }
    } else if (call.library.empty()) {
      call.library = arg;
    }
  }
  if (call.library.empty()) {
    say(call, output, "To register a module, you must provide a binary name.");
    return regsvr32exit::InvalidArgument;
  }

  const auto path = findLibrary(call.library, invocation.workingFolder);
  if (!path) {
    say(call, output,
        "The module \"" + call.library +
            "\" failed to load.\r\n\r\nMake sure the binary is stored at the specified path or "
            "debug it to check for problems with the binary or dependent .DLL files.\r\n\r\nThe "
            "specified module could not be found.");
    return regsvr32exit::LoadFailed;
  }
  const char* entry = call.unregister ? "DllUnregisterServer" : "DllRegisterServer";
  if (!isRegistrableLibrary(*path)) {
    say(call, output,
        "The module \"" + call.library + "\" was loaded but the entry-point " + entry +
            " was not found.\r\n\r\nMake sure that \"" + call.library +
            "\" is a valid DLL or OCX file and then try again.");
    return regsvr32exit::EntryNotFound;
  }
  say(call, output, std::string(entry) + " in " + call.library + " succeeded.");
  return regsvr32exit::Success;
}

}  // namespace

bool isRegistrableLibrary(const std::filesystem::path& file) {
  const auto image = pe::PeImage::parseFile(file);
  return image && (image->characteristics() & kImageFileDll) != 0;
}

void registerRegsvr32Command() { registerCommand("regsvr32", runRegsvr32); }

}  // namespace nimbrel::platform::commands
