/*
 * Reads, builds, edits and writes Windows shell link files. parseLink walks the bytes once, from
 * the header through the ID list, LinkInfo and strings to the extra data blocks, each part
 * starting where the one before it ended; serializeShellLink writes the same order and sets the
 * presence flags from the parts the link holds. Both public parsers use that walk and differ in
 * how much they copy. The get functions do not check bounds, so sizes are checked before they are
 * called. Offsets stored inside a structure count from that structure's own start, which is why
 * the parsers cut a view to it first.
 */
#include "platform/shell/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::shell {
namespace {

constexpr uint32_t kHeaderSize = 0x4C;
// {00021401-0000-0000-C000-000000000046} as stored.
constexpr Guid kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {20D04FE0-3AEA-1069-A2D8-08002B30309D}, My Computer, as stored.
constexpr Guid kMyComputer = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                              0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr uint32_t kFileEntryExtension = 0xBEEF0004;
constexpr size_t kEnvAnsiBytes = 260;
constexpr size_t kEnvUnicodeBytes = 520;

// The caller must have checked that two bytes lie at off. The casts through uint8_t keep a byte of
// 0x80 or above from being sign-extended into the other half.
uint16_t get16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) |
                               (static_cast<uint8_t>(b[off + 1]) << 8));
}
uint32_t get32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(get16(b, off)) | (static_cast<uint32_t>(get16(b, off + 2)) << 16);
}
uint64_t get64(std::string_view b, size_t off) {
  return static_cast<uint64_t>(get32(b, off)) | (static_cast<uint64_t>(get32(b, off + 4)) << 32);
}
// True when [off, off + len) lies inside b.
bool fits(std::string_view b, size_t off, size_t len) {
  // Compared by subtraction because off + len could wrap. The first test keeps the subtraction
  // itself from wrapping: with 10 bytes, off 8 and len 0xFFFFFFFF, only 2 bytes are left and the
  // result is false.
  return off <= b.size() && len <= b.size() - off;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<uint32_t>(v >> 32));
}
void putGuid(std::string& out, const Guid& g) {
  out.append(reinterpret_cast<const char*>(g.data()), g.size());
}
Guid getGuid(std::string_view b, size_t off) {
  Guid g{};
  std::memcpy(g.data(), b.data() + off, g.size());
  return g;
}

// A NUL-terminated ANSI string at off inside region; nullopt without a terminator.
std::optional<std::string> ansiZ(std::string_view region, size_t off, uint32_t codePage) {
  // Offsets reach this function straight from the file, so one past the region is an ordinary case
  // of malformed input.
  if (off >= region.size()) return std::nullopt;
  size_t end = region.find('\0', off);
  if (end == std::string_view::npos) return std::nullopt;
  return fromAnsi(region.substr(off, end - off), codePage);
}
// A NUL-terminated UTF-16LE string at off inside region.
std::optional<std::string> unicodeZ(std::string_view region, size_t off) {
  // Steps in whole units from off, which may be odd, so a zero byte that is half of a character
  // does not end the string. Running out of region before a zero unit gives nullopt.
  for (size_t p = off; fits(region, p, 2); p += 2) {
    if (get16(region, p) == 0) {
      return utf16leToUtf8(reinterpret_cast<const uint8_t*>(region.data() + off), p - off);
    }
  }
  return std::nullopt;
}

bool ansiRepresents(std::string_view text, uint32_t codePage) {
  // A character the code page lacks does not survive the way there and back. In code page 1252 "é"
  // does and a Cyrillic letter does not, so a name with the latter needs a UTF-16 form.
  return fromAnsi(toAnsi(text, codePage), codePage) == text;
}

// Lets a parser set the message and return nullopt in one expression. error may be null, as it is
// when parseShellLinkTarget calls parseLink.
struct Fail {
  std::string* error;
  std::optional<ShellLink> operator()(const char* why) const {
    if (error) *error = why;
    return std::nullopt;
  }
};

std::optional<VolumeId> parseVolume(std::string_view info, size_t off, uint32_t codePage) {
  if (!fits(info, off, 0x10)) return std::nullopt;
  uint32_t size = get32(info, off);
  if (size < 0x10 || !fits(info, off, size)) return std::nullopt;
  // From here on offsets are resolved inside the volume's own bytes, so a label cannot be read
  // from whatever follows it in LinkInfo.
  std::string_view vol = info.substr(off, size);
  VolumeId v;
  v.driveType = get32(vol, 4);
  v.serial = get32(vol, 8);
  uint32_t labelOffset = get32(vol, 12);
  // An offset of 0x14 marks a UTF-16 label whose real offset is in an extra field at 0x10. The
  // structure must then be at least 0x14 bytes long to hold that field.
  if (labelOffset == 0x14) {
    if (size < 0x14) return std::nullopt;
    auto label = unicodeZ(vol, get32(vol, 0x10));
    if (!label) return std::nullopt;
    v.label = *label;
    v.unicodeLabel = true;
  } else {
    auto label = ansiZ(vol, labelOffset, codePage);
    if (!label) return std::nullopt;
    v.label = *label;
  }
  return v;
}

std::optional<NetworkLink> parseNetwork(std::string_view info, size_t off, uint32_t codePage) {
  if (!fits(info, off, 0x14)) return std::nullopt;
  uint32_t size = get32(info, off);
  if (size < 0x14 || !fits(info, off, size)) return std::nullopt;
  std::string_view net = info.substr(off, size);
  NetworkLink n;
  n.flags = get32(net, 4);
  uint32_t netNameOffset = get32(net, 8);
  uint32_t deviceNameOffset = get32(net, 12);
  n.providerType = get32(net, 16);
  auto name = ansiZ(net, netNameOffset, codePage);
  if (!name) return std::nullopt;
  n.netName = *name;
  // The device name offset has a meaning only with flag 1, so it is not looked at, and cannot fail
  // the parse, without it.
  if ((n.flags & 1) != 0) {
    auto device = ansiZ(net, deviceNameOffset, codePage);
    if (!device) return std::nullopt;
    n.deviceName = *device;
  }
  // A net name that starts after 0x14 leaves room for two more header fields, the offsets of the
  // UTF-16 names at 0x14 and 0x18. These names replace the ANSI ones when they can be read;
  // otherwise the ANSI ones stay.
  if (netNameOffset > 0x14 && size >= 0x1C) {
    if (auto u = unicodeZ(net, get32(net, 0x14))) n.netName = *u;
    if ((n.flags & 1) != 0) {
      if (auto u = unicodeZ(net, get32(net, 0x18))) n.deviceName = *u;
    }
  }
  return n;
}

