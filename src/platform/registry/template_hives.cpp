/*
 * Builds the hive files a machine folder still lacks out of built-in .reg texts.
 * createTemplateHives reads the machine state, turns each hive's Windows path into a host path and
 * fills the text's placeholders, and makeHive loads the result into a temporary hive that is moved
 * to its final name once flushed. The makeHive calls share one lock file under run, so that folder
 * is created first. Errors are not reported to the caller: a hive that could not be made stays
 * absent, and a later call tries it again.
 */
#include "platform/registry/template_hives.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/registry/hive_store.h"
#include "platform/registry/reg_text.h"
#include "platform/registry/regf_writer.h"
#include "platform/text.h"
#include "resources/registry_templates.h"

namespace nimbrel::platform {

namespace {

// Escapes a value for the inside of a quoted .reg string, where backslash and quote need a
// backslash before them: C:\Users becomes C:\\Users.
std::string regEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Writes text as .reg data of type 2 (expandable string): the UTF-16LE bytes with a two-byte
// terminator, as comma-separated hex. "A" gives hex(2):41,00,00,00.
std::string expandHex(std::string_view text) {
  std::string bytes = utf8ToUtf16le(text) + std::string(2, '\0');
  std::string out = "hex(2):";
  for (size_t i = 0; i < bytes.size(); ++i) {
    char b[4];
    // The cast to uint8_t comes first because a negative char would widen to eight hex digits,
    // which do not fit the four-byte buffer.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
    if (i) out += ',';
    out += b;
  }
  return out;
}

// Maps a Windows path with a drive letter to a path below root, or returns an empty path when
// there is no drive letter. With drive C kept in folder "c", C:\Windows becomes root/c/Windows.
std::filesystem::path linuxPath(const std::filesystem::path& root, const MachineState& state,
                                std::string_view winPath) {
  if (winPath.size() < 2 || winPath[1] != ':') return {};
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(winPath[0])));
  std::filesystem::path drive;
  // The loop does not stop at a match, so the last entry for a letter wins. Entries without a
  // folder are passed over and leave the default drives/<letter>.
  for (const DriveEntry& d : state.drives)
    if (std::toupper(static_cast<unsigned char>(d.letter)) == letter && !d.folder.empty())
      drive = root / d.folder;
  if (drive.empty()) drive = root / "drives" / std::string(1, letter);
  std::filesystem::path p = drive;
  for (std::string_view part : splitKeyPath(winPath.substr(2))) {
    // A dot part refuses the whole path instead of being resolved. The caller skips a hive whose
    // path comes back empty.
    if (part == "." || part == "..") return {};
    p /= std::string(part);
  }
  return p;
}

// Makes one hive beside its target under a temporary name, so that a half-loaded hive is never
// seen under the real one.
bool makeHive(const std::filesystem::path& target, std::string_view text, std::string_view prefix,
              std::string_view rootName, std::string_view recordedName,
              const std::filesystem::path& lockPath) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  std::filesystem::path temp = target.string() + ".template";
  if (writeEmptyHive(temp, rootName, recordedName)) return false;
  bool ok = false;
  {
    // The inner block ends the store's lifetime before the file is renamed or removed below.
    HiveRegistryStore store(temp, lockPath);
    // Each step runs only when the one before it succeeded, so a text that failed to load is not
    // flushed.
    ok = store.openError().empty() && loadRegText(text, store, prefix) == regerr::Success &&
         store.flush() == regerr::Success;
  }
  if (ok) std::filesystem::rename(temp, target, ec);
  if (!ok || ec) std::filesystem::remove(temp, ec);
  return ok && !ec;
}

}  // namespace

std::optional<std::string_view> templateHiveText(std::string_view name) {
  return resources::registry_templates().find("REGTEXT", name);
}

