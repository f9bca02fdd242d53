/*
 * Computes the Windows environment block that a 32-bit program would see on the current machine,
 * and translates paths to and from their %NAME% form. The block is derived from the MachineState
 * on each call and not cached, so a changed state shows in the next lookup. Lookup, expansion and
 * unexpansion all go through environmentVariables(), and so agree on the values.
 */
#include "platform/environment.h"

#include <array>

namespace nimbrel::platform {

namespace {

// Gives "D:" for "D:\Windows". A path without a drive letter falls back to "C:".
std::string driveOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return "C:";
}

}  // namespace

// The program presents itself as an x86 process, so it runs under WOW64 exactly when the system is
// 64-bit.
bool isWow64Process() { return Machine::current()->state().os.is64Bit; }

EnvironmentBlock environmentVariables(const MachineState& state) {
  EnvironmentBlock env;
  const std::string systemRoot = state.systemRoot;
  const std::string systemDrive = driveOf(systemRoot);
  const std::string profile = state.userProfile;
  const bool win64 = state.os.is64Bit;
  const std::string programFiles64 = systemDrive + "\\Program Files";
  const std::string programFiles86 = systemDrive + "\\Program Files (x86)";

  env["ALLUSERSPROFILE"] = systemDrive + "\\ProgramData";
  env["APPDATA"] = profile + "\\AppData\\Roaming";
  // On a 64-bit system the plain names lead to the x86 folders, as they do for any 32-bit process,
  // and the W6432 names lead to the 64-bit ones. The names with "(x86)" or W6432 are left out on a
  // 32-bit system.
  env["CommonProgramFiles"] = (win64 ? programFiles86 : programFiles64) + "\\Common Files";
  if (win64) {
    env["CommonProgramFiles(x86)"] = programFiles86 + "\\Common Files";
    env["CommonProgramW6432"] = programFiles64 + "\\Common Files";
  }
  env["COMPUTERNAME"] = state.computerName;
  env["ComSpec"] = systemRoot + "\\system32\\cmd.exe";
  env["HOMEDRIVE"] = driveOf(profile);
  // Together with HOMEDRIVE this forms the profile path: "C:\Users\Ann" splits into "C:" and
  // "\Users\Ann". A profile without a drive letter is kept whole.
  env["HOMEPATH"] = profile.size() > 2 && profile[1] == ':' ? profile.substr(2) : profile;
  env["LOCALAPPDATA"] = profile + "\\AppData\\Local";
  env["LOGONSERVER"] = "\\\\" + state.computerName;
  env["NUMBER_OF_PROCESSORS"] = "2";
  env["OS"] = "Windows_NT";
  env["Path"] = systemRoot + "\\system32;" + systemRoot + ";" + systemRoot + "\\System32\\Wbem;" +
                systemRoot + "\\System32\\WindowsPowerShell\\v1.0\\";
  env["PATHEXT"] = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
  env["PROCESSOR_ARCHITECTURE"] = "x86";
  if (win64) env["PROCESSOR_ARCHITEW6432"] = "AMD64";
  env["ProgramData"] = systemDrive + "\\ProgramData";
  env["ProgramFiles"] = win64 ? programFiles86 : programFiles64;
  if (win64) {
    env["ProgramFiles(x86)"] = programFiles86;
    env["ProgramW6432"] = programFiles64;
  }
  env["PUBLIC"] = systemDrive + "\\Users\\Public";
  env["SESSIONNAME"] = "Console";
  env["SystemDrive"] = systemDrive;
  env["SystemRoot"] = systemRoot;
  env["TEMP"] = profile + "\\AppData\\Local\\Temp";
  env["TMP"] = profile + "\\AppData\\Local\\Temp";
  // A machine in no domain reports its own name here, as Windows does for local accounts.
  env["USERDOMAIN"] = iequals(state.domain, "WORKGROUP") || state.domain.empty()
                          ? state.computerName
                          : state.domain;
  env["USERNAME"] = state.userName;
  env["USERPROFILE"] = profile;
  env["windir"] = systemRoot;
  // Runs last, so the state's variables replace computed ones. Values already built are not
  // derived again: overriding SystemRoot here leaves Path and windir as they were.
  for (const auto& [name, value] : state.environment) {
    auto it = env.find(name);
    if (it != env.end()) env.erase(it);  // the state's spelling of the name wins
    env[name] = value;
  }
  return env;
}

EnvironmentBlock environmentVariables() {
  return environmentVariables(Machine::current()->state());
}

// nullopt means that the variable does not exist. One that exists with an empty value gives an
// empty string.
std::optional<std::string> getEnvironmentVariable(std::string_view name) {
  auto env = environmentVariables();
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Inserted values are not scanned again, so a "%" inside one stays as it is. With SystemRoot as
// "C:\Windows", "%foo%SystemRoot%" gives "%fooC:\Windows": foo is unknown, and its closing "%"
// then opens SystemRoot.
std::string expandEnvironmentStrings(std::string_view text, const EnvironmentBlock& env) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find('%', open + 1);
    // A last "%" without a partner is ordinary text, and the rest is copied unchanged.
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    auto it = env.find(std::string(text.substr(open + 1, close - open - 1)));
    // The first test keeps "%%", an empty name, from ever being replaced.
    if (close > open + 1 && it != env.end()) {
      out += it->second;
      i = close + 1;
    } else {
      // Not a variable: keep the first "%" and go on scanning right after it, so the closing
      // "%" may open the next variable (as Windows does).
      out += '%';
      i = open + 1;
    }
  }
  return out;
}

std::string expandEnvironmentStrings(std::string_view text) {
  // Saves building the whole block for text that has nothing to expand.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  return expandEnvironmentStrings(text, environmentVariables());
}

std::optional<std::string> unexpandEnvironmentStrings(std::string_view path) {
  auto env = environmentVariables();
  static const std::array<const char*, 6> kNames = {
      "ALLUSERSPROFILE", "APPDATA", "ProgramFiles", "SystemRoot", "SystemDrive", "USERPROFILE"};
  const char* best = nullptr;
  size_t bestLength = 0;
  for (const char* name : kNames) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) continue;
    const std::string& value = it->second;
    // The longest value wins, so a path below the roaming folder becomes "%APPDATA%\..." rather
    // than "%USERPROFILE%\AppData\Roaming\...". For equal lengths the earlier name in kNames
    // stays.
    if (value.size() <= bestLength || !istartsWith(path, value)) continue;
    // The match must end at a folder boundary. "C:\WindowsOld" is not below "C:\Windows", so it
    // becomes "%SystemDrive%\WindowsOld".
    if (path.size() > value.size() && path[value.size()] != '\\') continue;
    best = name;
    bestLength = value.size();
  }
  if (best == nullptr) return std::nullopt;
  return "%" + std::string(best) + "%" + std::string(path.substr(bestLength));
}

}  // namespace nimbrel::platform
