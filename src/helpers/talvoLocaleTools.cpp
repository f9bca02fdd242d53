/*
 * Holds the current language, thread locale, program resource module and forms reloader in one
 * mutex-guarded state, and derives file names, texts and number formats from it and from two
 * constant tables. Language index 0 means English and makes the file and format helpers return
 * their input unchanged. Localized files are looked up by the code of the language's table row,
 * and TCultureInfo::Change builds on that lookup before it replaces the state and runs the
 * reloader. Sizes and counts follow the machine's user locale instead, whatever the UI language
 * is.
 */
#include "helpers/talvoLocaleTools.h"

#include <mutex>

#include "helpers/talvoCommonRes.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

// The position of a row is the language index stored in the state, so English has to stay first:
// index 0 is tested throughout as "no translation". Rows 9 and 11 share locale id 0x416, so an id
// alone does not identify a row.
constexpr std::array<TLanguageRow, kLanguageCount> kLanguages = {{
    {"English", "en", 0x409, "ENU"},
    {"French", "fr", 0x40C, "FRA"},
    {"Zulu", "zu", 0x435, "ZUL"},
    {"Dutch", "nl", 0x413, "NLD"},
    {"German", "de", 0x407, "DEU"},
    {"Spanish", "es", 0x40A, "ESP"},
    {"Italian", "it", 0x410, "ITA"},
    {"Danish", "da", 0x406, "DAN"},
    {"Norwegian", "no", 0x414, "NOR"},
    {"Portuguese (Brazil)", "pt-BR", 0x416, "PTB"},
    {"Swedish", "sv", 0x41D, "SVE"},
    {"Portuguese", "pt", 0x416, "PTB"},
    {"Chinese (Simplified)", "zh-cn", 0x804, "CHS"},
    {"Chinese (Traditional)", "zh-tw", 0x404, "CHT"},
    {"Japanese", "ja", 0x411, "JPN"},
    {"Korean", "ko", 0x412, "KOR"},
}};

// The mutex guards all the other fields. language stays below kLanguageCount because
// SetCurrentLanguage and TCultureInfo::Change check it before storing, which lets readers index
// kLanguages without a test.
struct LocaleState {
  std::mutex mutex;
  uint8_t language = 0;
  uint32_t threadLocale = 0x409;
  TResourceModule programModule;
  std::function<void()> formsReloader;
};
// A local static is built on the first call, so the state is ready even when another file's static
// initialiser asks for it.
LocaleState& state() {
  static LocaleState s;
  return s;
}

// Offset of the extension (the last "." of the last component), or the size when none.
size_t extensionStart(std::string_view name) {
  size_t nameStart = name.find_last_of("\\:");
  nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
  // A dot in front of the name belongs to a folder. In "C:\a.b\file" the dot is at 4 and the name
  // starts at 7, so the result is the size, 11, meaning no extension.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot < nameStart ? name.size() : dot;
}
// The extension must bring its own dot. A name without an extension gets it appended, since the
// cut is then at the end.
std::string changeFileExt(std::string_view name, std::string_view extension) {
  return std::string(name.substr(0, extensionStart(name))) + std::string(extension);
}
// Folder part with its trailing delimiter, and the name after it.
size_t nameStart(std::string_view path) {
  // The colon counts as a delimiter too, so "C:file" splits into "C:" and "file".
  size_t p = path.find_last_of("\\:");
  return p == std::string_view::npos ? 0 : p + 1;
}

}  // namespace

const std::array<TLanguageRow, kLanguageCount>& LanguageTable() { return kLanguages; }

uint8_t CurrentLanguageIndex() {
  std::lock_guard lock(state().mutex);
  return state().language;
}

std::string CurrentLanguageCode() { return kLanguages[CurrentLanguageIndex()].Code; }

// Changes the index alone. The thread locale and the resource module keep their values, unlike in
// TCultureInfo::Change, which sets all three.
void SetCurrentLanguage(uint8_t index) {
  std::lock_guard lock(state().mutex);
  state().language = index < kLanguageCount ? index : 0;
}

uint32_t GetThreadLocale() {
  std::lock_guard lock(state().mutex);
  return state().threadLocale;
}

void SetThreadLocale(uint32_t lcid) {
  std::lock_guard lock(state().mutex);
  state().threadLocale = lcid;
}

