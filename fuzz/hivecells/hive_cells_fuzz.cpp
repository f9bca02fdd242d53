// Hive files come from the examined machine: any bytes may be a damaged hive. The cell reader
// walks them directly, so every node reachable from the root is visited (once, to a bounded
// depth and count: damaged lists may form cycles) and every call is made on it and its values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/registry/hive_cells.h"

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxNodes = 4096;

void touchValue(const nimbrel::platform::HiveCells& cells, size_t value) {
  static std::vector<uint8_t> buffer(1 << 16);
  std::string text;
  size_t length = 0;
  uint32_t type = 0;
  (void)cells.valueName(value, text);
  (void)cells.valueNameLength(value, length);
  (void)cells.valueType(value, type, length);
  (void)cells.valueEntry(value, text, type, length);
  uint8_t small[32];
  bool held = false;
  (void)cells.valueEntry(value, text, type, length, small, sizeof small, held);
  (void)cells.valueData(value, type, text);
  // Both outcomes of the buffer form: a length only, and a copy.
  (void)cells.valueData(value, type, buffer.data(), 1, length);
  (void)cells.valueData(value, type, buffer.data(), buffer.size(), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::platform::HiveCells cells(std::span<const uint8_t>(data, size));
  if (cells.root() == 0) return 0;
  std::vector<std::pair<size_t, int>> stack{{cells.root(), 0}};
  std::unordered_set<size_t> seen;
  std::vector<size_t> kids, values;
  std::vector<std::string> names;
  std::vector<nimbrel::platform::HiveCells::Child> facts;
  std::string name;
  while (!stack.empty() && seen.size() < kMaxNodes && stack.size() < 4 * kMaxNodes) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!seen.insert(node).second) continue;
    size_t count = 0;
    uint64_t time = 0;
    (void)cells.childCount(node, count);
    size_t valueCount = 0;
    (void)cells.counts(node, count, valueCount);
    (void)cells.nodeName(node, name);
    (void)cells.nodeNameLength(node, count);
    (void)cells.nodeTimestamp(node, time);
    (void)cells.children(node, kids, names);
    if (cells.children(node, facts, names))
      for (size_t i = 0; i < facts.size(); ++i) {
        // A name told plain is ASCII without a NUL, lies in the bytes and is the name listed.
        const std::string_view ascii = facts[i].ascii;
        if (!facts[i].plain) continue;
        const auto* at = reinterpret_cast<const uint8_t*>(ascii.data());
        if (!ascii.empty() && (at < data || at + ascii.size() > data + size)) __builtin_trap();
        for (char c : ascii)
          if (c == 0 || static_cast<uint8_t>(c) >= 0x80) __builtin_trap();
        if (names[i] != ascii) __builtin_trap();
      }
    (void)cells.values(node, values);
    // Every listed offset, checked or not: each call on a value checks its cell.
    nimbrel::platform::HiveCells::ValueList listed;
    if (cells.valueList(node, listed))
      for (size_t i = 0; i < listed.size(); ++i) touchValue(cells, listed[i]);
    if (depth < kMaxDepth && cells.children(node, kids))
      for (size_t k : kids)
        if (!seen.count(k)) stack.emplace_back(k, depth + 1);
  }
  return 0;
}
