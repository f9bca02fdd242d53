// FormatMessage's formatting of a message text: inserts, escapes and line ends.
#include <optional>
#include <string>

#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/winpath.h"

namespace nimbrel::platform {

namespace {

//! A printf conversion of one text argument, as an insert's "!spec!" gives it.
struct TextConversion {
  bool leftAlign = false;
  size_t width = 0;
  std::optional<size_t> precision;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t readNumber(std::string_view text, size_t& pos) {
  size_t value = 0;
  while (pos < text.size() && isDigit(text[pos]) && value < 100000) {
    value = value * 10 + static_cast<size_t>(text[pos] - '0');
    ++pos;
  }
  return value;
}

//! Flags, width, precision, an optional size prefix and a text conversion; nullopt otherwise.
std::optional<TextConversion> parseConversion(std::string_view spec) {
  TextConversion conversion;
  size_t pos = 0;
  while (pos < spec.size() && std::string_view("-+ #0").find(spec[pos]) != std::string_view::npos) {
    if (spec[pos] == '-') conversion.leftAlign = true;
    ++pos;
  }
  conversion.width = readNumber(spec, pos);
  if (pos < spec.size() && spec[pos] == '.') {
    ++pos;
    conversion.precision = readNumber(spec, pos);
  }
  if (pos < spec.size() && (spec[pos] == 'h' || spec[pos] == 'l' || spec[pos] == 'w')) ++pos;
  if (pos + 1 != spec.size() || (spec[pos] != 's' && spec[pos] != 'S')) return std::nullopt;
  return conversion;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

//! The text cut to precision characters and padded to width, characters counted as code points.
std::string convert(const std::string& text, const TextConversion& conversion) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isContinuationByte(text[i])) {
      if (conversion.precision && characters == *conversion.precision) break;
      ++characters;
    }
    out += text[i];
  }
  if (characters < conversion.width) {
    const std::string padding(conversion.width - characters, ' ');
    out = conversion.leftAlign ? out + padding : padding + out;
  }
  return out;
}

std::optional<std::string> fail(uint32_t error) {
  setLastError(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> formatMessageText(uint32_t flags, std::string_view text,
                                             std::span<const std::string> arguments) {
  const uint32_t width = flags & formatmessage::MaxWidthMask;
  if (width != 0 && width != formatmessage::MaxWidthMask) return fail(win32::ERROR_NOT_SUPPORTED);
  const bool ignoreInserts = (flags & formatmessage::IgnoreInserts) != 0;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\r' || c == '\n') {
      // A line end of the message itself; with the maximal width it is one blank.
      const size_t end = (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      if (width == formatmessage::MaxWidthMask) {
        out += ' ';
      } else {
        out.append(text.substr(pos, end));
      }
      pos += end;
      continue;
    }
    if (c != '%') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) break;  // a lone percent sign at the end gives nothing
    const char next = text[pos + 1];
    if (next == '0') return out;  // %0: the end, without a line end
    if (next >= '1' && next <= '9') {
      const size_t start = pos;
      pos += 1;
      size_t number = static_cast<size_t>(text[pos] - '0');
      ++pos;
      if (pos < text.size() && isDigit(text[pos])) {
        number = number * 10 + static_cast<size_t>(text[pos] - '0');
        ++pos;
      }
      std::optional<std::string_view> spec;
      if (pos < text.size() && text[pos] == '!') {
        const size_t close = text.find('!', pos + 1);
        if (close == std::string_view::npos) return fail(win32::ERROR_INVALID_PARAMETER);
        spec = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      }
      if (ignoreInserts) {
        out.append(text.substr(start, pos - start));
        continue;
      }
      if (number > arguments.size()) return fail(win32::ERROR_INVALID_PARAMETER);
      TextConversion conversion;
      if (spec) {
        auto parsed = parseConversion(*spec);
        if (!parsed) return fail(win32::ERROR_INVALID_PARAMETER);
        conversion = *parsed;
      }
      out += convert(arguments[number - 1], conversion);
      continue;
    }
    switch (next) {
      case 'n':
        out += "\r\n";
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += next;  // %% %. %! and "% " give the character itself
        break;
    }
    pos += 2;
  }
  return out;
}

}  // namespace nimbrel::platform
