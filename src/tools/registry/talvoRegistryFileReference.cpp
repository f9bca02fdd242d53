#include "tools/registry/talvoRegistryFileReference.h"

#include <memory>
#include <mutex>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

// The answers of the scope living on this thread, by path as asked (any letter case).
struct PathAnswers {
  struct Hash {
    size_t operator()(const std::string& s) const { return platform::INameHash{}(s); }
  };
  struct Equal {
    bool operator()(const std::string& a, const std::string& b) const {
      return platform::iequals(a, b);
    }
  };
  std::unordered_map<std::string, bool, Hash, Equal> byPath;
};
thread_local std::unique_ptr<PathAnswers> answers;

bool LookUpPath(std::string_view path) {
  if (platform::pathExists(path)) return true;
  if (!IsWindows64Bit()) return false;
  const size_t at = platform::ifind(path, "System32");
  if (at == std::string_view::npos) return false;
  const TOSVersion os = GetOSVersion();
  if (os == TOSVersion::osWinNT || os == TOSVersion::osWin2000 || os == TOSVersion::osWinXP)
    return PathExistsNoRedirect(path, true);
  std::string native(path);
  native.replace(at, 8, "Sysnative");
  return platform::pathExists(native);
}

// The number of UTF-16 code units of a UTF-8 text.
size_t Utf16Length(std::string_view text) {
  size_t n = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++n;  // a code point starts here
    if (c >= 0xF0) ++n;           // one beyond the basic plane takes a surrogate pair
  }
  return n;
}

// Every occurrence of from (ignoring case) replaced by to.
std::string ReplaceAllNoCase(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = platform::ifind(text, from, at)) != std::string_view::npos;) {
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The text cut right after the first of the program extensions it holds, tried in this order.
std::string ProgramPart(const std::string& lowered) {
  for (const char* ext : {".exe", ".dll", ".ocx", ".tlb"}) {
    const size_t at = lowered.find(ext);
    if (at != std::string::npos) return lowered.substr(0, at + 4);
  }
  return lowered;
}

bool IsFixedDriveRoot(std::string_view text) {
  if (text.size() < 3 || (text[2] != '\\' && text[2] != '/')) return false;
  return platform::driveType(text.substr(0, 3)) == platform::DriveType::Fixed;
}

// Steps a to g of one candidate: true when it exists or is not to be judged.
bool CandidateExists(std::string candidate) {
  if (!candidate.empty() && candidate.front() == '"') {
    candidate.erase(0, 1);
    const size_t quote = candidate.find('"');
    if (quote != std::string::npos) candidate.resize(quote);
  }
  if (candidate.size() < 2 || candidate[1] != ':') return true;
  if (!IsFixedDriveRoot(candidate)) return true;
  if (PathExistsWithRedirection(candidate)) return true;
  const std::string lowered = platform::toLowerAscii(candidate);
  if (lowered.find("svchost") != std::string::npos || lowered.find("msiexec") != std::string::npos)
    return true;
  return PathExistsWithRedirection(ProgramPart(lowered));
}

}  // namespace

std::string RegistryWindowsFolder() {
  // Read once for each current machine: every judged text asks for it.
  static std::mutex mutex;
  static uint64_t machine = ~uint64_t{0};
  static std::string folder;
  std::lock_guard lock(mutex);
  if (machine != platform::Machine::currentChanges()) {
    folder = GetWindowsFolder();
    while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    machine = platform::Machine::currentChanges();
  }
  return folder;
}

bool StartsWithWindowsFolder(std::string_view text) {
  return platform::istartsWith(text, RegistryWindowsFolder());
}

TRegistryPathCache::TRegistryPathCache() : active_(answers == nullptr) {
  if (active_) answers = std::make_unique<PathAnswers>();
}

TRegistryPathCache::~TRegistryPathCache() {
  if (active_) answers.reset();
}

bool PathExistsWithRedirection(std::string_view path) {
  if (answers == nullptr) return LookUpPath(path);
  std::string key(path);
  if (auto it = answers->byPath.find(key); it != answers->byPath.end()) return it->second;
  const bool exists = LookUpPath(path);
  answers->byPath.emplace(std::move(key), exists);
  return exists;
}

bool RegistryPathExists(std::string_view text, bool skipWindowsFolder) {
  if (Utf16Length(text) <= 3) return true;
  if (text.find_first_of(",;|?*<>=") != std::string_view::npos) return true;
  const std::string main = text.find('%') == std::string_view::npos
                               ? std::string(text)
                               : ExpandEnvironmentVarsLong(text);
  std::string alternative;
  if (IsWindows64Bit()) {
    if (platform::ifind(text, "%ProgramFiles%") != std::string_view::npos) {
      alternative =
          ExpandEnvironmentVarsLong(ReplaceAllNoCase(text, "%ProgramFiles%", "%ProgramW6432%"));
    } else if (platform::ifind(text, "%CommonProgramFiles%") != std::string_view::npos) {
      alternative = ExpandEnvironmentVarsLong(
          ReplaceAllNoCase(text, "%CommonProgramFiles%", "%CommonProgramW6432%"));
    }
  }
  if (skipWindowsFolder && StartsWithWindowsFolder(main)) return true;
  if (CandidateExists(main)) return true;
  if (alternative.empty()) return false;
  return CandidateExists(alternative);
}

}  // namespace nimbrel
