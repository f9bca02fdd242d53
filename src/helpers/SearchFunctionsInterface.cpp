/*
 * Tests names against Windows path masks and paths against folder fragments, handing wildcards to
 * the platform's matcher after splitting each mask into its specs.
 */
#include "helpers/SearchFunctionsInterface.h"

#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

bool matchesSpec(std::string_view name, std::string_view mask) {
  size_t start = 0;
  // For "*.txt; *.log" the second round starts behind the semicolon and drops the blank before
  // "*.log". After the last spec, end + 1 passes the size and ends the loop; empty specs match
  // nothing.
  while (start <= mask.size()) {
    size_t end = mask.find(';', start);
    if (end == std::string_view::npos) end = mask.size();
    std::string_view spec = mask.substr(start, end - start);
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    if (!spec.empty() && platform::matchesWildcard(spec, name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int IndexOfMatchingMask(std::string_view name, const std::vector<std::string>& masks) {
  for (size_t i = 0; i < masks.size(); ++i) {
    if (matchesSpec(name, masks[i])) return static_cast<int>(i);
  }
  return -1;
}

bool MatchesAnyMask(std::string_view name, const std::vector<std::string>& masks) {
  return IndexOfMatchingMask(name, masks) >= 0;
}

bool PathContainsAnyFolder(std::string_view path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    // Plain fragments need only a substring search. One with wildcards gets a star on both sides
    // to match anywhere: "temp?\" is tested as "*temp?\*".
    if (folder.find_first_of("*?") == std::string::npos) {
      if (platform::ifind(path, folder) != std::string_view::npos) return true;
    } else if (platform::matchesWildcard("*" + folder + "*", path)) {
      return true;
    }
  }
  return false;
}

bool MatchesAnyMask(std::string_view name, const std::vector<std::string>* masks) {
  Assert(masks != nullptr, "Assertion failure");
  return masks != nullptr && MatchesAnyMask(name, *masks);
}

}  // namespace nimbrel