std::optional<LinkInfo> parseLinkInfo(std::string_view info, uint32_t codePage) {
  // parseLink has made sure that info holds at least 0x1C bytes, which covers the fixed fields:
  // the last one, at 24, ends at 28.
  uint32_t headerSize = get32(info, 4);
  if (headerSize < 0x1C || headerSize > info.size()) return std::nullopt;
  uint32_t flags = get32(info, 8);
  LinkInfo li;
  if ((flags & 1) != 0) {
    li.volume = parseVolume(info, get32(info, 12), codePage);
    auto base = ansiZ(info, get32(info, 16), codePage);
    // Flag 1 announces the volume and the local base path together, so one without the other makes
    // the whole LinkInfo malformed.
    if (!li.volume || !base) return std::nullopt;
    li.localBasePath = *base;
  }
  if ((flags & 2) != 0) {
    li.network = parseNetwork(info, get32(info, 20), codePage);
    if (!li.network) return std::nullopt;
  }
  if (uint32_t suffixOffset = get32(info, 24); suffixOffset != 0) {
    auto suffix = ansiZ(info, suffixOffset, codePage);
    if (!suffix) return std::nullopt;
    li.commonPathSuffix = *suffix;
  }
  // Only a header of 0x24 bytes or more has the two UTF-16 offsets at 0x1C and 0x20. As headerSize
  // is at most info.size(), both reads are in range. An offset of 0 means no string, but one that
  // leads to no terminated string fails the parse.
  if (headerSize >= 0x24) {
    if (uint32_t o = get32(info, 0x1C); o != 0 && (flags & 1) != 0) {
      li.localBasePathUnicode = unicodeZ(info, o);
      if (!li.localBasePathUnicode) return std::nullopt;
    }
    if (uint32_t o = get32(info, 0x20); o != 0) {
      li.commonPathSuffixUnicode = unicodeZ(info, o);
      if (!li.commonPathSuffixUnicode) return std::nullopt;
    }
  }
  return li;
}

std::string ansiZBytes(std::string_view text, uint32_t codePage) {
  std::string s = toAnsi(text, codePage);
  s.push_back('\0');
  return s;
}
std::string unicodeZBytes(std::string_view text) {
  std::string s = utf8ToUtf16le(text);
  s.append(2, '\0');
  return s;
}
// Narrows a length for a 32-bit field and throws instead of cutting it; writeShellLinkFile turns
// that exception into an error code.
uint32_t size32(size_t n) {
  if (n > 0xFFFFFFFFu) throw std::length_error("shell link part too large");
  return static_cast<uint32_t>(n);
}

std::string serializeLinkInfo(const LinkInfo& li, uint32_t codePage) {
  const bool unicode =
      li.localBasePathUnicode.has_value() || li.commonPathSuffixUnicode.has_value();
  // The header's size must be settled before anything is added to the body, because each offset
  // below includes it.
  const uint32_t headerSize = unicode ? 0x24 : 0x1C;
  std::string body;  // everything after the header
  uint32_t volumeOffset = 0, baseOffset = 0, networkOffset = 0, suffixOffset = 0;
  uint32_t baseUnicodeOffset = 0, suffixUnicodeOffset = 0;
  // Gives the offset at which the next bytes added to body will start, so it has to be called just
  // before they are added. With the short header and an empty body it gives 0x1C.
  auto here = [&] { return size32(headerSize + body.size()); };
  if (li.volume) {
    volumeOffset = here();
    std::string vol;
    if (li.volume->unicodeLabel) {
      std::string label = unicodeZBytes(li.volume->label);
      put32(vol, size32(0x14 + label.size()));
      put32(vol, li.volume->driveType);
      put32(vol, li.volume->serial);
      // The first 0x14 is the marker that parseVolume tests for, the second the label's real
      // offset.
      put32(vol, 0x14);
      put32(vol, 0x14);
      vol += label;
    } else {
      std::string label = ansiZBytes(li.volume->label, codePage);
      put32(vol, size32(0x10 + label.size()));
      put32(vol, li.volume->driveType);
      put32(vol, li.volume->serial);
      put32(vol, 0x10);
      vol += label;
    }
    body += vol;
    // The base path is written only along with a volume, since flag 1 covers both when the
    // structure is read back.
    baseOffset = here();
    body += ansiZBytes(li.localBasePath, codePage);
  }
  if (li.network) {
    networkOffset = here();
    std::string name = ansiZBytes(li.network->netName, codePage);
    std::string device =
        (li.network->flags & 1) != 0 ? ansiZBytes(li.network->deviceName, codePage) : "";
    std::string net;
    put32(net, size32(0x14 + name.size() + device.size()));
    put32(net, li.network->flags);
    put32(net, 0x14);
    // ansiZBytes returns at least the NUL, so device is empty only when flag 1 is clear, and a set
    // flag with an empty name still gets a real offset.
    put32(net, device.empty() ? 0 : size32(0x14 + name.size()));
    put32(net, li.network->providerType);
    net += name;
    net += device;
    body += net;
  }
  // The suffix is written even when it is empty, as a lone NUL, so its offset is never 0.
  suffixOffset = here();
  body += ansiZBytes(li.commonPathSuffix, codePage);
  if (unicode) {
    if (li.volume) {
      baseUnicodeOffset = here();
      // Once either UTF-16 string is set, the longer header has a field for both, so a missing one
      // is filled from its ANSI counterpart.
      body += unicodeZBytes(li.localBasePathUnicode.value_or(li.localBasePath));
    }
    suffixUnicodeOffset = here();
    body += unicodeZBytes(li.commonPathSuffixUnicode.value_or(li.commonPathSuffix));
  }
  std::string out;
  put32(out, size32(headerSize + body.size()));
  put32(out, headerSize);
  put32(out, (li.volume ? 1u : 0u) | (li.network ? 2u : 0u));
  put32(out, volumeOffset);
  put32(out, baseOffset);
  put32(out, networkOffset);
  put32(out, suffixOffset);
  if (unicode) {
    put32(out, baseUnicodeOffset);
    put32(out, suffixUnicodeOffset);
  }
  return out + body;
}

