// AES-128 in electronic-codebook mode with the program's final-block rule, and Base64.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel::platform {

//! Raised for cipher input that is not a whole, well-formed block sequence.
class ECipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Enciphers plain bytes: every whole 16-byte block, then a final block holding the remaining
//! bytes, zeros, and their count in its last byte. key is 16 bytes.
std::string encipherBlocks(std::string_view plain, std::string_view key);
//! Inverse of encipherBlocks; throws ECipherError("Invalid file format") on malformed input.
std::string decipherBlocks(std::string_view cipher, std::string_view key);

//! The final-block rule over blocks of blockSize bytes (2 to 256): the whole blocks of plain, then
//! a final block holding the remaining bytes, zeros, and their count in its last byte.
std::string padFinalBlock(std::string_view plain, size_t blockSize);
//! Drops what padFinalBlock added to deciphered blocks; false (blocks unchanged) when there is no
//! whole final block or its count byte is not below blockSize.
bool stripFinalBlock(std::string& blocks, size_t blockSize);

//! Standard Base64 with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);
//! Strict decoding; throws ECipherError("Invalid file format") on a character outside the
//! alphabet or a bad length.
std::string base64Decode(std::string_view text);

}  // namespace nimbrel::platform
