// The pass-phrase digest that turns a settings pass phrase into a cipher key. Files and
// web-service bodies written with keys from it must stay readable, so it is kept bit for bit
// (see docs/cipher.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::platform {

//! The digest of bytes, keySize bytes long (1 to 256).
std::string passPhraseKey(std::string_view bytes, size_t keySize);

}  // namespace nimbrel::platform