std::optional<EnvironmentPath> parseEnvironment(const ExtraDataBlock* block, uint32_t codePage) {
  // Both fields have a fixed size, so a usable block holds at least 260 + 520 = 780 bytes. A null
  // block, which is what findBlock gives for a missing one, is accepted and gives nullopt.
  if (!block || block->data.size() < kEnvAnsiBytes + kEnvUnicodeBytes) return std::nullopt;
  std::string_view d(block->data);
  EnvironmentPath e;
  std::string_view ansi = d.substr(0, kEnvAnsiBytes);
  // find returns npos for a field without a NUL, and min then takes all 260 bytes.
  e.ansi = fromAnsi(ansi.substr(0, std::min(ansi.find('\0'), ansi.size())), codePage);
  std::string_view uni = d.substr(kEnvAnsiBytes, kEnvUnicodeBytes);
  size_t end = uni.size();
  for (size_t p = 0; p + 1 < uni.size(); p += 2) {
    if (get16(uni, p) == 0) {
      end = p;
      break;
    }
  }
  e.unicode = utf16leToUtf8(reinterpret_cast<const uint8_t*>(uni.data()), end);
  return e;
}

std::string environmentBytes(const EnvironmentPath& path, uint32_t codePage) {
  // Either form may be left empty and is then made from the other, so both fields carry the path.
  std::string ansi = toAnsi(path.ansi.empty() ? path.unicode : path.ansi, codePage);
  // Cutting to one byte less than the field and then padding by one makes sure that the last byte
  // is a NUL. A single resize would let a path of 260 bytes or more fill the field with no
  // terminator. The UTF-16 field below does the same with two bytes.
  ansi.resize(kEnvAnsiBytes - 1, '\0');
  ansi.resize(kEnvAnsiBytes, '\0');
  std::string uni = utf8ToUtf16le(path.unicode.empty() ? path.ansi : path.unicode);
  uni.resize(kEnvUnicodeBytes - 2, '\0');
  uni.resize(kEnvUnicodeBytes, '\0');
  return ansi + uni;
}

// DOS date first, then time, as file-entry items store them.
void putDos(std::string& out, uint32_t dosDateTime) {
  // The date is in the high half of the value but comes first in the item, so put32, which writes
  // the low half first, would swap the two.
  put16(out, static_cast<uint16_t>(dosDateTime >> 16));
  put16(out, static_cast<uint16_t>(dosDateTime & 0xFFFF));
}
uint32_t getDos(std::string_view b, size_t off) {
  return (static_cast<uint32_t>(get16(b, off)) << 16) | get16(b, off + 2);
}

std::string fileEntryItem(const PathComponent& c, uint32_t codePage) {
  // The flag chooses the form of the primary name only. The extension below carries the name in
  // UTF-16 in either case.
  const bool unicodeName = !ansiRepresents(c.name, codePage);
  std::string item;  // without the 2-byte size; offsets below count the size too
  item.push_back(static_cast<char>((c.directory ? 0x31 : 0x32) | (unicodeName ? 0x04 : 0x00)));
  item.push_back('\0');
  put32(item, c.directory ? 0 : c.size);
  putDos(item, dosDateTimeFromFileTime(c.writeTime));
  put16(item, static_cast<uint16_t>(c.attributes & 0xFFFF));
  item += unicodeName ? unicodeZBytes(c.name) : ansiZBytes(c.name, codePage);
  // The extension must start on an even offset. The 2-byte size missing from item does not change
  // whether the offset is even.
  if (item.size() % 2 != 0) item.push_back('\0');
  // The added 2 stands for the item's size field. The fixed part takes 12 bytes, so an ANSI name
  // "a.txt" with its NUL ends at 18, needs no padding and gives an offset of 20.
  const size_t extensionOffset = item.size() + 2;
  std::string ext;
  put16(ext, 0);  // size, set below
  put16(ext, 3);  // version
  put32(ext, kFileEntryExtension);
  putDos(ext, dosDateTimeFromFileTime(c.creationTime));
  putDos(ext, dosDateTimeFromFileTime(c.accessTime));
  put16(ext, 0x14);
  put16(ext, 0);  // no localized name
  // The fields before the name take 20 bytes, which is where extensionLongName looks for it in
  // version 3: 18 + 2.
  ext += unicodeZBytes(c.name);
  put16(ext, static_cast<uint16_t>(extensionOffset));
  // Both values go into 16-bit fields. The check comes before the item is returned, so a size that
  // was cut short never leaves this function.
  if (ext.size() > 0xFFFF || extensionOffset > 0xFFFF) {
    throw std::length_error("shell item too large");
  }
  // The size is known only now that the name and the closing offset are in place, so it is written
  // over the two zero bytes put first.
  ext[0] = static_cast<char>(ext.size() & 0xFF);
  ext[1] = static_cast<char>(ext.size() >> 8);
  return item + ext;
}

