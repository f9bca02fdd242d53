/*
 * Splits a startup command line into file name and parameters, tries to resolve the name to an
 * existing file, and reads facts about that file on demand. SetFullCommandLine comes first: it
 * expands and unwraps the text, sets the link and existence flags and clears the version texts.
 * The getters depend on those flags and keep what they find in a lazily created Facts, so the
 * file's contents are read only when a getter needs them. Existence checks go through
 * StartupFileExists, which remembers its answers per thread while a TStartupFileExistenceMemo
 * lives.
 */
#include "tools/startup/talvoFileSummary.h"

#include <array>
#include <unordered_map>

#include "helpers/md5.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoDigiSign.h"
#include "helpers/talvoFileTools.h"
#include "platform/pe/language_names.h"
#include "platform/pe/pe_image.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

// The order decides: where both tool.exe and tool.dll lie in a folder, the name tool resolves to
// tool.exe.
constexpr std::array<std::string_view, 5> kSearchExtensions = {".exe", ".dll", ".com", ".bat",
                                                               ".cmd"};
constexpr std::string_view kUnknown = "[Unknown]";

void removeEvery(std::string& text, std::string_view what) {
  for (size_t pos = platform::ifind(text, what); pos != std::string::npos;
       pos = platform::ifind(text, what, pos)) {
    text.erase(pos, what.size());
  }
}

