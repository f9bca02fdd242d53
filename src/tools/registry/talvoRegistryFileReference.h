// Does the file or folder a registry text names still exist? RegistryPathExists answers
// leniently: a text counts as missing only when it is plainly a local path on a fixed drive and
// neither the text, nor its program part (up to the first ".exe", ".dll", ".ocx" or ".tlb"),
// nor on 64-bit Windows its 64-bit program-folder twin exists. Everything it cannot judge —
// relative names, network and removable drives, the service and installer hosts' command lines,
// texts with list or wildcard characters — counts as existing, so no problem is reported for it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace nimbrel {

//! True: exists, or not to be judged; false: missing. With skipWindowsFolder every text whose
//! expansion begins with the Windows folder counts as existing without a file-system test.
bool RegistryPathExists(std::string_view text, bool skipWindowsFolder);

//! A file or folder of that path exists; on 64-bit Windows a path through "System32" is also
//! tried through "Sysnative" (or, before Vista, with the redirection switched off).
bool PathExistsWithRedirection(std::string_view path);

//! While one lives on a thread, PathExistsWithRedirection keeps its answers there: the files a
//! scan asks about do not change while it runs, and many entries name the same file (the classes
//! of one library, the fonts of one folder). Scopes do not nest: an inner one does nothing.
class TRegistryPathCache {
 public:
  TRegistryPathCache();
  ~TRegistryPathCache();
  TRegistryPathCache(const TRegistryPathCache&) = delete;
  TRegistryPathCache& operator=(const TRegistryPathCache&) = delete;

 private:
  bool active_ = false;
};

//! The Windows folder as GetWindowsDirectory answers it: no trailing backslash.
std::string RegistryWindowsFolder();

//! Text begins with the Windows folder, compared ignoring case.
bool StartsWithWindowsFolder(std::string_view text);

}  // namespace nimbrel
