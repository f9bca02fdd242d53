/*
 * Turns a 16-bit language id into its English name in up to three steps: a binary search for the
 * whole id, then a scan for the primary language in its low ten bits, then a fixed text for what
 * neither table holds. Both tables are compile-time constants, so calls share no changing state
 * and may run on several threads at once.
 */
#include "platform/pe/language_names.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace nimbrel::platform::pe {

namespace {

// One row of the table for whole ids. The upper six bits of an id are the sublanguage and the
// lower ten the primary language: 0x0807 is sublanguage 2 of primary 0x07.
struct Language {
  uint16_t id;
  std::string_view name;
};

// Sorted by id.
constexpr Language kLanguages[] = {
    {0x0000, "Language Neutral"},
    {0x0401, "Arabic (Saudi Arabia)"},
    {0x0402, "Bulgarian (Bulgaria)"},
    {0x0403, "Catalan (Catalan)"},
    {0x0404, "Chinese (Traditional, Taiwan)"},
    {0x0405, "Czech (Czech Republic)"},
    {0x0406, "Danish (Denmark)"},
    {0x0407, "German (Germany)"},
    {0x0408, "Greek (Greece)"},
    {0x0409, "English (United States)"},
    {0x040A, "Spanish (Spain, Traditional Sort)"},
    {0x040B, "Finnish (Finland)"},
    {0x040C, "French (France)"},
    {0x040D, "Hebrew (Israel)"},
    {0x040E, "Hungarian (Hungary)"},
    {0x040F, "Icelandic (Iceland)"},
    {0x0410, "Italian (Italy)"},
    {0x0411, "Japanese (Japan)"},
    {0x0412, "Korean (Korea)"},
    {0x0413, "Dutch (Netherlands)"},
    {0x0414, "Norwegian, Bokmål (Norway)"},
    {0x0415, "Polish (Poland)"},
    {0x0416, "Portuguese (Brazil)"},
    {0x0418, "Romanian (Romania)"},
    {0x0419, "Russian (Russia)"},
    {0x041A, "Croatian (Croatia)"},
    {0x041B, "Slovak (Slovakia)"},
    {0x041D, "Swedish (Sweden)"},
    {0x041E, "Thai (Thailand)"},
    {0x041F, "Turkish (Turkey)"},
    {0x0421, "Indonesian (Indonesia)"},
    {0x0422, "Ukrainian (Ukraine)"},
    {0x0424, "Slovenian (Slovenia)"},
    {0x0425, "Estonian (Estonia)"},
    {0x0426, "Latvian (Latvia)"},
    {0x0427, "Lithuanian (Lithuania)"},
    {0x042A, "Vietnamese (Vietnam)"},
    {0x0439, "Hindi (India)"},
    {0x0800, "Language Neutral"},
    {0x0804, "Chinese (Simplified, PRC)"},
    {0x0807, "German (Switzerland)"},
    {0x0809, "English (United Kingdom)"},
    {0x080A, "Spanish (Mexico)"},
    {0x080C, "French (Belgium)"},
    {0x0810, "Italian (Switzerland)"},
    {0x0813, "Dutch (Belgium)"},
    {0x0814, "Norwegian, Nynorsk (Norway)"},
    {0x0816, "Portuguese (Portugal)"},
    {0x0C07, "German (Austria)"},
    {0x0C09, "English (Australia)"},
    {0x0C0A, "Spanish (Spain)"},
    {0x0C0C, "French (Canada)"},
    {0x1009, "English (Canada)"},
    {0x100C, "French (Switzerland)"},
    {0x1409, "English (New Zealand)"},
    {0x1809, "English (Ireland)"},
};

// Primary languages (the low ten bits) by the name of their first sublanguage.
constexpr std::array<std::pair<uint16_t, std::string_view>, 34> kPrimary = {{
    {0x01, "Arabic"},   {0x02, "Bulgarian"},  {0x03, "Catalan"},   {0x04, "Chinese"},
    {0x05, "Czech"},    {0x06, "Danish"},     {0x07, "German"},    {0x08, "Greek"},
    {0x09, "English"},  {0x0A, "Spanish"},    {0x0B, "Finnish"},   {0x0C, "French"},
    {0x0D, "Hebrew"},   {0x0E, "Hungarian"},  {0x0F, "Icelandic"}, {0x10, "Italian"},
    {0x11, "Japanese"}, {0x12, "Korean"},     {0x13, "Dutch"},     {0x14, "Norwegian"},
    {0x15, "Polish"},   {0x16, "Portuguese"}, {0x18, "Romanian"},  {0x19, "Russian"},
    {0x1A, "Croatian"}, {0x1B, "Slovak"},     {0x1D, "Swedish"},   {0x1E, "Thai"},
    {0x1F, "Turkish"},  {0x21, "Indonesian"}, {0x22, "Ukrainian"}, {0x24, "Slovenian"},
    {0x25, "Estonian"}, {0x2A, "Vietnamese"},
}};

}  // namespace

// The whole id is tried first because only that table knows the region: 0x0C07 gives "German
// (Austria)", where the primary language alone would give "German".
std::string languageName(uint16_t languageId) {
  // Finds the first row whose id is not below the one asked for. This holds only while the rows
  // ascend by id; a row added out of order could make itself or others unfindable.
  auto it = std::lower_bound(std::begin(kLanguages), std::end(kLanguages), languageId,
                             [](const Language& l, uint16_t id) { return l.id < id; });
  // The search may stop at a neighbour, so the id must be compared: 0x0417 stops at the row of
  // 0x0418. An id above the last row, such as 0x7C07, gives the end, which must be ruled out
  // before the row is read.
  if (it != std::end(kLanguages) && it->id == languageId) return std::string(it->name);
  // Drops the sublanguage: 0x7C07 & 0x3FF is 0x07, "German".
  uint16_t primary = languageId & 0x3FF;
  // A plain scan, so this table does not depend on its order.
  for (const auto& [id, name] : kPrimary)
    if (id == primary) return std::string(name);
  // Also reached by a neutral primary with an unlisted sublanguage: 0x0C00 leaves primary 0, which
  // has no row above.
  return "Unknown language";
}

}  // namespace nimbrel::platform::pe
