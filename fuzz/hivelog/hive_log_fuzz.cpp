// A dirty hive and its transaction logs come from the examined machine: any bytes may be a
// damaged hive or log. The input is the hive, a first and a second log, each but the last after
// its 32-bit length; the logs are applied and the recovered hive walked by the cell reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/registry/hive_cells.h"
#include "platform/registry/hive_log.h"

namespace {

// The next length-prefixed part of the input (the rest when there is no whole prefix).
std::string takePart(std::span<const uint8_t>& in, bool last) {
  size_t size = in.size();
  if (!last && in.size() >= 4) {
    uint32_t prefix = 0;
    std::memcpy(&prefix, in.data(), 4);
    in = in.subspan(4);
    size = std::min<size_t>(prefix, in.size());
  }
  std::string part(reinterpret_cast<const char*>(in.data()), size);
  in = in.subspan(size);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  std::span<const uint8_t> in(data, size);
  const std::string hive = takePart(in, false);
  std::vector<HiveLogFile> logs;
  logs.push_back({"hive.LOG1", takePart(in, false)});
  logs.push_back({"hive.LOG2", takePart(in, true)});
  std::vector<HiveLogNote> notes;
  const auto recovered =
      recoverHive({reinterpret_cast<const uint8_t*>(hive.data()), hive.size()}, logs, notes);
  if (!recovered) return 0;
  HiveCells cells({reinterpret_cast<const uint8_t*>(recovered->data()), recovered->size()});
  std::vector<size_t> kids, values;
  std::string name;
  if (cells.root() && cells.children(cells.root(), kids))
    for (size_t k : kids) {
      (void)cells.nodeName(k, name);
      (void)cells.values(k, values);
    }
  return 0;
}