// The long name of a file-entry item's 0xBEEF0004 extension, looked for after the primary name.
std::optional<std::string> extensionLongName(std::string_view item, size_t pos) {
  // Extensions with another signature are stepped over. A size below 8 ends the search, which also
  // makes sure that pos moves forward on each pass.
  while (fits(item, pos, 8)) {
    uint16_t extSize = get16(item, pos);
    if (extSize < 8 || !fits(item, pos, extSize)) return std::nullopt;
    std::string_view ext = item.substr(pos, extSize);
    uint16_t version = get16(ext, 2);
    if (get32(ext, 4) == kFileEntryExtension && version >= 3) {
      // Later versions put more fields before the name. Version 3 gives 18 + 2 = 20, version 9
      // gives 18 + 18 + 2 + 4 + 4 = 46. unicodeZ then stays inside this extension, so a short one
      // gives nullopt.
      size_t p = 18;
      if (version >= 7) p += 18;
      p += 2;  // long string size
      if (version >= 9) p += 4;
      if (version >= 8) p += 4;
      return unicodeZ(ext, p);
    }
    pos += extSize;
  }
  return std::nullopt;
}

std::optional<PathComponent> parseFileEntry(std::string_view item, uint32_t codePage) {
  // The item comes without its size field: 12 fixed bytes and at least one for the name.
  if (item.size() < 13) return std::nullopt;
  auto type = static_cast<uint8_t>(item[0]);
  // Bits 0x70 hold the kind of item and 0x30 is a file entry. The low bits say folder (0x01) and
  // UTF-16 name (0x04), so 0x31, 0x32, 0x35 and 0x36 all pass.
  if ((type & 0x70) != 0x30) return std::nullopt;
  PathComponent c;
  c.directory = (type & 0x01) != 0;
  c.size = get32(item, 2);
  c.writeTime = fileTimeFromDosDateTime(getDos(item, 6));
  c.attributes = get16(item, 10);
  size_t end;
  if ((type & 0x04) != 0) {
    auto name = unicodeZ(item, 12);
    if (!name) return std::nullopt;
    c.name = *name;
    // The name is turned back into UTF-16 to get its length in bytes; the last 2 is its NUL.
    end = 12 + utf8ToUtf16le(*name).size() + 2;
  } else {
    auto name = ansiZ(item, 12, codePage);
    if (!name) return std::nullopt;
    c.name = *name;
    // ansiZ has already found a NUL from 12 on, so this find cannot return npos.
    end = item.find('\0', 12) + 1;
  }
  // The extension starts on an even offset counted from the item's size field.
  if (end % 2 != 0) ++end;
  // The extension's name wins because the primary one may be a short name or limited to the code
  // page. An empty or unreadable extension leaves the primary name in place.
  if (auto longName = extensionLongName(item, end); longName && !longName->empty()) {
    c.name = *longName;
  }
  return c;
}

}  // namespace

// --- LinkInfo and blocks ---

std::string LinkInfo::path() const {
  // Adds a backslash only where one is lacking: "C:\" and "a" give "C:\a", "\\srv\data" and "a"
  // give "\\srv\data\a". An empty suffix leaves the base as it is.
  auto join = [](std::string base, const std::string& suffix) {
    if (suffix.empty()) return base;
    if (!base.empty() && base.back() != '\\') base += '\\';
    return base + suffix;
  };
  const std::string& suffix = commonPathSuffixUnicode ? *commonPathSuffixUnicode : commonPathSuffix;
  // A volume is preferred to a network part when both are there, and the UTF-16 strings to the
  // ANSI ones. With neither part the path is empty.
  if (volume) return join(localBasePathUnicode ? *localBasePathUnicode : localBasePath, suffix);
  if (network) return join(network->netName, suffix);
  return {};
}

// Returns the first block with the signature. The pointer leads into extraData, so it must not be
// kept across setBlock or removeBlock.
const ExtraDataBlock* ShellLink::findBlock(uint32_t signature) const {
  for (const auto& b : extraData) {
    if (b.signature == signature) return &b;
  }
  return nullptr;
}

// Replaces the data of the first match where it stands, so the order of the blocks is kept; only a
// new signature is added at the end.
void ShellLink::setBlock(uint32_t signature, std::string data) {
  for (auto& b : extraData) {
    if (b.signature == signature) {
      b.data = std::move(data);
      return;
    }
  }
  extraData.push_back(ExtraDataBlock{signature, std::move(data)});
}

void ShellLink::removeBlock(uint32_t signature) {
  // Removes each block with the signature, not just the first that findBlock and setBlock work on.
  std::erase_if(extraData, [&](const ExtraDataBlock& b) { return b.signature == signature; });
}

std::optional<EnvironmentPath> ShellLink::environmentPath() const {
  return parseEnvironment(findBlock(blocksig::EnvironmentVariable), 1252);
}
std::optional<EnvironmentPath> ShellLink::iconEnvironmentPath() const {
  return parseEnvironment(findBlock(blocksig::IconEnvironment), 1252);
}

std::optional<TrackerData> ShellLink::tracker(uint32_t codePage) const {
  const ExtraDataBlock* b = findBlock(blocksig::Tracker);
  // The last GUID read below starts at 72 and ends at 88, hence the size needed. The length the
  // block states for itself, 0x58, is the same number.
  if (!b || b->data.size() < 88 || get32(b->data, 0) < 0x58) return std::nullopt;
  std::string_view d(b->data);
  TrackerData t;
  std::string_view id = d.substr(8, 16);
  t.machineId = fromAnsi(id.substr(0, std::min(id.find('\0'), id.size())), codePage);
  t.volumeId = getGuid(d, 24);
  t.objectId = getGuid(d, 40);
  t.birthVolumeId = getGuid(d, 56);
  t.birthObjectId = getGuid(d, 72);
  return t;
}

std::optional<KnownFolderData> ShellLink::knownFolder() const {
  const ExtraDataBlock* b = findBlock(blocksig::KnownFolder);
  if (!b || b->data.size() < 20) return std::nullopt;
  return KnownFolderData{getGuid(b->data, 0), get32(b->data, 16)};
}

std::optional<SpecialFolderData> ShellLink::specialFolder() const {
  const ExtraDataBlock* b = findBlock(blocksig::SpecialFolder);
  if (!b || b->data.size() < 8) return std::nullopt;
  return SpecialFolderData{get32(b->data, 0), get32(b->data, 4)};
}

