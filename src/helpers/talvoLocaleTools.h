// The program's UI languages and locale services: the language table, the current language,
// language variants of files and resource libraries, the table of translated native strings
// (TCultureInfo), byte sizes, text before/after a marker, the program part of a shell command,
// and the "Total Progress" caption.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/pe/module_resources.h"

namespace nimbrel {

//! One row of the language table.
struct TLanguageRow {
  const char* Name;
  const char* Code;
  uint32_t LocaleId;
  const char* Abbreviation;  //!< the locale's three-letter abbreviation (LOCALE_SABBREVLANGNAME)
};

constexpr uint8_t kLanguageCount = 16;
//! The 16 UI languages in their order; index 0 is English, the default.
const std::array<TLanguageRow, kLanguageCount>& LanguageTable();

//! The current language (index 0..15) and its code ("pt-BR").
uint8_t CurrentLanguageIndex();
std::string CurrentLanguageCode();
//! Makes a table row the current language (out-of-range indexes select English).
void SetCurrentLanguage(uint8_t index);

//! The thread locale (LCID) the program runs under; 0x409 until InitLocale sets it.
uint32_t GetThreadLocale();
void SetThreadLocale(uint32_t lcid);

//! FileName with its extension replaced by "." + code when the current language is not English.
std::string GetLocalizedFileName(std::string_view fileName);
//! The language's variant of a file: with useCurrent and language 0 the current language is
//! taken; for English fileName itself; otherwise the first existing of folder + code + "\" +
//! name and the name with the extension "." + code, else fileName.
std::string FindLocalizedFile(std::string_view fileName, uint8_t language, bool useCurrent);

using TResourceModule = std::shared_ptr<const platform::pe::ModuleResources>;
//! The resources of FindLocalizedFile(fileName, 0, true), read as data; null when it cannot be
//! opened.
TResourceModule LoadResourceLibrary(std::string_view fileName);
//! The resource module the program's localized strings come from; null for the built-in
//! (English) resources.
TResourceModule ProgramResourceModule();

//! The parts of the format settings that the program's texts use.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongTimeFormat = "h:mm:ss AMPM";
};
//! The settings Windows has for a locale (LCID); English (United States) for unknown locales.
TFormatSettings FormatSettingsForLocale(uint32_t lcid);
//! The user's settings: those of the machine's user locale (machine.json "locale").
TFormatSettings UserFormatSettings();

//! The program's table of native (English) texts and their translations.
class TCultureInfo {
 public:
  TCultureInfo();
  //! The registered translation of native, or native itself.
  std::string TranslateNativeString(const std::string& native) const;
  //! Registers the pair unless native is registered already (the first registration wins).
  void RegisterLocalizedString(const std::string& native, const std::string& localized);
  //! Outside English the settings become those of the current language's locale.
  void AdjustDateTimeFormat(TFormatSettings& settings) const;
  //! Outside English "_" + code goes before the extension (help.chm -> help_fr.chm).
  std::string FixupHelpFileName(std::string_view fileName) const;
  //! Switches the UI language while the program runs (see talvoLocaleTools.cpp); nothing changes
  //! when the language's module file is missing or cannot be opened.
  void Change(uint8_t language);

 private:
  std::unordered_map<std::string, std::string> FHashTable;
};

//! The program's culture object, made on first use.
std::shared_ptr<TCultureInfo> CultureInfo();

//! What re-reads the open forms' texts after a language change (the window layer installs it).
void SetFormsReloader(std::function<void()> reloader);

//! Size units (resource strings).
std::string SizeUnitKB();     // " KB"
std::string SizeUnitMB();     // " MB"
std::string SizeUnitGB();     // " GB"
std::string SizeUnitTB();     // " TB"
std::string SizeUnitBytes();  // "bytes"

//! A byte count with the largest unit it reaches (KB = 1,024 ... TB = 2^40), with decimals
//! decimals (rounded, the user's decimal separator) when the fraction is not 0 and decimals > 0,
//! else the whole number (truncated): 1536 with 2 decimals is "1.50 KB", 1023 is "1023 bytes".
std::string FormatByteSize(uint8_t decimals, int64_t size);

//! The text before the first occurrence of marker (case ignored); empty when the marker is
//! missing or stands at the very start.
std::string TextBefore(std::string_view text, std::string_view marker);
//! The text after the first occurrence of marker (case ignored); empty when it is missing or
//! empty.
std::string TextAfter(std::string_view text, std::string_view marker);

//! The program of a shell command: quotes, arguments and a trailing "#" removed; with keepPath
//! false only its file name.
std::string ExtractProgramFromCommand(std::string_view command, bool keepPath);
//! The same, into result; false when the command was empty.
bool ExtractProgramFromCommand(std::string_view command, bool keepPath, std::string& result);

//! A count with the user's thousands separator and no decimals ("300,000"), as the format "%.0n"
//! prints it.
std::string FormatThousands(int64_t value);

//! "Total Progress: 45%".
std::string FormatTotalProgress(int percent);

}  // namespace nimbrel