std::string GetLocalizedFileName(std::string_view fileName) {
  // The index is read once, so the test and the table lookup use the same language even if another
  // thread switches in between. With French, "setup.exe" becomes "setup.fr", whether or not such a
  // file exists.
  uint8_t language = CurrentLanguageIndex();
  if (language == 0) return std::string(fileName);
  return changeFileExt(fileName, std::string(".") + kLanguages[language].Code);
}

std::string FindLocalizedFile(std::string_view fileName, uint8_t language, bool useCurrent) {
  // Language 0 has two meanings: the current language with useCurrent, plain English without it.
  if (useCurrent && language == 0) language = CurrentLanguageIndex();
  if (language == 0 || language >= kLanguageCount) return std::string(fileName);
  const std::string code = kLanguages[language].Code;
  const size_t start = nameStart(fileName);
  // For French and "C:\app\a.dll" this tries "C:\app\fr\a.dll" first, then "C:\app\a.fr".
  const std::string inSubFolder =
      std::string(fileName.substr(0, start)) + code + "\\" + std::string(fileName.substr(start));
  if (platform::fileExists(inSubFolder)) return inSubFolder;
  const std::string withExtension = changeFileExt(fileName, "." + code);
  if (platform::fileExists(withExtension)) return withExtension;
  return std::string(fileName);
}

TResourceModule LoadResourceLibrary(std::string_view fileName) {
  auto path = platform::toLinuxPath(FindLocalizedFile(fileName, 0, true));
  if (!path) return nullptr;
  return platform::pe::openResourceModule(*path);
}

// The caller gets a shared reference, so a module in use stays alive when Change replaces it.
TResourceModule ProgramResourceModule() {
  std::lock_guard lock(state().mutex);
  return state().programModule;
}

// An empty function switches the reloading off, because Change tests it before the call.
void SetFormsReloader(std::function<void()> reloader) {
  std::lock_guard lock(state().mutex);
  state().formsReloader = std::move(reloader);
}

TFormatSettings FormatSettingsForLocale(uint32_t lcid) {
  struct Row {
    uint32_t lcid;
    char decimal;
    char thousand;
    const char* date;
    const char* shortDate;
    const char* longTime;
  };
  // Locale ids are unique here, so row order does not matter. Every id of kLanguages has a row;
  // 0x809, 0x816 and 0x419 serve user locales that are not UI languages.
  static constexpr Row rows[] = {
      {0x409, '.', ',', "/", "M/d/yyyy", "h:mm:ss AMPM"},
      {0x809, '.', ',', "/", "dd/MM/yyyy", "HH:mm:ss"},
      {0x40C, ',', ' ', "/", "dd/MM/yyyy", "HH:mm:ss"},
      {0x435, '.', ',', "/", "yyyy/MM/dd", "hh:mm:ss AMPM"},
      {0x413, ',', '.', "-", "d-M-yyyy", "H:mm:ss"},
      {0x407, ',', '.', ".", "dd.MM.yyyy", "HH:mm:ss"},
      {0x40A, ',', '.', "/", "dd/MM/yyyy", "H:mm:ss"},
      {0x410, ',', '.', "/", "dd/MM/yyyy", "HH:mm:ss"},
      {0x406, ',', '.', "-", "dd-MM-yyyy", "HH:mm:ss"},
      {0x414, ',', ' ', ".", "dd.MM.yyyy", "HH:mm:ss"},
      {0x416, ',', '.', "/", "dd/MM/yyyy", "HH:mm:ss"},
      {0x41D, ',', ' ', "-", "yyyy-MM-dd", "HH:mm:ss"},
      {0x816, ',', '.', "-", "dd-MM-yyyy", "HH:mm:ss"},
      {0x804, '.', ',', "/", "yyyy/M/d", "H:mm:ss"},
      {0x404, '.', ',', "/", "yyyy/M/d", "AMPM hh:mm:ss"},
      {0x411, '.', ',', "/", "yyyy/MM/dd", "H:mm:ss"},
      {0x412, '.', ',', "-", "yyyy-MM-dd", "AMPM h:mm:ss"},
      {0x419, ',', ' ', ".", "dd.MM.yyyy", "H:mm:ss"},
  };
  for (const auto& r : rows) {
    if (r.lcid == lcid) {
      return TFormatSettings{r.decimal, r.thousand, r.date, ":", r.shortDate, r.longTime};
    }
  }
  // The member defaults of TFormatSettings equal the 0x409 row, so the two have to be kept in
  // step.
  return TFormatSettings{};
}

