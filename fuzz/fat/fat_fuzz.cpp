// The fuzzer's bytes are a FAT16 or FAT32 volume: its boot sector, allocation table and
// directories are read and counted as the volume file count does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>

#include "helpers/disk/SectorDevice.h"
#include "helpers/disk/talvoFileEnumeration.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"

namespace {

// The counters read the machine's version record; give them a machine of their own.
void ensureMachine() {
  static const bool ready = [] {
    char folder[] = "/tmp/nimbrel-fuzz-fat-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    static const std::filesystem::path root = folder;
    nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(root / "machine"));
    std::atexit([] {
      nimbrel::platform::Machine::setCurrent(nullptr);
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)ready;
}

template <typename Counter>
void count(const uint8_t* data, size_t size) {
  try {
    auto device = std::make_unique<nimbrel::TMemorySectorDevice>(std::span(data, size));
    Counter counter("F:\\", std::move(device));
    int64_t files = 0, dirs = 0;
    counter.CountDevice(files, dirs);
  } catch (const nimbrel::EAssertionFailed&) {
  } catch (const nimbrel::EDiskError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  ensureMachine();
  count<nimbrel::TNTFAT16FileEnumType>(data, size);
  count<nimbrel::TNTFAT32FileEnumType>(data, size);
  return 0;
}
