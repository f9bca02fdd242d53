#include "platform/pe/version_note.h"

#include <cstring>

namespace nimbrel::platform::pe {

namespace {

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}

uint64_t le64(const std::string& b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

constexpr size_t kHeaderSize = 64;         // Elf64_Ehdr
constexpr size_t kSectionHeaderSize = 64;  // Elf64_Shdr
constexpr uint64_t kMaxNoteBytes = 4096;
constexpr uint64_t kMaxNameTableBytes = 1u << 20;

}  // namespace

std::optional<VersionInfo> parseVersionNote(std::string_view bytes) {
  constexpr size_t fixedPart = 8 + 4 * 2 + 2;
  if (bytes.size() < fixedPart || bytes.substr(0, 8) != kVersionNoteMagic) return std::nullopt;
  const std::string b(bytes.substr(0, fixedPart));
  const uint16_t length = le16(b, 16);
  if (bytes.size() - fixedPart < length) return std::nullopt;
  FixedFileInfo fixed;
  fixed.fileVersionMS = (static_cast<uint32_t>(le16(b, 8)) << 16) | le16(b, 10);
  fixed.fileVersionLS = (static_cast<uint32_t>(le16(b, 12)) << 16) | le16(b, 14);
  fixed.productVersionMS = fixed.fileVersionMS;
  fixed.productVersionLS = fixed.fileVersionLS;
  fixed.fileType = 1;  // VFT_APP
  VersionInfo info;
  info.fixed = fixed;
  VersionStringTable table;
  table.key = "040904B0";
  table.language = 0x0409;
  table.codePage = 0x04B0;
  table.strings.emplace_back("FileVersion", std::string(bytes.substr(fixedPart, length)));
  info.stringTables.push_back(std::move(table));
  info.translations.emplace_back(0x0409, 0x04B0);
  return info;
}

std::optional<VersionInfo> readVersionNote(const ByteSource& source) {
  auto header = source.readExact(0, kHeaderSize);
  if (!header || header->compare(0, 4,
                                 "\x7f"
                                 "ELF") != 0)
    return std::nullopt;
  if ((*header)[4] != 2 || (*header)[5] != 1) return std::nullopt;  // 64-bit, little-endian
  const uint64_t sectionsAt = le64(*header, 0x28);
  const uint16_t entrySize = le16(*header, 0x3A);
  const uint16_t count = le16(*header, 0x3C);
  const uint16_t namesIndex = le16(*header, 0x3E);
  if (entrySize < kSectionHeaderSize || count == 0 || namesIndex >= count) return std::nullopt;
  if (sectionsAt > source.size() ||
      static_cast<uint64_t>(entrySize) * count > source.size() - sectionsAt)
    return std::nullopt;
  auto sectionHeader = [&](uint16_t index) {
    return source.readExact(sectionsAt + static_cast<uint64_t>(entrySize) * index,
                            kSectionHeaderSize);
  };
  auto namesHeader = sectionHeader(namesIndex);
  if (!namesHeader) return std::nullopt;
  const uint64_t namesAt = le64(*namesHeader, 24);
  const uint64_t namesSize = le64(*namesHeader, 32);
  if (namesSize > kMaxNameTableBytes) return std::nullopt;
  auto names = source.readExact(namesAt, namesSize);
  if (!names) return std::nullopt;
  for (uint16_t i = 0; i < count; ++i) {
    auto section = sectionHeader(i);
    if (!section) return std::nullopt;
    const uint32_t nameAt = le32(*section, 0);
    if (nameAt >= names->size()) continue;
    const char* name = names->c_str() + nameAt;
    if (std::strlen(name) != kVersionNoteSection.size() || kVersionNoteSection.compare(name) != 0)
      continue;
    const uint64_t at = le64(*section, 24);
    const uint64_t size = le64(*section, 32);
    if (size > kMaxNoteBytes) return std::nullopt;
    auto bytes = source.readExact(at, size);
    return bytes ? parseVersionNote(*bytes) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<VersionInfo> readFileVersionNote(const std::filesystem::path& path) {
  auto source = fileSource(path);
  return source ? readVersionNote(*source) : std::nullopt;
}

}  // namespace nimbrel::platform::pe
