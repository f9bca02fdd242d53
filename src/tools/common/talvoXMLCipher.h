// The enciphered form of an XML document: the four-byte signature 24195693 (little-endian),
// then the document's text in the ANSI code page, enciphered with DES in electronic-codebook mode
// (whole 8-byte blocks, then a final block holding the remaining bytes, zeros and their count in
// its last byte) under a key digested from the password, written as Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

constexpr int32_t kXMLDocumentSignature = 24195693;  // 0x0171326D

//! True when bytes start with the signature.
bool HasXMLDocumentSignature(std::string_view bytes);
//! The 8-byte DES key of a password (the pass-phrase digest over its ANSI bytes).
std::string XMLDocumentKey(std::string_view password);
//! Signature followed by the enciphered text (text given as bytes, already in code page 1252).
std::string EncipherXMLDocument(std::string_view ansiText, std::string_view password);
//! The deciphered text of signature + cipher bytes; nullopt when the bytes are not a whole,
//! well-formed cipher text (a wrong password gives text that is not XML, not nullopt).
std::optional<std::string> DecipherXMLDocument(std::string_view bytes, std::string_view password);

}  // namespace nimbrel