void ShellLink::setEnvironmentPath(const EnvironmentPath& path, uint32_t codePage) {
  setBlock(blocksig::EnvironmentVariable, environmentBytes(path, codePage));
}
void ShellLink::setIconEnvironmentPath(const EnvironmentPath& path, uint32_t codePage) {
  setBlock(blocksig::IconEnvironment, environmentBytes(path, codePage));
}

void ShellLink::setTracker(const TrackerData& t, uint32_t codePage) {
  std::string d;
  put32(d, 0x58);
  put32(d, 0);
  // The name is cut to 15 bytes and padded to 16, so the field always ends in a NUL: a 20-byte
  // name keeps its first 15.
  std::string id = toAnsi(t.machineId, codePage).substr(0, 15);
  id.resize(16, '\0');
  d += id;
  putGuid(d, t.volumeId);
  putGuid(d, t.objectId);
  putGuid(d, t.birthVolumeId);
  putGuid(d, t.birthObjectId);
  setBlock(blocksig::Tracker, std::move(d));
}

void ShellLink::setKnownFolder(const KnownFolderData& f) {
  std::string d;
  putGuid(d, f.folderId);
  put32(d, f.offset);
  setBlock(blocksig::KnownFolder, std::move(d));
}

void ShellLink::setSpecialFolder(const SpecialFolderData& f) {
  std::string d;
  put32(d, f.folderId);
  put32(d, f.offset);
  setBlock(blocksig::SpecialFolder, std::move(d));
}

// Tries the sources in a fixed order: LinkInfo, the ID list, then the environment block. An ID
// list that idListPath cannot turn into a drive path falls through to the environment block and
// does not end the search.
std::string ShellLink::targetPath() const {
  if (linkInfo) {
    if (std::string p = linkInfo->path(); !p.empty()) return p;
  }
  if (idList) {
    if (auto p = idListPath(*idList)) return *p;
  }
  if (auto env = environmentPath()) return env->path();
  return {};
}

// --- the whole link ---

namespace {

// What parseLink keeps of a link: every part, or (for a listing) the parts its target and its
// arguments come from, the ID list left to the caller as idList gives it. Every part is checked
// either way, so both refuse the same bytes.
enum class Keep { Everything, TargetAndArguments };

// The ItemIDs of an ID list that parseLink checked.
std::vector<std::string> idListItems(std::string_view list) {
  std::vector<std::string> items;
  // An item's size counts its own two bytes, so a size of 20 gives 18 bytes of data at p + 2. The
  // list must be the checked one without its terminator: a size of 0 would keep the loop in place,
  // and one below 2 would wrap the subtraction.
  for (size_t p = 0; p < list.size(); p += get16(list, p))
    items.emplace_back(list.substr(p + 2, get16(list, p) - 2u));
  return items;
}

// The idList view points into b and is valid only as long as b's bytes are. It stays unset when
// the link has no ID list.
std::optional<ShellLink> parseLink(std::string_view b, std::string* error, uint32_t codePage,
                                   Keep keep, std::optional<std::string_view>& idList) {
  Fail fail{error};
  const bool everything = keep == Keep::Everything;
  // The length is tested first because get32 and the header reads below do not check it
  // themselves.
  if (b.size() < kHeaderSize || get32(b, 0) != kHeaderSize) return fail("not a shell link header");
  if (getGuid(b, 4) != kLinkClsid) return fail("not a shell link class");
  ShellLink link;
  link.flags = get32(b, 20);
  link.fileAttributes = get32(b, 24);
  link.creationTime = get64(b, 28);
  link.accessTime = get64(b, 36);
  link.writeTime = get64(b, 44);
  link.fileSize = get32(b, 52);
  link.iconIndex = static_cast<int32_t>(get32(b, 56));
  link.showCommand = get32(b, 60);
  link.hotKey = get16(b, 64);
  link.unicode = (link.flags & linkflag::IsUnicode) != 0;
  size_t pos = kHeaderSize;

  // The ID list is checked item by item here and copied only when everything is kept.
  if ((link.flags & linkflag::HasLinkTargetIDList) != 0) {
    if (!fits(b, pos, 2)) return fail("truncated ID list size");
    uint16_t listSize = get16(b, pos);
    pos += 2;
    if (!fits(b, pos, listSize)) return fail("ID list beyond the end");
    std::string_view list = b.substr(pos, listSize);
    // Moves on by the stated list size, not by where the items end, so bytes after the terminator
    // do not shift the next part.
    pos += listSize;
    size_t p = 0;
    while (fits(list, p, 2)) {
      uint16_t itemSize = get16(list, p);
      // The list normally ends with a size of 0, but one that ends without it is accepted as well.
      if (itemSize == 0) break;
      if (itemSize < 2 || !fits(list, p, itemSize)) return fail("shell item beyond the ID list");
      p += itemSize;
    }
    // The view is cut before the terminator, as idListItems needs it.
    idList = list.substr(0, p);
  }

  if ((link.flags & linkflag::HasLinkInfo) != 0) {
    if (!fits(b, pos, 4)) return fail("truncated LinkInfo size");
    uint32_t infoSize = get32(b, pos);
    // The size counts its own four bytes, so pos still stands on them. The minimum of 0x1C is what
    // parseLinkInfo relies on for its fixed fields.
    if (infoSize < 0x1C || !fits(b, pos, infoSize)) return fail("LinkInfo beyond the end");
    link.linkInfo = parseLinkInfo(b.substr(pos, infoSize), codePage);
    if (!link.linkInfo) return fail("malformed LinkInfo");
    pos += infoSize;
  }

  // The strings carry no tag, only the flags tell which are there, so this order must be the one
  // in the file and the one serializeShellLink writes.
  const std::pair<uint32_t, std::optional<std::string>*> strings[] = {
      {linkflag::HasName, &link.name},
      {linkflag::HasRelativePath, &link.relativePath},
      {linkflag::HasWorkingDir, &link.workingDir},
      {linkflag::HasArguments, &link.arguments},
      {linkflag::HasIconLocation, &link.iconLocation},
  };
  for (const auto& [flag, target] : strings) {
    if ((link.flags & flag) == 0) continue;
    if (!fits(b, pos, 2)) return fail("truncated string size");
    size_t count = get16(b, pos);
    pos += 2;
    // The stored count is in characters and no NUL follows: a count of 5 takes 10 bytes in UTF-16
    // and 5 in ANSI.
    size_t bytes = link.unicode ? count * 2 : count;
    if (!fits(b, pos, bytes)) return fail("string beyond the end");
    if (everything || target == &link.arguments) {
      *target = link.unicode
                    ? utf16leToUtf8(reinterpret_cast<const uint8_t*>(b.data() + pos), bytes)
                    : fromAnsi(b.substr(pos, bytes), codePage);
    }
    pos += bytes;
  }

  // A link that ends without a terminal block is accepted, and fewer than 4 bytes left over are
  // ignored.
  while (fits(b, pos, 4)) {
    uint32_t blockSize = get32(b, pos);
    if (blockSize < 4) break;  // the terminal block
    if (blockSize < 8 || !fits(b, pos, blockSize)) return fail("extra data block beyond the end");
    const uint32_t signature = get32(b, pos + 4);
    // The target falls back on the environment block's path (ShellLink::targetPath).
    if (everything || (signature == blocksig::EnvironmentVariable &&
                       !link.findBlock(blocksig::EnvironmentVariable))) {
      // The data is stored without the 8 bytes of size and signature, which serializeShellLink
      // puts back. When only the target is wanted, the first environment block is enough, as
      // findBlock returns the first.
      link.extraData.push_back(
          ExtraDataBlock{signature, std::string(b.substr(pos + 8, blockSize - 8))});
    }
    pos += blockSize;
  }

  if (everything && idList) link.idList = idListItems(*idList);
  return link;
}

}  // namespace

