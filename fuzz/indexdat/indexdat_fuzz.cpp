// Internet Explorer's cache file comes from the examined machine: any bytes may be a damaged or
// hostile index.dat. An input of at least the header's 16 KiB is read as a file; a shorter one
// is a list of changes to a small valid file (three bytes of offset, one byte of value each), so
// the fuzzer reaches the records without seeds of the full size. What was read is then edited
// (every URL record erased, one added) and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wininet/index_dat.h"

namespace {

using nimbrel::platform::indexdat::CacheFile;
using nimbrel::platform::indexdat::kDataStart;
using nimbrel::platform::indexdat::UrlEntry;

std::string sampleFile() {
  CacheFile f = CacheFile::create({"K3ZQ8W1P", "9TPLR2XA"});
  UrlEntry e;
  e.url = "http://www.example.com/logo.png";
  e.fileName = "logo[1].png";
  e.directory = 0;
  e.entryType = 1;
  e.fileSize = 6144;
  e.headers = "HTTP/1.1 200 OK\r\n\r\n";
  f.add(e);
  e.url = "http://www.example.com/" + std::string(4200, 'q');
  e.fileName = "long[1].htm";
  e.directory = 1;
  f.add(e);
  e.url = "http://www.example.com/moved";
  e.fileName.clear();
  e.directory = 0xFF;
  f.add(e);
  return f.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes;
  if (size >= kDataStart) {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  } else {
    static const std::string sample = sampleFile();
    bytes = sample;
    for (size_t i = 0; i + 4 <= size; i += 4) {
      const size_t offset = (static_cast<size_t>(data[i]) | static_cast<size_t>(data[i + 1]) << 8 |
                             static_cast<size_t>(data[i + 2]) << 16) %
                            bytes.size();
      bytes[offset] = static_cast<char>(data[i + 3]);
    }
  }
  auto file = CacheFile::parse(bytes);
  if (!file) return 0;
  // Erasing a record may make another readable (overlapping records of a damaged file), so the
  // erasing goes on while records are listed; each pass frees at least one hash entry.
  for (int pass = 0; pass < 8; ++pass) {
    auto entries = file->urlEntries();
    if (entries.empty()) break;
    for (const UrlEntry& e : entries) {
      (void)file->urlEntryAt(e.recordOffset);
      (void)file->erase(e.recordOffset);
    }
  }
  UrlEntry added;
  added.url = "http://fuzz.example/";
  added.fileName = "a.htm";
  added.directory = 0;
  if (auto at = file->add(added)) {
    auto again = CacheFile::parse(file->bytes());
    if (!again || !again->urlEntryAt(*at)) __builtin_trap();
  }
  return 0;
}
