// The program's configuration: values that are settings rather than code (the pass phrase of the
// enciphered texts, the web services' host, the pages' allowed origin). The defaults are built
// into the program from data/nimbrel/config.json; a JSON file named by NIMBREL_CONFIG overrides
// any of them. Values are never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

//! The value of a configuration key; empty when no source has it.
std::string ConfigValue(std::string_view key);

//! The value of a numeric configuration key (a JSON number, or a text of digits); fallback when
//! no source has it as one.
int64_t ConfigInteger(std::string_view key, int64_t fallback);

//! The pass phrase that enciphers the settings file and the web-service bodies.
std::string ProgramPassPhrase();

//! Forgets the loaded configuration so that the next read loads it again (for tests).
void ReloadConfig();

}  // namespace nimbrel
