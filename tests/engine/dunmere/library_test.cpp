// dunmere.dll as the defragmenter loads it: by full path, the machine folder given to its set-up
// entry (error 8 without one), the ordinals answered by its one call entry.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/dunmere/DefragEngine.h"
#include "engine_fixtures.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

TEST(EngineLibrary, LiesBesideTheProgramAndAnswersTheOrdinals) {
  const fs::path library = fs::path(NIMBREL_BINARY_DIR) / "src/products/nimbrel/dunmere.dll";
  ASSERT_TRUE(fs::exists(library));
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 16, source.path());

  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto setup =
      reinterpret_cast<dunmere::DefragEngineSetupProc>(::dlsym(handle, "DefragEngineSetup"));
  auto call = reinterpret_cast<dunmere::DefragEngineCallProc>(::dlsym(handle, "DefragEngineCall"));
  ASSERT_NE(setup, nullptr);
  ASSERT_NE(call, nullptr);

  setup(m.root().c_str());
  TRecorder r;
  auto request = RequestFor(r, 'D');
  EXPECT_EQ(call(2, &request), dunmere::S_OK);
  EXPECT_EQ(r.terminals(), 1);
  EXPECT_EQ(r.events.back(), "VolumeAnalyzed") << r.errorMessage;
  EXPECT_EQ(r.bitmap.size(), 392u);
  EXPECT_EQ(r.fragmented["D:\\BIG.BIN"], 3);
  EXPECT_EQ(call(7, &request), dunmere::E_NOINTERFACE);

  // Without a machine (none handed, or a folder that cannot be opened) every call says so, and
  // never works on another machine.
  const fs::path notAFolder = source.path() / "a file";
  writeFile(notAFolder, "x");
  for (const char* folder : {static_cast<const char*>(nullptr), notAFolder.c_str()}) {
    setup(folder);
    TRecorder none;
    auto again = RequestFor(none, 'D');
    EXPECT_EQ(call(2, &again), dunmere::S_OK);
    EXPECT_EQ(none.terminals(), 1);
    EXPECT_EQ(none.events.back(), "AnalyzeError");
    EXPECT_EQ(none.errorCode, dunmere::errors::NoMachine) << none.errorMessage;
  }
  setup(m.root().c_str());
  TRecorder back;
  auto last = RequestFor(back, 'D');
  EXPECT_EQ(call(2, &last), dunmere::S_OK);
  EXPECT_EQ(back.events.back(), "VolumeAnalyzed") << back.errorMessage;
  setup(nullptr);
  ::dlclose(handle);
}

// The dynamic section of an ELF64 file: the libraries it needs, the symbols it defines for
// others (default visibility) and the symbols it takes from others.
struct DynamicLinks {
  std::vector<std::string> needed;
  std::set<std::string> exported;
  std::set<std::string> imported;
};

template <typename T>
T At(const std::string& bytes, uint64_t offset) {
  T value{};
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    ADD_FAILURE() << "read past the end at " << offset;
    return value;
  }
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string NameAt(const std::string& bytes, uint64_t table, uint64_t size, uint64_t offset) {
  if (offset >= size || table + size > bytes.size()) return {};
  const char* begin = bytes.data() + table + offset;
  return std::string(begin, strnlen(begin, size - offset));
}

DynamicLinks ReadDynamicLinks(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DynamicLinks links;
  const auto header = At<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << file << " is no ELF64 file";
    return links;
  }
  std::vector<Elf64_Shdr> sections;
  for (uint16_t i = 0; i < header.e_shnum; ++i)
    sections.push_back(At<Elf64_Shdr>(bytes, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr)));
  for (const auto& section : sections) {
    if (section.sh_link >= sections.size()) continue;
    const auto& strings = sections[section.sh_link];
    if (section.sh_type == SHT_DYNSYM) {
      for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= section.sh_size;
           at += sizeof(Elf64_Sym)) {
        const auto symbol = At<Elf64_Sym>(bytes, section.sh_offset + at);
        const std::string name = NameAt(bytes, strings.sh_offset, strings.sh_size, symbol.st_name);
        if (symbol.st_shndx == SHN_UNDEF)
          links.imported.insert(name);
        else if (ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT &&
                 ELF64_ST_BIND(symbol.st_info) != STB_LOCAL)
          links.exported.insert(name);
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
        const auto entry = At<Elf64_Dyn>(bytes, section.sh_offset + at);
        if (entry.d_tag == DT_NEEDED)
          links.needed.push_back(
              NameAt(bytes, strings.sh_offset, strings.sh_size, entry.d_un.d_val));
      }
    }
  }
  return links;
}

// The library carries its own copy of the disk layer and the helpers, however the build links
// its programs: it neither needs a library of the project nor offers or takes any symbol of the
// project's code, so it never binds to the loading program's copies (nor they to its).
TEST(EngineLibrary, KeepsItsOwnCopyOfTheProjectCode) {
  const fs::path library = fs::path(NIMBREL_BINARY_DIR) / "src/products/nimbrel/dunmere.dll";
  const DynamicLinks links = ReadDynamicLinks(library);
  EXPECT_FALSE(links.needed.empty());
  for (const auto& needed : links.needed)
    EXPECT_EQ(needed.find("nimbrel"), std::string::npos) << "needs " << needed;
  EXPECT_TRUE(links.exported.count("DefragEngineSetup"));
  EXPECT_TRUE(links.exported.count("DefragEngineCall"));
  for (const auto* symbols : {&links.exported, &links.imported})
    for (const auto& name : *symbols) {
      // The project's namespaces as the mangled names spell them.
      EXPECT_EQ(name.find("7nimbrel"), std::string::npos) << "binds " << name;
      EXPECT_EQ(name.find("7dunmere"), std::string::npos) << "binds " << name;
    }
}

}  // namespace
}  // namespace nimbrel::test
