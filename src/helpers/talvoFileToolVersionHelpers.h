// File versions: the four 16-bit parts of a file's version resource (the fixed part of RT_VERSION,
// read from the PE file as data), as texts and as comparable integers. The project's own Linux
// programs answer with their version note (platform/pe/version_note.h).
//
// A file that is missing, is not a PE file or has no version resource has the version 0.0.0.0;
// no function here raises.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

class TtalvoFileToolVersionHelpers {
 public:
  //! The file version's four parts (major, minor, release, build) of a file (Windows path).
  static std::array<uint16_t, 4> GetFileVersionNumbers(std::string_view fileName);

  //! The parts as decimal texts, in the arrangement every caller reads: aMajor = major,
  //! aBuild = minor, aRev = release, aMinor = build.
  static void GetFileVersionParts(std::string_view fileName, std::string& aMajor,
                                  std::string& aMinor, std::string& aRev, std::string& aBuild);
  //! The same as integers, in the same arrangement.
  static void GetFileVersionParts(std::string_view fileName, uint32_t& aMajor, uint32_t& aMinor,
                                  uint32_t& aRev, uint32_t& aBuild);

  //! "major.minor.release.build", or "major.minor" when onlyMajorMinor; "0.0.0.0" without
  //! a version resource.
  static std::string GetFileVersionStr(std::string_view fileName, bool onlyMajorMinor = false);

  //! Major and minor in decimal, then release and build each left-padded with zeros to
  //! aNumDigitsForBuildAndRev digits (longer numbers kept whole), read as one integer:
  //! 5.2.3.14 with 2 digits is 520314. A number beyond 64 bits gives INT64_MAX.
  static int64_t GetFileVersionInt(std::string_view fileName, int aNumDigitsForBuildAndRev = 2);
  //! The same from a version text ("5.2.3" is completed to "5.2.3.0"); 0 when the parts do not
  //! make a number.
  static int64_t GetFileVersionIntFromStrVer(std::string_view aStrVer,
                                             int aNumDigitsForBuildAndRev = 1);
  //! Positive when the first file's version is the higher, negative when it is the lower, 0 when
  //! they are equal. The versions are compared part by part (1.12.0.0 and 11.2.0.0 differ even
  //! though their GetFileVersionInt numbers agree): the result is the difference of the two
  //! GetFileVersionInt numbers when that has the right sign, otherwise the difference of the
  //! first differing part.
  static int64_t GetFileVersionDiff(std::string_view aFile1, std::string_view aFile2,
                                    int aNumDigitsForBuildAndRev = 2);
  //! The first dot-separated part as an integer; 0 when it is not a number or the text is empty.
  static int64_t GetFileMajorVersionIntFromStrVer(std::string_view aStrVer);
  //! "major.minor" of a text whose parts are separated by dots, or by commas when it holds no
  //! dot; "0.0" when it holds neither or has fewer than two parts.
  static std::string GetFileMajorMinorVerStrFromStrVer(std::string_view aStrVer);
  //! True when the new file's version is higher, compared part by part from the first;
  //! non-numeric parts count as 0.
  static bool IsFileNewer(std::string_view aNewFile, std::string_view aExistingFile);
  //! For two four-part version texts the difference of the first differing part (first minus
  //! second); 0 when equal or when either text does not have four parts.
  static int64_t CompareVersionStr(std::string_view aVer1, std::string_view aVer2);
};

}  // namespace nimbrel
