/*
 * Turns raw file bytes into UTF-8 text plus a record of their encoding, turns text back into
 * bytes, and cuts text into line spans. Decoding tries byte-order marks first, then UTF-8
 * validity, then the code page; the encoding it reports can be given to the encoder to write the
 * same form again. One template finds the lines for both character widths, and the list of line
 * strings is cut from its spans.
 */
#include "platform/text_file.h"

#include <algorithm>

#include "platform/text.h"

namespace nimbrel::platform {

namespace {

// One pass in which start marks the current line and i the unit looked at. "a\r\nb" gives {0, 1,
// 2} and then {3, 1, 0}.
template <typename Char>
std::vector<TextLineSpan> lineSpans(std::basic_string_view<Char> text) {
  std::vector<TextLineSpan> spans;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Char c = text[i];
    if (c != Char('\r') && c != Char('\n')) {
      ++i;
      continue;
    }
    // Looks one unit ahead so that CR LF is one end; taken singly, the LF would add an empty line.
    const size_t endLength =
        c == Char('\r') && i + 1 < text.size() && text[i + 1] == Char('\n') ? 2 : 1;
    spans.push_back({start, i - start, endLength});
    i += endLength;
    start = i;
  }
  if (start < text.size()) spans.push_back({start, text.size() - start, 0});
  return spans;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap. A sequence cut off by the end of
    // the text is refused before its missing bytes are read.
    if (n > s.size() - i - 1) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

TextFileContent decodeTextFile(std::string_view raw, uint32_t codePage) {
  TextFileContent content;
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    content.encoding = TextFileEncoding::Utf8Bom;
    content.text = std::string(raw.substr(3));
  } else if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") {
    content.encoding = TextFileEncoding::Utf16Le;
    content.text = utf16leToUtf8(reinterpret_cast<const uint8_t*>(raw.data()) + 2, raw.size() - 2);
  } else {
    // Plain ASCII keeps the default Ansi encoding, so characters added later are written in the
    // code page and not as UTF-8.
    const bool ascii = std::all_of(raw.begin(), raw.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && isValidUtf8(raw)) {
      content.encoding = TextFileEncoding::Utf8;
      content.text = std::string(raw);
    } else {
      content.text = fromAnsi(raw, codePage);
    }
  }
  return content;
}

std::string encodeTextFile(std::string_view text, TextFileEncoding encoding, uint32_t codePage) {
  switch (encoding) {
    case TextFileEncoding::Utf8Bom:
      return "\xEF\xBB\xBF" + std::string(text);
    case TextFileEncoding::Utf8:
      return std::string(text);
    case TextFileEncoding::Utf16Le:
      return "\xFF\xFE" + utf8ToUtf16le(text);
    case TextFileEncoding::Ansi:
      break;
  }
  return toAnsi(text, codePage);
}

std::vector<TextLineSpan> textLineSpans(std::u16string_view text) { return lineSpans(text); }
std::vector<TextLineSpan> textLineSpans(std::string_view text) { return lineSpans(text); }

std::vector<std::string> splitTextLines(std::string_view text) {
  std::vector<std::string> lines;
  for (const TextLineSpan& span : lineSpans(text))
    lines.emplace_back(text.substr(span.start, span.length));
  return lines;
}

}  // namespace nimbrel::platform
