// The UI language chosen once at start: the text value "Locale" of HKLM "SOFTWARE\talvo" names a
// row of the language table by name or code (case ignored); the thread locale becomes that row's
// locale id, and the first row with that id the current language. No value, or a value that
// matches no row, selects English (the machine's own UI language does not count).
#pragma once

#include <functional>
#include <string>

namespace nimbrel {

//! Replaces where the "Locale" value comes from (tests); without a source it is read from
//! HKLM\SOFTWARE\talvo of the machine's registry.
using LocaleValueSource = std::function<std::string()>;
void SetLocaleValueSource(LocaleValueSource source);

//! Chooses the language as described above.
void InitLocale();

}  // namespace nimbrel