TFormatSettings UserFormatSettings() {
  // The machine's locale decides, not the UI language: an English UI on a German machine still
  // writes "1,50 KB".
  return FormatSettingsForLocale(platform::Machine::current()->state().locale);
}

// --- TCultureInfo ---

TCultureInfo::TCultureInfo() : FHashTable(113) {}

std::string TCultureInfo::TranslateNativeString(const std::string& native) const {
  auto it = FHashTable.find(native);
  return it == FHashTable.end() ? native : it->second;
}

// The table has no lock, unlike the language state, so registering must not overlap with
// translating on another thread.
void TCultureInfo::RegisterLocalizedString(const std::string& native,
                                           const std::string& localized) {
  FHashTable.emplace(native, localized);
}

void TCultureInfo::AdjustDateTimeFormat(TFormatSettings& settings) const {
  uint8_t language = CurrentLanguageIndex();
  // In English the caller's settings are left as passed, which keeps the user's own regional
  // formats.
  if (language != 0) settings = FormatSettingsForLocale(kLanguages[language].LocaleId);
}

std::string TCultureInfo::FixupHelpFileName(std::string_view fileName) const {
  uint8_t language = CurrentLanguageIndex();
  if (language == 0) return std::string(fileName);
  // Without an extension the split falls at the end, so "help" becomes "help_fr".
  size_t ext = extensionStart(fileName);
  return std::string(fileName.substr(0, ext)) + "_" + kLanguages[language].Code +
         std::string(fileName.substr(ext));
}

// The language's module file must exist (as FindLocalizedFile finds it: a language sub-folder or
// the program's name with the extension "." + code). The module is then opened from the program's
// name with the locale's three-letter abbreviation as extension, else its first two letters.
void TCultureInfo::Change(uint8_t language) {
  if (language >= kLanguageCount || language == CurrentLanguageIndex()) return;
  const std::string program = RunningProgramFileName();
  // FindLocalizedFile hands back its input when it finds no variant, so equality here means that
  // the module file is missing.
  if (FindLocalizedFile(program, language, false) == program) return;
  const std::string abbreviation = kLanguages[language].Abbreviation;
  TResourceModule module;
  // For French and "app.exe" this tries "app.FRA", then "app.FR". Nothing in the state has been
  // touched yet, so a failure leaves the old language fully in place.
  for (const std::string& ext : {"." + abbreviation, "." + abbreviation.substr(0, 2)}) {
    if (auto path = platform::toLinuxPath(changeFileExt(program, ext))) {
      module = platform::pe::openResourceModule(*path);
      if (module) break;
    }
  }
  if (!module) return;
  std::function<void()> reload;
  {
    std::lock_guard lock(state().mutex);
    state().programModule = module;
    state().language = language;
    state().threadLocale = kLanguages[language].LocaleId;
    // The reloader is copied under the lock but called after its release: the mutex is not
    // recursive, and a reloader that asks for the language or the module would otherwise deadlock.
    reload = state().formsReloader;
  }
  if (reload) reload();
}

std::shared_ptr<TCultureInfo> CultureInfo() {
  static auto culture = std::make_shared<TCultureInfo>();
  return culture;
}

// --- texts ---

std::string SizeUnitKB() { return " KB"; }
std::string SizeUnitMB() { return " MB"; }
std::string SizeUnitGB() { return " GB"; }
std::string SizeUnitTB() { return " TB"; }
// No leading blank here, unlike the other units; FormatByteSize adds it.
std::string SizeUnitBytes() { return "bytes"; }

