/*
 * Cuts and joins backslash-separated key paths as plain text, without checking that a key exists.
 * The split, parent and last-name results are views into the caller's buffer, which must outlive
 * them; joinKeyPath builds a new string.
 */
#include "platform/registry/registry_store.h"

#include <string.h>

namespace nimbrel::platform {

std::vector<std::string_view> splitKeyPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= gives an empty path, or one ending in a backslash, a last pass that pushes nothing. In
  // A\\B the pass with start 2 finds end 2 and is skipped, leaving A and B.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

namespace {
// Where the last backslash of path is (npos when none); every open asks, so it is searched for a
// word at a time.
size_t lastBackslash(std::string_view path) {
  const void* at = path.empty() ? nullptr : ::memrchr(path.data(), '\\', path.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - path.data())
            : std::string_view::npos;
}
}  // namespace

std::string_view parentKeyPath(std::string_view path) {
  size_t pos = lastBackslash(path);
  return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos);
}

std::string_view lastKeyName(std::string_view path) {
  size_t pos = lastBackslash(path);
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string joinKeyPath(std::string_view parent, std::string_view child) {
  while (!parent.empty() && parent.back() == '\\') parent.remove_suffix(1);
  while (!child.empty() && child.front() == '\\') child.remove_prefix(1);
  std::string out(parent);
  // With either side empty no separator is added, so a child of the root stays "A" and not "\A".
  if (!out.empty() && !child.empty()) out += '\\';
  out += child;
  return out;
}

bool validKeyName(std::string_view name) {
  return !name.empty() && name.size() <= 255 * 3 && name.find('\\') == std::string_view::npos;
}

}  // namespace nimbrel::platform
