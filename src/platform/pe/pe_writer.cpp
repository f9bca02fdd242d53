#include "platform/pe/pe_writer.h"

#include <algorithm>
#include <map>

#include "platform/atomic_file.h"
#include "platform/text.h"

namespace nimbrel::platform::pe {

namespace {

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}

void set16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}

void set32(std::string& b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void padTo(std::string& b, size_t alignment) {
  while (b.size() % alignment != 0) b.push_back('\0');
}

size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

std::string utf16z(std::string_view text) {
  std::string s = utf8ToUtf16le(text);
  s.append(2, '\0');
  return s;
}

// One block of a version resource, with its children already encoded.
std::string versionBlock(std::string_view key, uint16_t type, std::string_view value,
                         uint16_t valueLength, const std::vector<std::string>& children) {
  std::string b;
  put16(b, 0);
  put16(b, valueLength);
  put16(b, type);
  b += utf16z(key);
  padTo(b, 4);
  b += value;
  for (const auto& c : children) {
    padTo(b, 4);
    b += c;
  }
  set16(b, 0, static_cast<uint16_t>(std::min<size_t>(b.size(), 0xFFFF)));
  return b;
}

std::string hex4(uint16_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i) {
    s[static_cast<size_t>(i)] = digits[v & 0xF];
    v = static_cast<uint16_t>(v >> 4);
  }
  return s;
}

// Windows keeps named entries first, ordered by their upper-case UTF-16 text, then numbered
// entries in ascending order.
struct IdLess {
  bool operator()(const ResourceId& a, const ResourceId& b) const {
    if (a.isName != b.isName) return a.isName;
    if (a.isName) return toUtf16(a.name) < toUtf16(b.name);
    return a.id < b.id;
  }
};

ResourceId stored(const ResourceId& id) {
  return id.isName ? ResourceId::named(toUpper(id.name)) : id;
}

using LangMap = std::map<uint16_t, const std::string*>;
using NameMap = std::map<ResourceId, LangMap, IdLess>;
using TypeMap = std::map<ResourceId, NameMap, IdLess>;

// Builds the .rsrc section's bytes for a section at virtual address rva.
std::string buildResourceSection(const TypeMap& tree, uint32_t rva) {
  // Layout: every directory table, then the data entries, then the name strings, then data.
  size_t dirBytes = 0;
  size_t leafCount = 0;
  dirBytes += 16 + 8 * tree.size();
  for (const auto& [type, names] : tree) {
    dirBytes += 16 + 8 * names.size();
    for (const auto& [name, langs] : names) {
      dirBytes += 16 + 8 * langs.size();
      leafCount += langs.size();
    }
  }
  size_t dataEntryBase = dirBytes;
  size_t stringBase = dataEntryBase + 16 * leafCount;

  std::string entries;
  std::string strings;
  std::string data;
  std::map<std::string, uint32_t> nameOffsets;

  auto nameOffset = [&](const std::string& name) {
    auto it = nameOffsets.find(name);
    if (it != nameOffsets.end()) return it->second;
    auto off = static_cast<uint32_t>(stringBase + strings.size());
    std::u16string w = toUtf16(name);
    if (w.size() > 0xFFFF) w.resize(0xFFFF);  // the count is 16 bits
    put16(strings, static_cast<uint16_t>(w.size()));
    for (char16_t c : w) put16(strings, static_cast<uint16_t>(c));
    nameOffsets.emplace(name, off);
    return off;
  };

  // Directory tables are placed breadth-first: root, the name directories, the language ones.
  std::vector<std::string> nameDirs;
  std::vector<std::string> langDirs;
  auto header = [](size_t named, size_t ids) {
    std::string h;
    put32(h, 0);
    put32(h, 0);
    put16(h, 0);
    put16(h, 0);
    put16(h, static_cast<uint16_t>(named));
    put16(h, static_cast<uint16_t>(ids));
    return h;
  };
  auto countNamed = [](const auto& m) {
    return static_cast<size_t>(
        std::count_if(m.begin(), m.end(), [](const auto& kv) { return kv.first.isName; }));
  };

  size_t nameDirOffset = 16 + 8 * tree.size();
  size_t langDirOffset = nameDirOffset;
  for (const auto& [type, names] : tree) langDirOffset += 16 + 8 * names.size();

  std::string root = header(countNamed(tree), tree.size() - countNamed(tree));
  size_t leaf = 0;
  for (const auto& [type, names] : tree) {
    put32(root, type.isName ? (nameOffset(type.name) | 0x80000000U) : type.id);
    put32(root, static_cast<uint32_t>(nameDirOffset) | 0x80000000U);
    std::string nd = header(countNamed(names), names.size() - countNamed(names));
    for (const auto& [name, langs] : names) {
      put32(nd, name.isName ? (nameOffset(name.name) | 0x80000000U) : name.id);
      put32(nd, static_cast<uint32_t>(langDirOffset) | 0x80000000U);
      std::string ld = header(0, langs.size());
      for (const auto& [lang, bytes] : langs) {
        put32(ld, lang);
        put32(ld, static_cast<uint32_t>(dataEntryBase + 16 * leaf));
        ++leaf;
      }
      langDirOffset += ld.size();
      langDirs.push_back(std::move(ld));
    }
    nameDirOffset += nd.size();
    nameDirs.push_back(std::move(nd));
  }
  std::string dirs = root;
  for (const auto& nd : nameDirs) dirs += nd;
  for (const auto& ld : langDirs) dirs += ld;

  // Data entries and data, in the same leaf order.
  size_t stringsEnd = alignUp(stringBase + strings.size(), 8);
  for (const auto& [type, names] : tree) {
    for (const auto& [name, langs] : names) {
      for (const auto& [lang, bytes] : langs) {
        size_t off = stringsEnd + data.size();
        put32(entries, static_cast<uint32_t>(rva + off));
        put32(entries, static_cast<uint32_t>(bytes->size()));
        put32(entries, 0);
        put32(entries, 0);
        data += *bytes;
        padTo(data, 8);
      }
    }
  }
  std::string out = dirs + entries + strings;
  padTo(out, 8);
  out += data;
  return out;
}

}  // namespace