std::string FormatByteSize(uint8_t decimals, int64_t size) {
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  const uint64_t magnitude =
      size < 0 ? static_cast<uint64_t>(-(size + 1)) + 1 : static_cast<uint64_t>(size);
  uint64_t unit;
  std::string unitText;
  if (magnitude >= (uint64_t{1} << 40)) {
    unit = uint64_t{1} << 40;
    unitText = SizeUnitTB();
  } else if (magnitude >= (uint64_t{1} << 30)) {
    unit = uint64_t{1} << 30;
    unitText = SizeUnitGB();
  } else if (magnitude >= (uint64_t{1} << 20)) {
    unit = uint64_t{1} << 20;
    unitText = SizeUnitMB();
  } else if (magnitude >= 1024) {
    unit = 1024;
    unitText = SizeUnitKB();
  } else {
    return std::to_string(size) + " " + SizeUnitBytes();
  }
  const uint64_t whole = magnitude / unit;
  const uint64_t rest = magnitude % unit;
  const std::string sign = size < 0 ? "-" : "";
  // So -1536 gives "-1 KB" and 2048 gives "2 KB", whatever the decimals.
  if (size < 0 || rest == 0 || decimals == 0) {
    // Whole units, truncated toward zero (the fraction of a negative size is never above 0).
    return sign + std::to_string(whole) + unitText;
  }
  // Whole + rest / unit by long division to the decimals, then rounded half up, exactly.
  std::string digits = std::to_string(whole);
  uint64_t remainder = rest;
  for (unsigned i = 0; i < decimals; ++i) {
    // The remainder is below the unit, at most 2^40, so ten times it fits 64 bits. For 1536 with 2
    // decimals, 512 * 10 / 1024 gives 5, then 0, and digits is "150".
    remainder *= 10;
    digits.push_back(static_cast<char>('0' + remainder / unit));
    remainder %= unit;
  }
  // The carry runs left through the nines, but the unit was chosen before: 1048575 with 2 decimals
  // turns "102399" into "102400" and prints "1024.00 KB".
  if (remainder * 2 >= unit) {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // Only nines: 10239 with 2 decimals gives "999", which becomes "1000" and prints "10.00 KB".
    // The separator's place is therefore counted from the right below.
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  const size_t integerDigits = digits.size() - decimals;
  return digits.substr(0, integerDigits) + UserFormatSettings().DecimalSeparator +
         digits.substr(integerDigits) + unitText;
}

std::string TextBefore(std::string_view text, std::string_view marker) {
  size_t pos = platform::ifind(text, marker);
  if (pos == std::string_view::npos || pos == 0) return {};
  return std::string(text.substr(0, pos));
}

std::string TextAfter(std::string_view text, std::string_view marker) {
  if (marker.empty()) return {};  // an empty marker occurs nowhere
  size_t pos = platform::ifind(text, marker);
  if (pos == std::string_view::npos) return {};
  return std::string(text.substr(pos + marker.size()));
}

std::string ExtractProgramFromCommand(std::string_view command, bool keepPath) {
  std::string program(platform::trimText(command));
  if (program.empty()) return program;
  if (program.front() == '"') {
    program.erase(0, 1);
    size_t quote = program.find('"');
    if (quote != std::string::npos) program.resize(quote);
    program = std::string(platform::trimText(program));
  }
  if (program.size() > 2) {
    // The search skips the drive's own colon at index 1. A later colon starts another path:
    // "C:\App\run.exe D:\x.txt" is cut to "C:\App\run.exe D", and the extension step then drops "
    // D".
    size_t colon = program.find(':', 2);
    if (colon != std::string::npos) {
      size_t cut = colon;
      if (program[colon - 1] == '\\') --cut;
      program.resize(cut);
    }
  }
  std::erase(program, '"');
  {
    std::string_view trimmed = platform::trimText(program);
    size_t extAt = extensionStart(trimmed);
    std::string ext(trimmed.substr(extAt));
    // Only a blank after the extension's dot ends the program, so blanks in folder names survive:
    // "C:\Program Files\a.exe /s" keeps everything up to ".exe".
    if (size_t blank = ext.find(' '); blank != std::string::npos) ext.resize(blank);
    if (!ext.empty()) {
      size_t pos = program.find(ext, 1);
      if (pos != std::string::npos) program.resize(pos + ext.size());
    }
  }
  if (!program.empty() && program.back() == '#') program.pop_back();
  if (!keepPath) program = program.substr(nameStart(program));
  return program;
}

// The answer tells only whether the command had text. A command of two quotes returns true with an
// empty result.
bool ExtractProgramFromCommand(std::string_view command, bool keepPath, std::string& result) {
  result = ExtractProgramFromCommand(command, keepPath);
  return !platform::trimText(command).empty();
}

std::string FormatThousands(int64_t value) {
  const char separator = UserFormatSettings().ThousandSeparator;
  const uint64_t magnitude =
      value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where a multiple of three digits remains: "12345" gets it at i = 2. The
    // test i > 0 keeps "123" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string FormatTotalProgress(int percent) {
  return "Total Progress: " + std::to_string(percent) + "%";
}

}  // namespace nimbrel
