/*
 * Loads the engine library on first use and passes numbered operations to it, reporting load
 * failures and failed operations as result values. One state for the process, guarded by a mutex,
 * holds the handle, both entry points and the machine last handed over. Call loads and sets up
 * under the lock, then releases it and runs the operation. SetLibraryFolder drops a loaded
 * library, so the next Call loads again.
 */
#include "tools/defrag/DefragEngineLoader.h"

#include <dlfcn.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "platform/machine.h"

namespace nimbrel {

namespace fs = std::filesystem;

struct TDefragEngineLoader::State {
  std::mutex mutex;
  fs::path folder;  // empty: the program file's folder
  void* handle = nullptr;
  fs::path loadedFrom;
  dunmere::DefragEngineSetupProc setup = nullptr;
  dunmere::DefragEngineCallProc call = nullptr;
  uint64_t machineChanges = 0;
  fs::path machineRoot;
  // False until the loaded library has had its setup call. Without it, a fresh library would get
  // no setup when the change count is 0 and the root is empty, since both equal the initial
  // values.
  bool machineHanded = false;
};

// Gives an empty path when the link cannot be read. LibraryPath then yields the bare
// "dunmere.dll", which is not absolute, and Call answers 126 instead of loading.
fs::path ProgramFileFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

TDefragEngineLoader& TDefragEngineLoader::Instance() {
  static TDefragEngineLoader loader;
  return loader;
}

TDefragEngineLoader::~TDefragEngineLoader() = default;

TDefragEngineLoader::State& TDefragEngineLoader::state() const {
  // Never destroyed: worker threads may still call while the process ends.
  static State* s = new State();
  return *s;
}

fs::path TDefragEngineLoader::LibraryPath() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const fs::path folder = s.folder.empty() ? ProgramFileFolder() : s.folder;
  return folder / kDefragEngineFileName;
}

void TDefragEngineLoader::SetLibraryFolder(fs::path folder) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.folder = std::move(folder);
  if (s.handle != nullptr) {
    ::dlclose(s.handle);
    // The entry points lie inside the unloaded library, so they are cleared together with the
    // handle.
    s.handle = nullptr;
    s.setup = nullptr;
    s.call = nullptr;
    s.machineHanded = false;
  }
}

TDefragEngineResult TDefragEngineLoader::Call(int32_t ordinal, const void* arguments) {
  // Fetched before the lock below, because LibraryPath takes the same mutex and std::mutex cannot
  // be locked twice by one thread.
  const fs::path path = LibraryPath();
  dunmere::DefragEngineCallProc call = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.handle == nullptr) {
      // A full path only: the loader never searches the library path for a bare name.
      if (!path.is_absolute()) {
        return {false, defragengine::kLibraryNotLoaded,
                "The defragmentation engine's folder is unknown."};
      }
      ::dlerror();
      // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not in
      // the middle of an operation.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        // Read once into a variable, since dlerror clears its message when it is read.
        const char* why = ::dlerror();
        return {false, defragengine::kLibraryNotLoaded,
                "The defragmentation engine " + path.string() + " cannot be loaded" +
                    (why != nullptr ? std::string(": ") + why : std::string("."))};
      }
      auto setup =
          reinterpret_cast<dunmere::DefragEngineSetupProc>(::dlsym(handle, "DefragEngineSetup"));
      auto entry =
          reinterpret_cast<dunmere::DefragEngineCallProc>(::dlsym(handle, "DefragEngineCall"));
      if (setup == nullptr || entry == nullptr) {
        ::dlclose(handle);
        return {false, defragengine::kEntryNotFound,
                "The defragmentation engine " + path.string() + " has no entry points."};
      }
      // Stored only after both entries were found, so a non-null handle means both can be called.
      // A failed attempt leaves the state as it was, and the next Call tries again.
      s.handle = handle;
      s.loadedFrom = path;
      s.setup = setup;
      s.call = entry;
      s.machineHanded = false;
    }
    // Without a machine (the default one cannot be opened) the engine is handed none, and
    // answers so itself (error 8).
    std::shared_ptr<platform::Machine> machine;
    try {
      machine = platform::Machine::current();
    } catch (const std::exception&) {
      machine.reset();
    }
    const uint64_t changes = platform::Machine::currentChanges();
    const fs::path root = machine ? machine->root() : fs::path();
    // The root is compared as well as the count, so either difference triggers a new setup call.
    if (!s.machineHanded || changes != s.machineChanges || root != s.machineRoot) {
      s.setup(machine ? root.c_str() : nullptr);
      s.machineHanded = true;
      s.machineChanges = changes;
      s.machineRoot = root;
    }
    // Copied so that the operation runs without the lock; a long run then does not hold up
    // LibraryPath or another Call.
    call = s.call;
  }
  try {
    const int32_t answer = call(ordinal, arguments);
    // This answer is kept apart from other failures: an unknown ordinal gives 127, any other
    // answer than S_OK gives 1359.
    if (answer == dunmere::E_NOINTERFACE) {
      return {false, defragengine::kEntryNotFound,
              "The defragmentation engine has no operation " + std::to_string(ordinal) + "."};
    }
    if (answer != dunmere::S_OK) {
      return {false, defragengine::kCallFailed,
              "The defragmentation engine's operation " + std::to_string(ordinal) + " failed (" +
                  std::to_string(answer) + ")."};
    }
    return {true, 0, {}};
  } catch (const std::exception& error) {
    return {false, defragengine::kCallFailed, error.what()};
  } catch (...) {
    return {false, defragengine::kCallFailed, "The defragmentation engine failed."};
  }
}

}  // namespace nimbrel
