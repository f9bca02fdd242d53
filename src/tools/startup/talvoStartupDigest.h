// The entries' identity digests: MD5 of short texts, four side by side.
#pragma once

#include <span>
#include <string>

namespace nimbrel {

//! The most texts StartupDigestsInPlace digests side by side.
inline constexpr size_t kStartupDigestLanes = 8;

//! Replaces each text (the bytes to digest) with its MD5 digest as 32 lower-case hexadecimal
//! digits, the same as MD5Print(MD5String(text)). Up to kStartupDigestLanes texts of up to three
//! blocks with their padding (183 bytes) are computed side by side; the rest one by one.
void StartupDigestsInPlace(std::span<std::string* const> texts);

}  // namespace nimbrel
