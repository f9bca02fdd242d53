// The fuzzer's bytes are the head of a volume (the rest reads as zeros, up to 16 MiB): the
// engine analyses it as FAT (engine_fat) or as NTFS (engine_ntfs), with a client that wants the
// reports and both maps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/dunmere/DefragEngine.h"
#include "engine/dunmere/EngineClients.h"
#include "engine/dunmere/EngineVolume.h"
#include "helpers/disk/LowlevelDiskIO.h"

namespace {

constexpr uint64_t kVolumeBytes = 16u << 20;

//! The bytes, then zeros to kVolumeBytes; nothing is written.
class TPaddedDevice : public nimbrel::TSectorDevice {
 public:
  explicit TPaddedDevice(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  void Read(int64_t startSector, uint32_t count, uint32_t sectorSize, void* buffer) override {
    // Checked before multiplying: a sector number from the fuzz bytes may overflow the offset.
    if (startSector < 0 || sectorSize == 0 ||
        static_cast<uint64_t>(startSector) > kVolumeBytes / sectorSize) {
      throw nimbrel::EReadError("beyond");
    }
    const uint64_t start = static_cast<uint64_t>(startSector) * sectorSize;
    const uint64_t size = uint64_t{count} * sectorSize;
    if (size > kVolumeBytes - start) throw nimbrel::EReadError("beyond");
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, size);
    if (start < bytes_.size()) {
      std::memcpy(out, bytes_.data() + start, std::min<uint64_t>(size, bytes_.size() - start));
    }
  }
  void Write(int64_t, uint32_t, uint32_t, const void*) override {
    throw nimbrel::EReadError("read-only");
  }

 private:
  std::span<const uint8_t> bytes_;
};

class TClient final : public dunmere::TAnalyzeClient,
                      public dunmere::IAnalyzeExtIntf,
                      public dunmere::IAnalyzeBitmapIntf {
 public:
  using HRESULT = dunmere::HRESULT;
  HRESULT QueryInterface(const dunmere::GUID&, void**) override { return dunmere::E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT FolderFragmented(const char16_t*, int64_t, dunmere::WordBool, int32_t) override {
    return 0;
  }
  HRESULT FileFragmented(const char16_t*, int64_t, dunmere::WordBool, int32_t) override {
    return 0;
  }
  HRESULT SetBitmap(const char16_t*) override { return 0; }
  HRESULT GetBitmapChunkCount(int32_t* count) override {
    *count = 392;
    return 0;
  }
  HRESULT SetDataBitmap(const char16_t*) override { return 0; }
  HRESULT GetDataBitmapChunkCount(int32_t* count) override {
    *count = 392;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > kVolumeBytes) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  // Each target reads the bytes as its own file system only.
  const bool ntfs = ENGINE_FUZZ_NTFS != 0;
  if (ntfs) {
    std::memcpy(bytes.data() + 3, "NTFS    ", 8);
  } else if (std::memcmp(bytes.data() + 3, "NTFS    ", 8) == 0) {
    bytes[3] = 'X';
  }
  dunmere::SetDeviceOpener([&](char) { return std::make_unique<TPaddedDevice>(bytes); });
  TClient client;
  dunmere::TEngineRequest request;
  request.Volume = u'F';
  request.DataDefrag = size % 2 == 0 ? dunmere::kTrue : dunmere::kFalse;
  request.Analyze = &client;
  request.AnalyzeExt = &client;
  request.AnalyzeBitmap = &client;
  dunmere::AnalyzeVolume(request);
  dunmere::SetDeviceOpener(nullptr);
  return 0;
}
