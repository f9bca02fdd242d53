#include "platform/commands/fsutil_command.h"

#include <vector>

#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel::platform::commands {

namespace {

constexpr const char* kSetting = "disabledeletenotify";

std::string settingLine(uint32_t value) {
  return "DisableDeleteNotify = " + std::to_string(value) + "\r\n";
}

std::string usage(bool set) {
  return set ? "Usage : fsutil behavior set disabledeletenotify <0|1>\r\n"
               "   Eg : fsutil behavior set disabledeletenotify 1\r\n"
             : "Usage : fsutil behavior query disabledeletenotify\r\n"
               "   Eg : fsutil behavior query disabledeletenotify\r\n";
}

const char* const kCommands =
    "---- BEHAVIOR Commands Supported ----\r\n"
    "\r\n"
    "query           Query the file system behavior parameters\r\n"
    "set             Change the file system behavior parameters\r\n";

//! The value as Windows reads it: a missing value, or one that is not a DWORD, is 0.
uint32_t readSetting() {
  HKEY key = 0;
  if (regOpenKey(HKEY_LOCAL_MACHINE, kFileSystemKey, 0,
                 keyaccess::QueryValue | keyaccess::Wow64_64Key, &key) != regerr::Success)
    return 0;
  RegKeyHandle owner(key);
  RegValue value;
  if (regQueryValue(key, kDisableDeleteNotificationValue, value) != regerr::Success ||
      value.type != regtype::Dword || value.data.size() != 4)
    return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(value.data.data());
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

bool writeSetting(uint32_t setting) {
  HKEY key = 0;
  if (regCreateKey(HKEY_LOCAL_MACHINE, kFileSystemKey, 0,
                   keyaccess::QueryValue | keyaccess::SetValue | keyaccess::Wow64_64Key,
                   &key) != regerr::Success)
    return false;
  RegKeyHandle owner(key);
  const uint8_t data[4] = {static_cast<uint8_t>(setting), 0, 0, 0};
  return regSetValue(key, kDisableDeleteNotificationValue, regtype::Dword, data, 4) ==
             regerr::Success &&
         regFlushKey(key) == regerr::Success;
}

}  // namespace

uint32_t runFsutil(const CommandInvocation& call, std::string& output) {
  std::vector<std::string> args(call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end());
  auto is = [&](size_t i, std::string_view word) {
    return i < args.size() && iequals(args[i], word);
  };
  const MachineState state = Machine::current()->state();
  if (!state.isAdmin) {
    output += "The FSUTIL utility requires that you have administrative privileges.\r\n";
    return 1;
  }
  if (!is(0, "behavior")) {
    output +=
        "---- Commands Supported ----\r\n\r\nbehavior        Control file system behavior\r\n";
    return 1;
  }
  const bool query = is(1, "query");
  const bool set = is(1, "set");
  // Windows 7 (NT 6.1) is the first to know the setting.
  const bool known = state.os.platformId == 2 &&
                     (state.os.major > 6 || (state.os.major == 6 && state.os.minor >= 1));
  if (query && args.size() == 3 && is(2, kSetting) && known) {
    output += settingLine(readSetting());
    return 0;
  }
  if (set && args.size() == 4 && is(2, kSetting) && known && (args[3] == "0" || args[3] == "1")) {
    const uint32_t value = args[3] == "1" ? 1 : 0;
    if (!writeSetting(value)) {
      output += "Error:  Access is denied.\r\n";
      return 1;
    }
    output += settingLine(value);
    return 0;
  }
  output += query || set ? usage(set) : kCommands;
  return 1;
}

void registerFsutilCommand() { registerCommand("fsutil", runFsutil); }

}  // namespace nimbrel::platform::commands
