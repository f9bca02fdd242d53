// Text files as Windows programs read and write them: the encoding is taken from the bytes (a
// UTF-8 or UTF-16LE byte-order mark, UTF-8 without one when the bytes are valid UTF-8 and not
// plain ASCII, else the machine's ANSI code page) and kept when the file is written back; lines
// end with CR LF, LF or CR, as TStringList splits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

enum class TextFileEncoding : uint8_t { Ansi, Utf8, Utf8Bom, Utf16Le };

struct TextFileContent {
  std::string text;  //!< UTF-8
  TextFileEncoding encoding = TextFileEncoding::Ansi;
};

//! The text of a file's bytes and the encoding they were in.
TextFileContent decodeTextFile(std::string_view bytes, uint32_t codePage);
//! The bytes of a text in an encoding (with its byte-order mark).
std::string encodeTextFile(std::string_view text, TextFileEncoding encoding, uint32_t codePage);
//! Whether the bytes are well-formed UTF-8 (no overlong forms are looked for).
bool isValidUtf8(std::string_view bytes);

//! One line of a text: where it starts and how long it is, and the length of the line end that
//! follows it (0 for a last line without one), all counted in units of the text given.
struct TextLineSpan {
  size_t start = 0;
  size_t length = 0;
  size_t endLength = 0;
};
//! The lines of a text as TStringList reads it: CR LF, LF and CR end a line, and a line end at
//! the very end adds no empty line.
std::vector<TextLineSpan> textLineSpans(std::u16string_view text);
std::vector<TextLineSpan> textLineSpans(std::string_view text);
//! The lines themselves, without their ends.
std::vector<std::string> splitTextLines(std::string_view text);

}  // namespace nimbrel::platform