std::string fillTemplatePlaceholders(std::string_view text, const MachineState& state) {
  // Gives the unescaped value of a placeholder name, or nothing for an unknown name. The callers
  // choose the escaping, since it differs between quoted text and hex data.
  auto raw = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "USERNAME") return state.userName;
    if (name == "USERSID") return state.userSid;
    if (name == "USERPROFILE") return state.userProfile;
    if (name == "SYSTEMROOT") return state.systemRoot;
    if (name == "COMPUTERNAME") return state.computerName;
    return std::nullopt;
  };
  std::string out;
  size_t pos = 0;
  // pos marks the end of the text already handled. In a{{USERNAME}}b the braces open at 1 and
  // close at 11, the name is the 8 characters from 3, and pos moves on to 13. Filled-in values are
  // not scanned again.
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    // Braces that are never closed end the scan, and the append after the loop copies the rest as
    // it stands, from pos on.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 2, close - open - 2);
    // Inside EXPAND the names stand in single braces, as in {{EXPAND:{USERPROFILE}\Temp}}. The
    // values need no escaping there because the whole string is turned into hex bytes.
    if (name.substr(0, 7) == "EXPAND:") {
      std::string inner(name.substr(7));
      // placeholders inside an expandable string are filled unescaped
      std::string filled;
      size_t p = 0;
      while (true) {
        size_t a = inner.find('{', p);
        if (a == std::string::npos) break;
        filled += inner.substr(p, a - p);
        size_t b = inner.find('}', a);
        if (b == std::string::npos) break;
        auto v = raw(inner.substr(a + 1, b - a - 1));
        filled += v ? *v : inner.substr(a, b - a + 1);
        p = b + 1;
      }
      filled += inner.substr(std::min(p, inner.size()));
      out += expandHex(filled);
    } else if (auto v = raw(name)) {
      out += regEscape(*v);
    } else {
      // An unknown name is copied through with its braces.
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string userClassesHivePath(const MachineState& state) {
  return state.userProfile +
         (state.os.major < 6 ? "\\Local Settings\\Application Data" : "\\AppData\\Local") +
         "\\Microsoft\\Windows\\UsrClass.dat";
}

void createTemplateHives(const std::filesystem::path& machineRoot) {
  MachineState state;
  {
    std::ifstream in(machineRoot / "machine.json", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // The false argument turns parse exceptions off, so broken JSON comes back as a discarded
      // value and the default state stays in use.
      nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
      if (!j.is_discarded()) {
        try {
          state = j.get<MachineState>();
        } catch (const std::exception&) {
          state = MachineState();
        }
      }
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(machineRoot / "run", ec);
  const std::filesystem::path lock = machineRoot / "run" / "registry-template.lock";
  std::string config = state.systemRoot + "\\System32\\config\\";
  // One hive to make: name picks the built-in text, and winPath gives both the target file and the
  // name recorded in the hive.
  struct Hive {
    const char* name;
    std::string winPath;
    const char* prefix;
    const char* rootName;
  };
  const Hive hives[] = {
      {"SOFTWARE", config + "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
       "CMI-CreateHive{199DAFC2-6F16-4946-BF90-5A3FC3A60902}"},
      {"SYSTEM", config + "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM",
       "CMI-CreateHive{2A7FB991-7BBE-4F9D-B91E-7CB51D4737F5}"},
      {"NTUSER", state.userProfile + "\\NTUSER.DAT", "HKEY_CURRENT_USER",
       "CMI-CreateHive{D43B12B8-09B5-40DB-B4F6-F6DFEB78DAEC}"},
      {"UsrClass", userClassesHivePath(state), "HKEY_CURRENT_USER\\Software\\Classes",
       "CMI-CreateHive{0A9E2F49-1B8F-4E0C-8A3B-7F6E1D2C3B4A}"},
  };
  for (const Hive& h : hives) {
    std::filesystem::path target = linuxPath(machineRoot, state, h.winPath);
    // symlink_status does not follow links, so even a link that leads nowhere counts as an
    // existing hive and is left alone.
    if (target.empty() || std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
      continue;
    auto text = templateHiveText(h.name);
    if (!text) continue;
    // The recorded name is the Windows path without its drive, such as
    // \Windows\System32\config\SOFTWARE. The min keeps substr from throwing on a path shorter than
    // two characters.
    std::string recorded = h.winPath.substr(std::min<size_t>(2, h.winPath.size()));
    makeHive(target, fillTemplatePlaceholders(*text, state), h.prefix, h.rootName, recorded, lock);
  }
}

}  // namespace nimbrel::platform