std::optional<ShellLink> parseShellLink(std::string_view b, std::string* error, uint32_t codePage) {
  std::optional<std::string_view> idList;
  return parseLink(b, error, codePage, Keep::Everything, idList);
}

std::optional<ShellLinkTarget> parseShellLinkTarget(std::string_view bytes, uint32_t codePage) {
  std::optional<std::string_view> idList;
  auto link = parseLink(bytes, nullptr, codePage, Keep::TargetAndArguments, idList);
  if (!link) return std::nullopt;
  ShellLinkTarget out;
  // LinkInfo is asked before any ID list item is copied. targetPath would prefer it too, so the
  // result is the same as for a fully parsed link.
  if (link->linkInfo) out.path = link->linkInfo->path();
  if (out.path.empty()) {  // the ID list names the target only where LinkInfo names none
    if (idList) link->idList = idListItems(*idList);
    out.path = link->targetPath();
  }
  if (link->arguments) out.arguments = std::move(*link->arguments);
  return out;
}

std::string serializeShellLink(const ShellLink& link, uint32_t codePage) {
  // The flags that follow from the parts are cleared and set anew, so a part that was removed
  // cannot leave its flag behind and make a reader expect it. The other bits pass through.
  uint32_t flags = link.flags & ~linkflag::Derived;
  if (link.idList) flags |= linkflag::HasLinkTargetIDList;
  if (link.linkInfo) flags |= linkflag::HasLinkInfo;
  if (link.name) flags |= linkflag::HasName;
  if (link.relativePath) flags |= linkflag::HasRelativePath;
  if (link.workingDir) flags |= linkflag::HasWorkingDir;
  if (link.arguments) flags |= linkflag::HasArguments;
  if (link.iconLocation) flags |= linkflag::HasIconLocation;
  if (link.unicode) flags |= linkflag::IsUnicode;
  if (link.findBlock(blocksig::EnvironmentVariable)) flags |= linkflag::HasExpString;
  if (link.findBlock(blocksig::IconEnvironment)) flags |= linkflag::HasExpIcon;

  std::string out;
  put32(out, kHeaderSize);
  putGuid(out, kLinkClsid);
  put32(out, flags);
  put32(out, link.fileAttributes);
  put64(out, link.creationTime);
  put64(out, link.accessTime);
  put64(out, link.writeTime);
  put32(out, link.fileSize);
  put32(out, static_cast<uint32_t>(link.iconIndex));
  put32(out, link.showCommand);
  put16(out, link.hotKey);
  // The fields so far take 66 bytes; these ten bring the header to 0x4C, which is 76.
  out.append(10, '\0');  // reserved

  if (link.idList) {
    std::string list;
    for (const auto& item : *link.idList) {
      // The size field is 16 bits wide and counts itself, which leaves 0xFFFF - 2 bytes for the
      // data.
      if (item.size() > 0xFFFF - 2) throw std::length_error("shell item too large");
      put16(list, static_cast<uint16_t>(item.size() + 2));
      list += item;
    }
    // The terminator is part of the list size, so it is added before the size is checked and
    // written.
    put16(list, 0);
    if (list.size() > 0xFFFF) throw std::length_error("ID list too large");
    put16(out, static_cast<uint16_t>(list.size()));
    out += list;
  }
  if (link.linkInfo) out += serializeLinkInfo(*link.linkInfo, codePage);

  for (const auto* s :
       {&link.name, &link.relativePath, &link.workingDir, &link.arguments, &link.iconLocation}) {
    if (!*s) continue;
    std::string bytes = link.unicode ? utf8ToUtf16le(**s) : toAnsi(**s, codePage);
    // UTF-16 is counted in code units, so a character outside the basic plane counts as two.
    size_t count = link.unicode ? bytes.size() / 2 : bytes.size();
    if (count > 0xFFFF) throw std::length_error("shell link string too long");
    put16(out, static_cast<uint16_t>(count));
    out += bytes;
  }

  for (const auto& block : link.extraData) {
    put32(out, size32(block.data.size() + 8));
    put32(out, block.signature);
    out += block.data;
  }
  // A block size of 0 is the terminal block at which parseLink stops.
  put32(out, 0);
  return out;
}

