/*
 * Reads the four 16-bit version numbers of a file and turns them into texts, joined integers and
 * comparisons. The file-based functions all start from GetFileVersionNumbers, whose answer to a
 * failure is four zeros, so they need no error path of their own. Version texts go through split
 * and parseInt instead. Ordering rests on compareParts, because joining the digits of several
 * parts loses the borders between them.
 */
#include "helpers/talvoFileToolVersionHelpers.h"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "platform/pe/pe_image.h"
#include "platform/pe/version_note.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// The result therefore has at least one element, which GetFileMajorVersionIntFromStrVer relies on.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The whole text as a decimal integer (an optional sign, then digits); nullopt otherwise.
std::optional<int64_t> parseInt(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so the end position is
  // checked too: "3b" is refused, as is a number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string padded(std::string text, int digits) {
  if (digits > 0 && text.size() < static_cast<size_t>(digits)) {
    text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  }
  return text;
}

// major, minor and the padded release and build joined, as an integer.
std::optional<int64_t> joinedNumber(const std::string& major, const std::string& minor,
                                    const std::string& release, const std::string& build,
                                    int digits) {
  return parseInt(major + minor + padded(release, digits) + padded(build, digits));
}

// Compares the parts of two four-part versions; the difference of the first that differs.
int64_t compareParts(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  // Parts beyond the shorter list are not looked at, so callers that need four parts check the
  // sizes first.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    int64_t diff = 0;
    // Parts parsed from a text can be far enough apart to overflow the subtraction. The limit with
    // the right sign is returned then, so the order survives: INT64_MAX against -1 gives
    // INT64_MAX.
    if (__builtin_sub_overflow(a[i], b[i], &diff)) {
      return a[i] > b[i] ? std::numeric_limits<int64_t>::max()
                         : std::numeric_limits<int64_t>::min();
    }
    return diff;
  }
  return 0;
}

std::vector<int64_t> numericParts(std::string_view text) {
  std::vector<int64_t> out;
  // A part that is no number becomes 0 but keeps its place, so "1.x.3" gives 1, 0, 3 and the count
  // still holds.
  for (const auto& p : split(text, '.')) out.push_back(parseInt(p).value_or(0));
  return out;
}

}  // namespace

std::array<uint16_t, 4> TtalvoFileToolVersionHelpers::GetFileVersionNumbers(
    std::string_view fileName) {
  auto linuxPath = platform::toLinuxPath(fileName);
  if (!linuxPath) return {};
  // The version note is read only when the file does not parse as a PE image; an image without a
  // version resource gives zeros.
  auto image = platform::pe::PeImage::parseFile(*linuxPath);
  // The project's own Linux programs carry their version in a version note.
  auto info = image ? image->versionInfo() : platform::pe::readFileVersionNote(*linuxPath);
  if (!info || !info->fixed) return {};
  const auto& f = *info->fixed;
  // Each 32-bit half packs two numbers, the high word first: fileVersionMS 0x00050002 is major 5
  // and minor 2.
  return {static_cast<uint16_t>(f.fileVersionMS >> 16),
          static_cast<uint16_t>(f.fileVersionMS & 0xFFFF),
          static_cast<uint16_t>(f.fileVersionLS >> 16),
          static_cast<uint16_t>(f.fileVersionLS & 0xFFFF)};
}

void TtalvoFileToolVersionHelpers::GetFileVersionParts(std::string_view fileName,
                                                       std::string& aMajor, std::string& aMinor,
                                                       std::string& aRev, std::string& aBuild) {
  uint32_t major, minor, rev, build;
  // The uint32_t arguments select the integer overload, so both overloads share one arrangement of
  // the parts.
  GetFileVersionParts(fileName, major, minor, rev, build);
  aMajor = std::to_string(major);
  aMinor = std::to_string(minor);
  aRev = std::to_string(rev);
  aBuild = std::to_string(build);
}

void TtalvoFileToolVersionHelpers::GetFileVersionParts(std::string_view fileName, uint32_t& aMajor,
                                                       uint32_t& aMinor, uint32_t& aRev,
                                                       uint32_t& aBuild) {
  auto v = GetFileVersionNumbers(fileName);
  aMajor = v[0];
  aBuild = v[1];
  aRev = v[2];
  aMinor = v[3];
}

