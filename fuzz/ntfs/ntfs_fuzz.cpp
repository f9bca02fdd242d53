// The fuzzer's bytes are an NTFS volume: its boot sector, the master file table with its run
// list and fixups, attributes, and the root directory's index are read and walked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/SectorDevice.h"
#include "helpers/talvologgingtools.h"

namespace {

class Visitor : public nimbrel::TDepthFirstAction {
 public:
  void Visit(nimbrel::TMFT&, nimbrel::TMFTNumber) override { ++visits; }
  int64_t visits = 0;
};

// Ends a step on either listed exception, so a damaged volume is an ordinary outcome; other
// exceptions escape and stop the run. Calls nest: a bad record ends its own inner call and the
// loop goes on, while a throw from the TMFT constructor skips all the later steps.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const nimbrel::EAssertionFailed&) {
  } catch (const nimbrel::EDiskError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  if (size < 512) return 0;
  TMemorySectorDevice device(std::span(data, size));
  std::unique_ptr<TNTFSBootRecord> boot;
  if (!ReadNTFSBootSector(device, boot)) return 0;
  guarded([&] {
    TMFT mft(device, *boot);
    std::vector<std::string> lines;
    mft.SanityCheck(lines);
    mft.RunList().Dump(lines);
    // The cap keeps a huge record count from stretching the run: a count of 1000 reads records 0
    // to 63.
    for (TMFTNumber n = 0; n < std::min<int64_t>(mft.Count(), 64); ++n) {
      guarded([&] {
        const uint8_t* record = mft.GetFilerecord(n);
        (void)FindAttribute(mft, record, ntfsattr::StandardInformation);
        (void)FindFileNameAttribute(mft, record);
        (void)GetDataSize(mft, record);
        if (const uint8_t* a = FindAttribute(mft, record, ntfsattr::Data)) {
          // Byte 8 of an attribute header is NTFS's non-resident flag; only a non-resident
          // attribute carries a run list.
          if (a[8] != 0) TRunList runs(a);
        }
      });
    }
    // Record 6 is NTFS's $Bitmap; record 5, used below, is the root directory.
    guarded([&] { TRunList bitmap(mft, 6); });
    guarded([&] {
      TNTFSDirectory root(mft, 5);
      (void)root.Find("$MFT");
      for (auto* node = root.GetFirst(); node != nullptr; node = root.GetNext()) (void)node->Name();
    });
    guarded([&] {
      Visitor visitor;
      mft.DepthFirst(5, &visitor);
    });
  });
  return 0;
}
