/*
 * Converts between RegValue's little-endian bytes and UTF-8 texts, string lists and 32-bit
 * numbers; of the readers, only the DWORD one checks the value's type.
 */
#include "platform/registry/reg_values.h"

#include "platform/text.h"

namespace nimbrel::platform {

std::string regValueText(const RegValue& value) {
  std::string text =
      utf16leToUtf8(reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<std::string> regValueStrings(const RegValue& value) {
  std::string all =
      utf16leToUtf8(reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size());
  std::vector<std::string> out;
  size_t from = 0;
  while (from < all.size()) {
    // For "a\0b\0\0" the pieces start at 0, 2 and 4; the one at 4 is empty and stops the loop.
    size_t end = all.find('\0', from);
    // Data without a final null still yields its last string; from then passes the end.
    if (end == std::string::npos) end = all.size();
    if (end == from) break;  // the empty string ends the list
    out.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

std::optional<uint32_t> regValueDword(const RegValue& value) {
  // The size check keeps the four byte reads below in range.
  if (value.type != regtype::Dword || value.data.size() != 4) return std::nullopt;
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<uint8_t>(value.data[i])) << (8 * i);
  return n;
}

RegValue regTextValue(std::string_view text, uint32_t type) {
  RegValue v;
  v.type = type;
  v.data = utf8ToUtf16le(text);
  v.data.append(2, '\0');
  return v;
}

RegValue regStringsValue(const std::vector<std::string>& strings) {
  RegValue v;
  v.type = regtype::MultiSz;
  for (const std::string& s : strings) {
    if (s.empty()) continue;
    v.data += utf8ToUtf16le(s);
    v.data.append(2, '\0');
  }
  // With no strings this leaves two zero bytes, which regValueStrings reads as an empty list.
  v.data.append(2, '\0');
  return v;
}

RegValue regDwordValue(uint32_t number) {
  RegValue v;
  v.type = regtype::Dword;
  // Lowest byte first on any host: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
  return v;
}

}  // namespace nimbrel::platform
