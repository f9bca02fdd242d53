// The defragmentation engine library as the program reaches it: dunmere.dll, loaded by its full
// path from the folder of the running program file only (never searched for by a bare name), and
// handed the current machine's folder before each call that follows a change of the machine.
//
// Every failure on the way is a value, never an exception: the library that cannot be loaded,
// its missing entry, an ordinal it does not answer, an exception out of the call. The threads
// turn such a failure into the operation's error callback, so a caller always sees an end.
//
// Any thread may call; the library is loaded once and stays loaded for the life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/dunmere/DefragEngineIntf.h"

namespace nimbrel {

//! The engine library's file name.
inline constexpr std::string_view kDefragEngineFileName = "dunmere.dll";

//! Codes of the failures the loader and the threads report (Windows' codes for the same).
namespace defragengine {
constexpr int32_t kLibraryNotLoaded = 126;  //!< ERROR_MOD_NOT_FOUND: no library, or not loadable
constexpr int32_t kEntryNotFound = 127;     //!< ERROR_PROC_NOT_FOUND: entry or ordinal missing
constexpr int32_t kCallFailed = 1359;       //!< ERROR_INTERNAL_ERROR: the call failed or ended
                                            //!< without its end callback
}  // namespace defragengine

//! What one engine call came to.
struct TDefragEngineResult {
  bool Ok = false;  //!< the library ran the ordinal to its end
  int32_t Code = 0;
  std::string Text;  //!< why not, in English
};

class TDefragEngineLoader {
 public:
  //! The loader of the process.
  static TDefragEngineLoader& Instance();

  //! The library's full path: the folder of the running program file + "dunmere.dll" (or the
  //! folder SetLibraryFolder gave).
  std::filesystem::path LibraryPath() const;
  //! Loads the library on first use, hands it the current machine's folder when the machine
  //! changed since the last call, and calls the ordinal (1-4 with a TEngineRequest, 5 and 6 with
  //! a TSSDRequest). Blocks until the engine returns.
  TDefragEngineResult Call(int32_t ordinal, const void* arguments);
  TDefragEngineResult Call(int32_t ordinal, const dunmere::TEngineRequest& request) {
    return Call(ordinal, static_cast<const void*>(&request));
  }
  TDefragEngineResult Call(int32_t ordinal, const dunmere::TSSDRequest& request) {
    return Call(ordinal, static_cast<const void*>(&request));
  }

  //! Where the library is looked for from now on (tests point it at a folder of their own); an
  //! empty path goes back to the program file's folder. A library already loaded from another
  //! folder is unloaded first, once no call runs.
  void SetLibraryFolder(std::filesystem::path folder);

  TDefragEngineLoader(const TDefragEngineLoader&) = delete;
  TDefragEngineLoader& operator=(const TDefragEngineLoader&) = delete;

 private:
  TDefragEngineLoader() = default;
  ~TDefragEngineLoader();
  struct State;
  State& state() const;
};

//! The folder of the running program file (a host path).
std::filesystem::path ProgramFileFolder();

}  // namespace nimbrel