// The part of a path after its last "\" or ":".
std::string_view filePart(std::string_view path) {
  size_t cut = StartupLastOf(path, '\\', ':');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The extension of the file part, with its dot; empty when it has none.
std::string_view extensionOf(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name does not count: C:\a.b\tool has no
  // extension.
  std::string_view name = filePart(path);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The first place where text, its ASCII letters lower-cased, holds pattern (lower case, its
// first character no letter).
size_t findLowered(std::string_view text, std::string_view pattern) {
  for (size_t at = text.find(pattern[0]); at != std::string_view::npos;
       at = text.find(pattern[0], at + 1)) {
    // The rest of the text only shrinks from one candidate to the next, so no later one can fit
    // either. The check also keeps at + k inside the text.
    if (text.size() - at < pattern.size()) break;
    size_t k = 1;
    while (k < pattern.size()) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != pattern[k]) break;
      ++k;
    }
    if (k == pattern.size()) return at;
  }
  return std::string_view::npos;
}

bool isAbsolute(std::string_view path) {
  // A drive prefix counts even without a backslash after it, and a leading backslash covers both
  // \folder\x and \\server\x.
  return (path.size() >= 2 && path[1] == ':') || (!path.empty() && path[0] == '\\');
}

// The first existing file of base and base with each search extension.
std::optional<std::string> withSearchExtensions(const std::string& base) {
  if (StartupFileExists(base)) return base;
  for (std::string_view ext : kSearchExtensions) {
    std::string candidate = base + std::string(ext);
    if (StartupFileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

// Existence by path as first asked for (a listing asks the same spelling again and again),
// and by the upper-cased path, which decides.
struct ExistenceMemo {
  // Transparent hashing, with std::equal_to<> beside it, lets find take a string_view as it is,
  // without building a string for the lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> bySpelling;
  std::unordered_map<std::string, bool> byUpperCase;
};

// The memo of the thread's outermost TStartupFileExistenceMemo.
thread_local std::unique_ptr<ExistenceMemo> existenceMemo;

std::optional<platform::pe::PeImage> imageOf(const std::string& fileName) {
  // A path that cannot be mapped gives no image, which the callers treat like a file without
  // version data or icon.
  auto path = platform::toLinuxPath(fileName);
  if (!path) return std::nullopt;
  return platform::pe::PeImage::parseFile(*path);
}

}  // namespace

TStartupFileExistenceMemo::TStartupFileExistenceMemo() {
  // The outermost object on a thread creates the memo and owns it; a nested one finds it there and
  // shares its answers.
  if (existenceMemo) return;
  existenceMemo = std::make_unique<ExistenceMemo>();
  owner_ = true;
}

TStartupFileExistenceMemo::~TStartupFileExistenceMemo() {
  // A nested object leaves the memo alone, so the outer one's answers survive it. The memo is
  // thread-local, so its owner has to be destroyed on the thread that made it.
  if (!owner_) return;
  existenceMemo.reset();
}

// Without a memo the disk is asked at every call. With one, an answer holds until the memo ends,
// even if the file appears or goes meanwhile. Asking for C:\A.exe and then c:\a.exe checks the
// disk once: the second spelling misses the first map, hits the upper-cased key and is then stored
// under its own spelling.
bool StartupFileExists(std::string_view path) {
  if (!existenceMemo) return FileExistsWithSysnative(path);
  auto spelled = existenceMemo->bySpelling.find(path);
  if (spelled != existenceMemo->bySpelling.end()) return spelled->second;
  std::string key = platform::toUpper(path);
  auto it = existenceMemo->byUpperCase.find(key);
  const bool exists =
      it != existenceMemo->byUpperCase.end() ? it->second : FileExistsWithSysnative(path);
  if (it == existenceMemo->byUpperCase.end())
    existenceMemo->byUpperCase.emplace(std::move(key), exists);
  existenceMemo->bySpelling.emplace(std::string(path), exists);
  return exists;
}

std::string TtalvoFileSummary::FullCommandLine() const {
  std::string line = FFileName;
  line += ParamsSeparator();
  line += FFileParams;
  return line;
}

std::string TtalvoFileSummary::PrepareFileName(std::string_view commandLine) {
  std::string text = ExpandEnvironmentVarsLong(platform::trimText(commandLine));
  // Every wrapper holds "32" or "://", which upper-casing leaves as they are: a text without
  // either holds none. Else the text is upper-cased once to see which it holds.
  if (text.find("32") == std::string::npos && text.find("://") == std::string::npos) return text;
  std::string upper = platform::toUpper(text);
  // The upper-cased copy serves only to test for a wrapper; the removal works on the text itself,
  // so the copy is rebuilt before the next test. For example, rundll32.exe shell32.dll,Run becomes
  // shell32.dll,Run, which SetFullCommandLine then splits into shell32.dll and Run.
  for (std::string_view wrapper : {"RUNDLL32.EXE ", "RUNDLL32 ", "RES://", "FILE:///"}) {
    if (upper.find(wrapper) == std::string::npos) continue;
    removeEvery(text, wrapper);
    upper = platform::toUpper(text);
  }
  return text;
}

void TtalvoFileSummary::SetFullCommandLine(std::string_view commandLine) {
  // A line without a variable or a wrapper (both hold "%", "32" or "://") is prepared as it
  // stands, trimmed: it is split where it lies.
  std::string prepared;
  std::string_view text = platform::trimText(commandLine);
  if (text.find('%') != std::string_view::npos || text.find("32") != std::string_view::npos ||
      text.find("://") != std::string_view::npos) {
    prepared = PrepareFileName(commandLine);
    text = platform::trimText(prepared);
  }
  std::string_view nameText = text;
  std::string_view params;
  if (!text.empty() && text[0] == '"') {
    size_t close = text.find('"', 1);
    if (close != std::string_view::npos) {
      nameText = text.substr(1, close - 1);
      // Skips the quote and the one character after it. When the closing quote ends the text,
      // close + 2 is one past its size and substr would throw, so the parameters stay empty.
      params = close + 2 <= text.size() ? text.substr(close + 2) : std::string_view();
    }
  } else if (text.find("%SystemRoot%") != std::string_view::npos) {
    size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
      nameText = text.substr(0, blank);
      params = text.substr(blank + 1);
    }
  } else {
    bool split = false;
    // The order of the patterns decides, not their place in the text: a.dll b.exe /x is split
    // after b.exe, because .exe is tried before .dll.
    for (std::string_view pattern :
         {".exe ", ".dll ", ".com ", ".bat ", ".cmd ", ".exe,", ".dll,"}) {
      size_t at = findLowered(text, pattern);
      if (at == std::string_view::npos) continue;
      // The extension stays with the name and the separator is dropped: in C:\a.exe /s the match
      // is at 4, so the name is the first 8 characters and the parameters start at 9.
      nameText = text.substr(0, at + 4);
      params = text.substr(at + 5);
      split = true;
      break;
    }
    if (!split) {
      size_t at = text.find(" /");
      if (at != std::string_view::npos) {
        nameText = text.substr(0, at);
        // The slash stays with the parameters: notepad /p gives notepad and /p.
        params = text.substr(at + 1);
      }
    }
  }
  // Copies: the line may be a view of this summary's own texts.
  std::string name(nameText);
  std::string paramsText(params);
  FIsLink = name.find("://") != std::string::npos;
  if (FExpandEnv && !FIsLink && name.find('%') != std::string::npos)
    name = ExpandEnvironmentVarsLong(name);
  bool noExtension = extensionOf(name).empty();
  if (!FIsLink && FExpandEnv && (FFindLocation || noExtension)) {
    // A name with a backslash or colon but no extension is tried only where it points, so sub\tool
    // does not reach the standard folders. If no candidate exists, the name stays as given.
    if (noExtension && name.find_first_of("\\:") != std::string::npos) {
      if (auto found = withSearchExtensions(name)) name = *found;
    } else if (FFindLocation && !name.empty() && !isAbsolute(name)) {
      // A folder joined to an absolute path names nothing, so only relative names are looked
      // for in the standard folders; the program's folder stands for the current folder.
      for (const std::string& folder : {GetWindowsFolder(), GetSystemFolder(), ExeFolder()}) {
        if (folder.empty()) continue;
        if (auto found = withSearchExtensions(IncludeTrailingBackslashW(folder) + name)) {
          name = *found;
          break;
        }
      }
    }
  }
  FFileName = std::move(name);
  FFileParams = std::move(paramsText);
  FFileExists = !FIsLink && StartupFileExists(FFileName);
  ClearVersionTexts();
}

TtalvoFileSummary::Facts& TtalvoFileSummary::facts() {
  if (!FFacts) FFacts = std::make_unique<Facts>();
  return *FFacts;
}

// The version texts and the icon are forgotten; the digest, the signer and the size kept.
void TtalvoFileSummary::ClearVersionTexts() {
  if (!FFacts) return;
  for (std::string* text :
       {&FFacts->version, &FFacts->description, &FFacts->company, &FFacts->internalName,
        &FFacts->language, &FFacts->originalName, &FFacts->product, &FFacts->productVersion})
    text->clear();
  // With the flags down, the next getter reads from the file now named instead of taking the empty
  // texts as its answer.
  FFacts->versionLoaded = false;
  FFacts->languageLoaded = false;
  FFacts->defaultIcon.reset();
  FFacts->iconLoaded = false;
}

void TtalvoFileSummary::SetProperties(std::string_view fullCommandLine, std::string_view version,
                                      std::string_view description, std::string_view company,
                                      std::string_view internalName, std::string_view language,
                                      std::string_view originalName, std::string_view product,
                                      std::string_view productVersion, std::string_view md5,
                                      bool expandEnv) {
  FExpandEnv = expandEnv;
  // Has to come after FExpandEnv is set, which it reads, and before the texts are filled, because
  // it clears them.
  SetFullCommandLine(fullCommandLine);
  Facts& f = facts();
  f.version = version;
  f.description = description;
  f.company = company;
  f.internalName = internalName;
  f.language = language;
  f.originalName = originalName;
  f.product = product;
  f.productVersion = productVersion;
  f.md5 = md5;
}

std::string TtalvoFileSummary::ShortLoweredFileName() const {
  // A link is only lower-cased; the shortening is meant for file names and runs on a copy, leaving
  // FFileName as it is.
  if (FIsLink) return platform::toLowerAscii(FFileName);
  std::string name = FFileName;
  GetShortCommandLine(name);
  return platform::toLowerAscii(name);
}

void TtalvoFileSummary::LoadVersionInfo() {
  Facts& f = facts();
  // Set before reading, so a file without readable version data is not opened again for each empty
  // text.
  f.versionLoaded = true;
  std::optional<platform::pe::VersionInfo> info;
  if (!FIsLink && FFileExists) {
    if (auto image = imageOf(FFileName)) info = image->versionInfo();
  }
  struct Field {
    std::string* text;
    const char* name;
  };
  for (const Field& field :
       {Field{&f.version, "FileVersion"}, Field{&f.description, "FileDescription"},
        Field{&f.productVersion, "ProductVersion"}, Field{&f.company, "CompanyName"},
        Field{&f.internalName, "InternalName"}, Field{&f.originalName, "OriginalFilename"},
        Field{&f.product, "ProductName"}}) {
    // The placeholder stands for version data that is missing as a whole; when the data exists but
    // lacks one entry, that text is just empty.
    if (!info) {
      *field.text = FUseUnknownStr ? std::string(kUnknown) : std::string();
    } else {
      *field.text = info->value(field.name).value_or(std::string());
    }
  }
}

const std::string& TtalvoFileSummary::VersionText(std::string Facts::*field) {
  Facts& f = facts();
  // A text preset by SetProperties is returned without opening the file. Otherwise one load fills
  // the seven fields together, and after it an empty text is a valid answer.
  if ((f.*field).empty() && !f.versionLoaded) LoadVersionInfo();
  return f.*field;
}

const std::string& TtalvoFileSummary::Version() { return VersionText(&Facts::version); }
const std::string& TtalvoFileSummary::Description() { return VersionText(&Facts::description); }
const std::string& TtalvoFileSummary::Company() { return VersionText(&Facts::company); }
const std::string& TtalvoFileSummary::InternalName() { return VersionText(&Facts::internalName); }
const std::string& TtalvoFileSummary::OriginalName() { return VersionText(&Facts::originalName); }
const std::string& TtalvoFileSummary::Product() { return VersionText(&Facts::product); }
const std::string& TtalvoFileSummary::ProductVersion() {
  return VersionText(&Facts::productVersion);
}

const std::string& TtalvoFileSummary::Language() {
  Facts& f = facts();
  if (!f.language.empty() || f.languageLoaded) return f.language;
  f.languageLoaded = true;
  std::optional<platform::pe::VersionInfo> info;
  if (!FIsLink && FFileExists) {
    if (auto image = imageOf(FFileName)) info = image->versionInfo();
  }
  if (info && !info->translations.empty()) {
    // The first translation entry names the language, cut to 128 bytes; further entries are
    // ignored.
    f.language = platform::pe::languageName(info->translations.front().first).substr(0, 128);
  } else {
    f.language = FUseUnknownStr ? std::string(kUnknown) : std::string();
  }
  return f.language;
}

const std::string& TtalvoFileSummary::MD5() {
  Facts& f = facts();
  // An empty digest means not computed yet, so a preset one is kept and the file is not hashed.
  if (f.md5.empty() && FFileExists) f.md5 = MD5Print(MD5File(FFileName));
  return f.md5;
}

const TFileIcon* TtalvoFileSummary::DefaultIcon() {
  Facts& f = facts();
  if (!f.iconLoaded && FFileExists) {
    // Set before parsing, so a file without an icon is parsed for it only once.
    f.iconLoaded = true;
    if (auto image = imageOf(FFileName)) {
      if (auto ico = image->iconFile())
        f.defaultIcon = std::make_unique<TFileIcon>(TFileIcon{*ico});
    }
  }
  // Facts keeps ownership: the pointer is null without an icon and dies with the next
  // SetFullCommandLine, which drops the icon.
  return f.defaultIcon.get();
}

const std::string& TtalvoFileSummary::NameOfSigner() {
  Facts& f = facts();
  // A flag of its own is needed because an unsigned file leaves the name empty, and testing the
  // name would repeat the check at each call. With several signatures, the first one gives the
  // name.
  if (!f.signatureChecked && FFileExists) {
    TDigiSign sign;
    sign.SetFileName(FFileName);
    f.nameOfSigner = sign.SignatureList().Count() > 0 ? sign.SignatureList().Items(0).SignerName()
                                                      : std::string();
    f.signatureChecked = true;
  }
  return f.nameOfSigner;
}

int64_t TtalvoFileSummary::FileSize() {
  Facts& f = facts();
  // Zero means not asked yet, so the size of an empty file is looked up again at each call.
  if (f.fileSize == 0 && FFileExists)
    f.fileSize = static_cast<int64_t>(GetFileSize64ByFind(FFileName));
  return f.fileSize;
}

}  // namespace nimbrel