namespace {

//! The whole of a regular file (name relative to the folder open as dirFd, or AT_FDCWD), with
//! one open and (for a file that keeps its size) one read, into out. A symbolic link, a named
//! pipe, a device or a folder is not read.
bool readLinkFileBytes(int dirFd, const char* name, std::string& out) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
  // named pipe that has no writer.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The type is taken from the open descriptor, so it belongs to the very file that is read, even
  // if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // One byte more than the size: a read that fills less has met the end, so a file that keeps
  // its size takes one read; one that grew is read on.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // A read that leaves room is taken as the end. A file of 100 bytes gets a buffer of 101 and
    // stops after one read; one that fills the buffer has grown, so the buffer is doubled and
    // reading goes on.
    if (have < out.size()) break;
    out.resize(out.size() * 2);
  }
  out.resize(have);
  return true;
}

}  // namespace

std::optional<ShellLink> readShellLinkFile(const std::filesystem::path& path, std::string* error,
                                           uint32_t codePage) {
  std::string bytes;
  if (!readLinkFileBytes(AT_FDCWD, path.c_str(), bytes)) {
    if (error) *error = "cannot open the file";
    return std::nullopt;
  }
  return parseShellLink(bytes, error, codePage);
}

// Each call overwrites buffer with the file's bytes, so a caller going through a folder can pass
// the same string again and reuse its storage.
std::optional<ShellLinkTarget> readShellLinkTargetAt(int folderFd, const char* name,
                                                     std::string& buffer, uint32_t codePage) {
  if (!readLinkFileBytes(folderFd, name, buffer)) return std::nullopt;
  return parseShellLinkTarget(buffer, codePage);
}

std::error_code writeShellLinkFile(const std::filesystem::path& path, const ShellLink& link,
                                   uint32_t codePage) {
  std::string bytes;
  try {
    // The link is turned into bytes completely before the file is touched, so one that is too
    // large leaves an existing file as it was.
    bytes = serializeShellLink(link, codePage);
  } catch (const std::length_error&) {
    return std::make_error_code(std::errc::value_too_large);
  }
  return writeFileAtomically(path, bytes);
}

// --- shell items ---

std::vector<std::string> buildIdList(char drive, const std::vector<PathComponent>& components,
                                     uint32_t codePage) {
  std::vector<std::string> items;
  std::string root;
  // Two type bytes and the 16-byte GUID make the 18 bytes that idListPath asks of the first item.
  root.push_back(0x1F);
  root.push_back(0x50);
  putGuid(root, kMyComputer);
  items.push_back(std::move(root));
  std::string volume;
  volume.push_back(0x2F);
  volume.push_back(drive);
  volume += ":\\";
  // The volume item has a fixed length of 23 bytes: the type, "C:\" and zeros.
  volume.resize(23, '\0');
  items.push_back(std::move(volume));
  for (const auto& c : components) items.push_back(fileEntryItem(c, codePage));
  return items;
}

std::vector<PathComponent> idListComponents(const std::vector<std::string>& items,
                                            uint32_t codePage) {
  std::vector<PathComponent> out;
  for (const auto& item : items) {
    // The root and volume items drop out here by their type: 0x1F & 0x70 is 0x10 and 0x2F & 0x70
    // is 0x20, while parseFileEntry wants 0x30.
    if (auto c = parseFileEntry(item, codePage)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<std::string> idListPath(const std::vector<std::string>& items, uint32_t codePage) {
  // A drive path needs the My Computer item and the volume item; with only these two the result is
  // the drive's root.
  if (items.size() < 2) return std::nullopt;
  const std::string& root = items[0];
  if (root.size() < 18 || static_cast<uint8_t>(root[0]) != 0x1F ||
      getGuid(root, 2) != kMyComputer) {
    return std::nullopt;
  }
  const std::string& volume = items[1];
  if (volume.size() < 4 || (static_cast<uint8_t>(volume[0]) & 0x70) != 0x20) return std::nullopt;
  auto letter = static_cast<unsigned char>(volume[1]);
  if (!std::isalpha(letter) || volume[2] != ':') return std::nullopt;
  std::string path;
  path.push_back(static_cast<char>(std::toupper(letter)));
  path += ":\\";
  for (size_t i = 2; i < items.size(); ++i) {
    auto c = parseFileEntry(items[i], codePage);
    // One item that cannot be read gives up the whole path, because leaving it out would name a
    // different file.
    if (!c || c->name.empty()) return std::nullopt;
    if (path.back() != '\\') path += '\\';
    path += c->name;
  }
  return path;
}

uint32_t dosDateTimeFromFileTime(uint64_t fileTime) {
  constexpr uint64_t kEpochDiff = 11644473600ULL;
  // A FILETIME counts 100-nanosecond steps from 1601, so 10,000,000 make a second; kEpochDiff is
  // the number of seconds from 1601 to 1970.
  uint64_t seconds = fileTime / 10000000ULL;
  if (seconds < kEpochDiff) return 0;
  auto unix = static_cast<time_t>(seconds - kEpochDiff);
  std::tm tm{};
  if (!gmtime_r(&unix, &tm)) return 0;
  int year = tm.tm_year + 1900;
  // The year has 7 bits counted from 1980, which ends at 1980 + 127 = 2107. Times outside that
  // range give 0.
  if (year < 1980 || year > 2107) return 0;
  // 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F. Seconds are stored halved, so 13:45:31
  // gives 0x6DAF and reads back as 13:45:30.
  auto date = static_cast<uint32_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  auto time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return (date << 16) | time;
}

uint64_t fileTimeFromDosDateTime(uint32_t dosDateTime) {
  uint32_t date = dosDateTime >> 16;
  uint32_t time = dosDateTime & 0xFFFF;
  int day = static_cast<int>(date & 0x1F);
  int month = static_cast<int>((date >> 5) & 0x0F);
  // A date without a day or a valid month gives 0, so the 0 that dosDateTimeFromFileTime returns
  // for a missing time stays 0.
  if (day == 0 || month == 0 || month > 12) return 0;
  std::tm tm{};
  // tm_year counts from 1900 and the DOS year from 1980, hence the 80.
  tm.tm_year = static_cast<int>(date >> 9) + 80;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = static_cast<int>(time >> 11);
  tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>((time & 0x1F) * 2);
  // timegm reads the fields as UTC, to match gmtime_r above, and carries over days a month lacks:
  // 30 February 2023 becomes 2 March.
  time_t unix = timegm(&tm);
  if (unix < 0) return 0;
  return (static_cast<uint64_t>(unix) + 11644473600ULL) * 10000000ULL;
}

ShellLink makeFileLink(char drive, const std::vector<PathComponent>& components,
                       const VolumeId& volume, uint32_t codePage) {
  ShellLink link;
  std::string path;
  path.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(drive))));
  path += ":\\";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) path += '\\';
    path += components[i].name;
  }
  // The header describes the last component, which is the target itself. Without components the
  // target is the drive's root, a folder with no times or size.
  if (!components.empty()) {
    const PathComponent& last = components.back();
    link.fileAttributes = last.attributes | (last.directory ? 0x10u : 0u);
    link.creationTime = last.creationTime;
    link.accessTime = last.accessTime;
    link.writeTime = last.writeTime;
    link.fileSize = last.directory ? 0 : last.size;
  } else {
    link.fileAttributes = 0x10;
  }
  link.idList = buildIdList(path[0], components, codePage);
  LinkInfo info;
  info.volume = volume;
  info.localBasePath = path;
  // The UTF-16 strings are added only when the code page would damage the path; otherwise LinkInfo
  // keeps the shorter header.
  if (!ansiRepresents(path, codePage)) {
    info.localBasePathUnicode = path;
    info.commonPathSuffixUnicode = std::string();
  }
  link.linkInfo = std::move(info);
  return link;
}

