// dunmere.dll as the defragmenter loads it: by full path, the machine folder given to its set-up
// entry (error 8 without one), the ordinals answered by its one call entry.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel::test