std::string buildVersionResource(const VersionResource& version) {
  std::string fixed;
  const FixedFileInfo& f = version.fixed;
  for (uint32_t v : {f.signature, f.strucVersion, f.fileVersionMS, f.fileVersionLS,
                     f.productVersionMS, f.productVersionLS, f.fileFlagsMask, f.fileFlags, f.fileOS,
                     f.fileType, f.fileSubtype, f.fileDateMS, f.fileDateLS}) {
    put32(fixed, v);
  }
  std::vector<std::string> strings;
  for (const auto& [key, value] : version.strings) {
    std::string v = utf16z(value);
    strings.push_back(versionBlock(key, 1, v, static_cast<uint16_t>(v.size() / 2), {}));
  }
  std::string table =
      versionBlock(hex4(version.language) + hex4(version.codePage), 1, {}, 0, strings);
  std::string sfi = versionBlock("StringFileInfo", 1, {}, 0, {table});
  std::string translation;
  put16(translation, version.language);
  put16(translation, version.codePage);
  std::string var = versionBlock("Translation", 0, translation, 4, {});
  std::string vfi = versionBlock("VarFileInfo", 1, {}, 0, {var});
  return versionBlock("VS_VERSION_INFO", 0, fixed, 52, {sfi, vfi});
}

std::string buildStringBlock(const std::vector<std::string>& texts) {
  std::string b;
  for (size_t i = 0; i < 16; ++i) {
    std::string w = i < texts.size() ? utf8ToUtf16le(texts[i]) : std::string();
    if (w.size() > 2 * 0xFFFF) w.resize(2 * 0xFFFF);  // the count is 16 bits
    put16(b, static_cast<uint16_t>(w.size() / 2));
    b += w;
  }
  return b;
}

uint32_t computePeChecksum(std::string_view bytes, uint64_t checkSumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (i == checkSumOffset || i == checkSumOffset + 2) continue;
    uint32_t word = static_cast<unsigned char>(bytes[i]);
    if (i + 1 < bytes.size()) word |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + bytes.size());
}

