// Enciphered text: the settings file and the web-service bodies. A text is enciphered with
// AES-128 (ECB, with a counted final block) under a key digested from a pass phrase and written
// as Base64. The wide form works on UTF-16LE bytes and stays on this machine; the ANSI form works
// on code-page bytes and travels to the web services.
#pragma once

#include <string>
#include <string_view>

#include "platform/cipher/block_cipher.h"

namespace nimbrel {

using platform::ECipherError;

void EncryptTextWide(std::string_view text, std::string_view passPhrase, std::string& cipher);
//! Throws ECipherError("Invalid file format") for malformed cipher text.
void DecryptTextWide(std::string_view cipher, std::string_view passPhrase, std::string& text);
void EncryptTextAnsi(std::string_view text, std::string_view passPhrase, std::string& cipher);
//! Decodes only the leading run of characters from "+" to "z", so a trailing line break or
//! null of a service answer is dropped. Throws ECipherError for malformed cipher text.
void DecryptTextAnsi(std::string_view cipher, std::string_view passPhrase, std::string& text);

//! Writes the wide form of text as a UTF-8 file with byte-order mark at a Windows path,
//! clearing the attributes of an existing file first. False when any step fails.
bool SaveEncryptedTextFile(std::string_view fileName, std::string_view text,
                           std::string_view passPhrase);
//! Reads and deciphers a file written by SaveEncryptedTextFile; false (and text empty) when the
//! file is missing or cannot be read or deciphered.
bool LoadEncryptedTextFile(std::string_view fileName, std::string_view passPhrase,
                           std::string& text);

}  // namespace nimbrel