std::string TtalvoFileToolVersionHelpers::GetFileVersionStr(std::string_view fileName,
                                                            bool onlyMajorMinor) {
  auto v = GetFileVersionNumbers(fileName);
  std::string text = std::to_string(v[0]) + "." + std::to_string(v[1]);
  if (!onlyMajorMinor) text += "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
  return text;
}

int64_t TtalvoFileToolVersionHelpers::GetFileVersionInt(std::string_view fileName,
                                                        int aNumDigitsForBuildAndRev) {
  auto v = GetFileVersionNumbers(fileName);
  // Four five-digit parts make 20 digits, more than int64_t can hold. INT64_MAX keeps such a
  // version at the high end, where 0 would place it below the others.
  return joinedNumber(std::to_string(v[0]), std::to_string(v[1]), std::to_string(v[2]),
                      std::to_string(v[3]), aNumDigitsForBuildAndRev)
      .value_or(std::numeric_limits<int64_t>::max());
}

int64_t TtalvoFileToolVersionHelpers::GetFileVersionIntFromStrVer(std::string_view aStrVer,
                                                                  int aNumDigitsForBuildAndRev) {
  // Filling up to four parts makes the indexes below valid; a fifth part and later ones are
  // ignored.
  auto parts = split(aStrVer, '.');
  while (parts.size() < 4) parts.emplace_back("0");
  return joinedNumber(parts[0], parts[1], parts[2], parts[3], aNumDigitsForBuildAndRev).value_or(0);
}

int64_t TtalvoFileToolVersionHelpers::GetFileVersionDiff(std::string_view aFile1,
                                                         std::string_view aFile2,
                                                         int aNumDigitsForBuildAndRev) {
  auto a = GetFileVersionNumbers(aFile1);
  auto b = GetFileVersionNumbers(aFile2);
  int64_t byParts = compareParts({a.begin(), a.end()}, {b.begin(), b.end()});
  if (byParts == 0) return 0;
  int64_t ia = GetFileVersionInt(aFile1, aNumDigitsForBuildAndRev);
  int64_t ib = GetFileVersionInt(aFile2, aNumDigitsForBuildAndRev);
  int64_t diff = 0;
  if (!__builtin_sub_overflow(ia, ib, &diff) && diff != 0 && (diff > 0) == (byParts > 0)) {
    return diff;
  }
  return byParts;
}

int64_t TtalvoFileToolVersionHelpers::GetFileMajorVersionIntFromStrVer(std::string_view aStrVer) {
  // Only a dot separates here, so "10.0" gives 10 but "5,1" gives 0.
  return parseInt(split(aStrVer, '.')[0]).value_or(0);
}

std::string TtalvoFileToolVersionHelpers::GetFileMajorMinorVerStrFromStrVer(
    std::string_view aStrVer) {
  char separator;
  // A dot takes precedence over a comma, so "1,2.3" is split into "1,2" and "3". The parts are
  // returned as found, without a test that they are numbers.
  if (aStrVer.find('.') != std::string_view::npos) {
    separator = '.';
  } else if (aStrVer.find(',') != std::string_view::npos) {
    separator = ',';
  } else {
    return "0.0";
  }
  auto parts = split(aStrVer, separator);
  if (parts.size() < 2) return "0.0";
  return parts[0] + "." + parts[1];
}

bool TtalvoFileToolVersionHelpers::IsFileNewer(std::string_view aNewFile,
                                               std::string_view aExistingFile) {
  auto a = numericParts(GetFileVersionStr(aNewFile));
  auto b = numericParts(GetFileVersionStr(aExistingFile));
  if (a.size() != 4 || b.size() != 4) return false;
  return compareParts(a, b) > 0;
}

int64_t TtalvoFileToolVersionHelpers::CompareVersionStr(std::string_view aVer1,
                                                        std::string_view aVer2) {
  auto a = numericParts(aVer1);
  auto b = numericParts(aVer2);
  // The result 0 does not tell equal versions from a text with the wrong number of parts, so a
  // caller that needs the difference must count the parts itself.
  if (a.size() != 4 || b.size() != 4) return 0;
  return compareParts(a, b);
}

}  // namespace nimbrel