ShellLink makeNetworkLink(std::string_view uncPath) {
  // "\\server\share\rest": the share in the network part, the rest as the suffix.
  std::string path(uncPath);
  // The search starts after the two leading backslashes. In "\\srv\data\a\b" it finds 5, then 10,
  // so the net name is "\\srv\data" and the suffix "a\b". Without a second backslash substr takes
  // the whole path as the share.
  size_t shareEnd = path.find('\\', 2);
  if (shareEnd != std::string::npos) shareEnd = path.find('\\', shareEnd + 1);
  LinkInfo info;
  info.network = NetworkLink{2, path.substr(0, shareEnd), "", 0x20000};
  if (shareEnd != std::string::npos) info.commonPathSuffix = path.substr(shareEnd + 1);
  ShellLink link;
  link.linkInfo = std::move(info);
  return link;
}

std::optional<std::string> relativeLinkPath(std::string_view linkFolder, std::string_view target) {
  std::error_code ec;
  auto from = parseWinPath(linkFolder, ec);
  auto to = parseWinPath(target, ec);
  // There is no relative path between two drives, and a drive's root has no component to name.
  if (!from || !to || from->drive != to->drive || to->components.empty()) return std::nullopt;
  size_t common = 0;
  // The target's last component is never counted as common, so the result always names it. From
  // "C:\a\b" to "C:\a\c\x.txt" one component is shared, which gives "..\c\x.txt".
  while (common < from->components.size() && common + 1 < to->components.size() &&
         iequals(from->components[common], to->components[common])) {
    ++common;
  }
  std::string out;
  // The target lies in the link's folder or below it, so there is nothing to climb: "x.txt" beside
  // the link gives ".\x.txt".
  if (common == from->components.size()) out = ".\\";
  for (size_t i = common; i < from->components.size(); ++i) out += "..\\";
  for (size_t i = common; i < to->components.size(); ++i) {
    if (i > common) out += '\\';
    out += to->components[i];
  }
  return out;
}

// Moves a link to another target and leaves what belongs to the link itself, such as its name,
// arguments, working folder and icon.
void retargetShellLink(ShellLink& link, const ShellLink& target,
                       const std::optional<std::string>& relativePath) {
  link.idList = target.idList;
  link.linkInfo = target.linkInfo;
  link.fileAttributes = target.fileAttributes;
  link.creationTime = target.creationTime;
  link.accessTime = target.accessTime;
  link.writeTime = target.writeTime;
  link.fileSize = target.fileSize;
  // A link without a relative path does not gain one. One that has it takes the new value, and
  // nullopt removes it.
  if (link.relativePath) link.relativePath = relativePath;
  // These blocks describe the old target by other means than its path, so keeping them could lead
  // a resolver back to it.
  for (uint32_t signature : {blocksig::Tracker, blocksig::KnownFolder, blocksig::SpecialFolder,
                             blocksig::VistaAndAboveIDList}) {
    link.removeBlock(signature);
  }
}

namespace {
// Byte indexes of a stored GUID in the order its text shows them.
constexpr size_t kGuidTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

std::string guidToString(const Guid& g) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = "{";
  for (size_t k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) s += '-';
    // The first three groups are stored with their low byte first: E0 4F D0 20 is shown as
    // 20D04FE0. The other bytes keep their order.
    uint8_t v = g[kGuidTextOrder[k]];
    s.push_back(hex[v >> 4]);
    s.push_back(hex[v & 0xF]);
  }
  return s + "}";
}

std::optional<Guid> guidFromString(std::string_view t) {
  // 32 digits, 4 dashes and 2 braces make 38 characters.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  Guid g{};
  size_t k = 0;
  for (size_t i = 1; i < 37;) {
    // Dash positions count the opening brace: the first group fills 1 to 8, so its dash is at 9.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Each group has an even number of digits, so a pair never spans a dash, and the last pair
    // ends at 36, before the closing brace.
    int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Uses the same table as guidToString, so each function undoes the other's byte order.
    g[kGuidTextOrder[k++]] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return g;
}

}  // namespace nimbrel::platform::shell