std::string buildResourceDll(const std::vector<ResourceData>& resources,
                             const std::optional<VersionResource>& version,
                             const ResourceDllOptions& options) {
  constexpr uint32_t kSectionRva = 0x1000;
  constexpr uint32_t kFileAlignment = 0x200;
  constexpr uint32_t kSectionAlignment = 0x1000;
  constexpr uint32_t kNtOffset = 0x80;

  std::string versionBytes;
  TypeMap tree;
  for (const auto& r : resources) {
    tree[stored(r.type)][stored(r.name)][r.language] = &r.bytes;
  }
  if (version) {
    versionBytes = buildVersionResource(*version);
    tree[ResourceId::number(kRtVersion)][ResourceId::number(1)][version->language] = &versionBytes;
  }
  std::string rsrc = buildResourceSection(tree, kSectionRva);
  auto rsrcSize = static_cast<uint32_t>(rsrc.size());
  auto rawSize = static_cast<uint32_t>(alignUp(rsrc.size(), kFileAlignment));
  auto imageSize = static_cast<uint32_t>(kSectionRva + alignUp(rsrc.size(), kSectionAlignment));

  std::string b;
  b += "MZ";
  b.resize(0x3C, '\0');
  put32(b, kNtOffset);
  b.resize(kNtOffset, '\0');
  b += std::string_view("PE\0\0", 4);
  bool wide = options.pe32plus;
  put16(b, wide ? 0x8664 : 0x014C);
  put16(b, 1);
  put32(b, options.timeDateStamp);
  put32(b, 0);
  put32(b, 0);
  put16(b, wide ? 240 : 224);
  // EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | LOCAL_SYMS_STRIPPED | DLL (unless a program), and
  // 32BIT_MACHINE or LARGE_ADDRESS_AWARE.
  put16(b, static_cast<uint16_t>((options.program ? 0 : 0x2000) | 0x0002 | 0x0004 | 0x0008 |
                                 (wide ? 0x0020 : 0x0100)));
  put16(b, wide ? 0x20B : 0x10B);
  b.push_back(14);  // linker version
  b.push_back(0);
  put32(b, 0);        // SizeOfCode
  put32(b, rawSize);  // SizeOfInitializedData
  put32(b, 0);        // SizeOfUninitializedData
  put32(b, 0);        // AddressOfEntryPoint: no code
  put32(b, kSectionRva);
  if (wide) {
    put64(b, options.program ? 0x140000000ULL : 0x180000000ULL);
  } else {
    put32(b, kSectionRva);  // BaseOfData
    put32(b, options.program ? 0x00400000U : 0x10000000U);
  }
  put32(b, kSectionAlignment);
  put32(b, kFileAlignment);
  put16(b, 6);  // OS version
  put16(b, 0);
  put16(b, 0);  // image version
  put16(b, 0);
  put16(b, 6);  // subsystem version
  put16(b, 0);
  put32(b, 0);  // Win32VersionValue
  put32(b, imageSize);
  put32(b, kFileAlignment);  // SizeOfHeaders
  size_t checkSumOffset = b.size();
  put32(b, 0);
  put16(b, 2);       // IMAGE_SUBSYSTEM_WINDOWS_GUI
  put16(b, 0x0500);  // NX_COMPAT | NO_SEH
  for (uint64_t v : {0x100000ULL, 0x1000ULL, 0x100000ULL, 0x1000ULL}) {
    if (wide) {
      put64(b, v);
    } else {
      put32(b, static_cast<uint32_t>(v));
    }
  }
  put32(b, 0);   // LoaderFlags
  put32(b, 16);  // NumberOfRvaAndSizes
  for (size_t i = 0; i < 16; ++i) {
    put32(b, i == kDirResource ? kSectionRva : 0);
    put32(b, i == kDirResource ? rsrcSize : 0);
  }
  std::string name(".rsrc");
  name.resize(8, '\0');
  b += name;
  put32(b, rsrcSize);
  put32(b, kSectionRva);
  put32(b, rawSize);
  put32(b, kFileAlignment);
  put32(b, 0);
  put32(b, 0);
  put16(b, 0);
  put16(b, 0);
  put32(b, 0x40000040U);  // INITIALIZED_DATA | MEM_READ
  b.resize(kFileAlignment, '\0');
  b += rsrc;
  b.resize(kFileAlignment + rawSize, '\0');
  set32(b, checkSumOffset, computePeChecksum(b, checkSumOffset));
  return b;
}

std::error_code writeResourceDll(const std::filesystem::path& path,
                                 const std::vector<ResourceData>& resources,
                                 const std::optional<VersionResource>& version,
                                 const ResourceDllOptions& options) {
  return writeFileAtomically(path, buildResourceDll(resources, version, options));
}

}  // namespace nimbrel::platform::pe
