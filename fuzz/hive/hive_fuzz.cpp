// Hive files come from the examined machine: any bytes may be a damaged hive. The bytes are
// opened through the hive store (from an in-memory file), walked, changed and committed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/registry/hive_store.h"

namespace {

void walk(nimbrel::platform::HiveRegistryStore& store, const std::string& path, int depth) {
  using namespace nimbrel::platform;
  std::vector<std::string> names;
  if (store.valueNames(path, names) == regerr::Success)
    for (const auto& n : names) {
      RegValue v;
      (void)store.getValue(path, n, v);
    }
  RegKeyInfo info;
  (void)store.keyInfo(path, info);
  if (depth > 8 || store.subKeyNames(path, names) != regerr::Success) return;
  for (const auto& n : names) walk(store, joinKeyPath(path, n), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  // Most mutations leave a hive that looks mid-write; the line each would report is not wanted.
  static const bool quiet = [] {
    setDiagnosticSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  int fd = memfd_create("hive", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    HiveRegistryStore store(path, "/dev/null");
    walk(store, "", 0);
    (void)store.createKey("Fuzz\\Key");
    (void)store.setValue("Fuzz\\Key", "v", {regtype::Sz, std::string(4, 'a')});
  }
  close(fd);
  return 0;
}
