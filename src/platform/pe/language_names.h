// The names Windows gives the language ids of version resources (VerLanguageName), as an
// English Windows 7 names them.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::platform::pe {

//! "English (United States)" for 0x0409, "Language Neutral" for 0; a language of the table
//! whose sublanguage is unknown gets its primary name alone ("German" for 0x7C07); any other id
//! is "Unknown language".
std::string languageName(uint16_t languageId);

}  // namespace nimbrel::platform::pe
