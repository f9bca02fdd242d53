// New keys are written into the image hivex wrote of an examined machine's hive, which may hold
// any bytes: the parents' cells, lists and security cells are read from it. Whatever the image,
// the writer reads nothing outside it, and keys it writes are listed under their parents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/registry/hive_append.h"
#include "platform/registry/hive_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  std::string image(reinterpret_cast<const char*>(data), size);
  const HiveCells before({data, size});
  const size_t root = before.root();
  std::vector<size_t> children;
  std::vector<NewHiveKey> keys{{root, "New", 1}, {kNewKeyParent, "Below", 1}};
  if (before.children(root, children) && !children.empty())
    keys.push_back({children.front(), "Under", 1});
  const auto nodes = appendHiveKeys(image, keys);
  if (!nodes) {
    if (image != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
  }
  const HiveCells after({reinterpret_cast<const uint8_t*>(image.data()), image.size()});
  std::vector<size_t> listed;
  if (!after.children((*nodes)[0], listed) || listed != std::vector<size_t>{(*nodes)[1]})
    std::abort();
  return 0;
}
