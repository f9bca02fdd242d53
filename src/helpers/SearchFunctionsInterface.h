// The mask test of the file search: Windows path-mask matching.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

//! True when name matches one of the masks as the shell's path-mask matching does: "*" any run
//! (path separators included), "?" one character, letters compared without regard to case, a
//! mask ending in ".*" also matching the name without an extension ("*.*" matches every name);
//! a mask may hold several specs separated by ";". A missing list is a programming error and
//! raises EAssertionFailed ("Assertion failure").
bool MatchesAnyMask(std::string_view name, const std::vector<std::string>* masks);
bool MatchesAnyMask(std::string_view name, const std::vector<std::string>& masks);
//! The index of the first mask that name matches; -1 when none does.
int IndexOfMatchingMask(std::string_view name, const std::vector<std::string>& masks);
//! True when one of the folder fragments occurs anywhere in path, letters compared without
//! regard to case ("sendto\" holds for "C:\Users\a\SendTo\x\"); a fragment with "*" or "?"
//! is a mask that may match any part of the path. Empty fragments never match.
bool PathContainsAnyFolder(std::string_view path, const std::vector<std::string>& folders);

}  // namespace nimbrel
