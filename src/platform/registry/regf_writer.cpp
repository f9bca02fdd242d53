#include "platform/registry/regf_writer.h"

#include <algorithm>

#include "platform/atomic_file.h"
#include "platform/registry/memory_store.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

constexpr size_t kBaseBlock = 0x1000;
constexpr size_t kBinSize = 0x1000;
constexpr uint32_t kNone = 0xFFFFFFFFu;

void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// A self-relative security descriptor: owner Administrators, group SYSTEM, and an access list
// giving SYSTEM and Administrators full access, inherited by subkeys.
std::string defaultDescriptor() {
  auto sid = [](uint32_t sub1, int32_t sub2) {
    std::string s(sub2 < 0 ? 12 : 16, '\0');
    s[0] = 1;                                    // revision
    s[1] = static_cast<char>(sub2 < 0 ? 1 : 2);  // sub-authority count
    s[7] = 5;                                    // NT authority
    put32(s, 8, sub1);
    if (sub2 >= 0) put32(s, 12, static_cast<uint32_t>(sub2));
    return s;
  };
  std::string admins = sid(32, 544);
  std::string system = sid(18, -1);
  auto ace = [](const std::string& who) {
    std::string a(8, '\0');
    a[0] = 0;     // ACCESS_ALLOWED_ACE_TYPE
    a[1] = 0x02;  // CONTAINER_INHERIT_ACE
    put32(a, 4, 0x000F003F);
    a += who;
    put16(a, 2, static_cast<uint16_t>(a.size()));
    return a;
  };
  std::string aces = ace(system) + ace(admins);
  std::string acl(8, '\0');
  acl[0] = 2;  // ACL_REVISION
  put16(acl, 2, static_cast<uint16_t>(8 + aces.size()));
  put16(acl, 4, 2);
  acl += aces;

  std::string sd(20, '\0');
  sd[0] = 1;
  put16(sd, 2, 0x8004);  // SE_SELF_RELATIVE | SE_DACL_PRESENT
  uint32_t ownerOff = 20;
  uint32_t groupOff = ownerOff + static_cast<uint32_t>(admins.size());
  uint32_t daclOff = groupOff + static_cast<uint32_t>(system.size());
  put32(sd, 4, ownerOff);
  put32(sd, 8, groupOff);
  put32(sd, 12, 0);
  put32(sd, 16, daclOff);
  return sd + admins + system + acl;
}

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

uint32_t regfHeaderChecksum(std::string_view header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= 0x1FC && i + 4 <= header.size(); i += 4) sum ^= get32(header, i);
  if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
  if (sum == 0) sum = 1;
  return sum;
}

std::string emptyHiveBytes(std::string_view rootName, std::string_view fileName,
                           uint64_t timeStamp) {
  std::string name(rootName.substr(0, 255));
  for (char& c : name)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || c == 0) c = '_';
  if (name.empty()) name = "ROOT";

  std::string bytes(kBaseBlock + kBinSize, '\0');
  // Base block.
  bytes.replace(0, 4, "regf");
  put32(bytes, 0x04, 1);  // primary sequence number
  put32(bytes, 0x08, 1);  // secondary sequence number: equal, so the hive is consistent
  put64(bytes, 0x0C, timeStamp);
  put32(bytes, 0x14, 1);     // major version
  put32(bytes, 0x18, 3);     // minor version
  put32(bytes, 0x1C, 0);     // primary file
  put32(bytes, 0x20, 1);     // direct memory load
  put32(bytes, 0x24, 0x20);  // root cell: right after the bin header
  put32(bytes, 0x28, static_cast<uint32_t>(kBinSize));
  put32(bytes, 0x2C, 1);  // clustering factor
  std::string recorded = utf8ToUtf16le(fileName);
  if (recorded.size() > 62) recorded = recorded.substr(recorded.size() - 62);
  bytes.replace(0x30, recorded.size(), recorded);

  // The bin.
  const size_t bin = kBaseBlock;
  bytes.replace(bin, 4, "hbin");
  put32(bytes, bin + 0x04, 0);
  put32(bytes, bin + 0x08, static_cast<uint32_t>(kBinSize));
  put64(bytes, bin + 0x14, timeStamp);

  // Root key cell (nk).
  const size_t nkOff = 0x20;  // relative to the first bin
  const size_t nkSize = align8(4 + 76 + name.size());
  const size_t skOff = nkOff + nkSize;
  std::string sd = defaultDescriptor();
  const size_t skSize = align8(4 + 20 + sd.size());
  size_t at = bin + nkOff;
  put32(bytes, at, static_cast<uint32_t>(-static_cast<int32_t>(nkSize)));
  bytes.replace(at + 4, 2, "nk");
  put16(bytes, at + 6, 0x2C);  // KEY_HIVE_ENTRY | KEY_NO_DELETE | KEY_COMP_NAME
  put64(bytes, at + 8, timeStamp);
  put32(bytes, at + 16, 0);                             // access bits
  put32(bytes, at + 20, kNone);                         // parent
  put32(bytes, at + 24, 0);                             // subkeys
  put32(bytes, at + 28, 0);                             // volatile subkeys
  put32(bytes, at + 32, kNone);                         // subkey list
  put32(bytes, at + 36, kNone);                         // volatile subkey list
  put32(bytes, at + 40, 0);                             // values
  put32(bytes, at + 44, kNone);                         // value list
  put32(bytes, at + 48, static_cast<uint32_t>(skOff));  // security
  put32(bytes, at + 52, kNone);                         // class name
  // 56..75: max lengths and work variable, all zero
  put16(bytes, at + 76, static_cast<uint16_t>(name.size()));  // name length
  put16(bytes, at + 78, 0);                                   // class length
  bytes.replace(at + 80, name.size(), name);

  // Security cell (sk), a ring of one.
  at = bin + skOff;
  put32(bytes, at, static_cast<uint32_t>(-static_cast<int32_t>(skSize)));
  bytes.replace(at + 4, 2, "sk");
  put32(bytes, at + 8, static_cast<uint32_t>(skOff));   // flink
  put32(bytes, at + 12, static_cast<uint32_t>(skOff));  // blink
  put32(bytes, at + 16, 1);                             // reference count
  put32(bytes, at + 20, static_cast<uint32_t>(sd.size()));
  bytes.replace(at + 24, sd.size(), sd);

  // The rest of the bin is one free cell.
  at = bin + skOff + skSize;
  put32(bytes, at, static_cast<uint32_t>(kBinSize - (skOff + skSize)));

  put32(bytes, 0x1FC, regfHeaderChecksum(bytes));
  return bytes;
}

std::error_code writeEmptyHive(const std::filesystem::path& path, std::string_view rootName,
                               std::string_view fileName) {
  return writeFileAtomically(path, emptyHiveBytes(rootName, fileName, currentFileTime()));
}

}  // namespace nimbrel::platform
