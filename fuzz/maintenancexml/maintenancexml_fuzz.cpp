// maintenance.xml lies in the user's temporary folder, where anything may change it: any bytes
// may be a damaged or hostile file. They are loaded as the junk-file options load the file; what
// does not parse or convert raises one of the loader's two errors, and what loads fills lists of
// exactly the file's items (the side-by-side store added at most once).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/machine.h"
#include "tools/pccleanup/talvoJunkFilesTool.h"

namespace {

// A machine in a temporary folder for the whole run (the options ask for the Windows folder).
struct FuzzMachine {
  FuzzMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(root / "machine"));
  }
  ~FuzzMachine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  static FuzzMachine machine;
  pugi::xml_document doc;
  try {
    LoadMaintenanceXML(doc, std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const EXMLDocError&) {
    return 0;
  }
  auto root = GetMaintenanceWizard(doc);
  if (!root) return 0;
  TtalvoJunkFilesOptions options;
  try {
    options.LoadFromDocument(*root);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const TXMLJunkFileToolType tool = root->JunkFileTool();
  if (options.FileMasks().Count() != tool.ExtensionSearchList().Count() ||
      options.SearchPaths().Count() != tool.SearchPaths().Count() ||
      options.FoldersToInclude().Count() != tool.IncludedFoldersList().Count()) {
    __builtin_trap();
  }
  const int32_t excluded = tool.ExcludedFoldersList().Count();
  if (options.FoldersToExclude().Count() != excluded &&
      options.FoldersToExclude().Count() != excluded + 1) {
    __builtin_trap();
  }
  return 0;
}
