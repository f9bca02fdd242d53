/*
 * Answers library loads, entry-point lookups and message lookups from an in-memory registry
 * guarded by one mutex. Registration gives a library a base address, and a load returns that base
 * combined with the kind of load. Later calls split the handle again to find the library and check
 * that this kind is still loaded. Registering, unregistering and loading first make sure the
 * built-ins are present; calls that take a handle rely on an earlier load having done so.
 */
#include "platform/libraries/system_libraries.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/libraries/builtin_libraries.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform {

namespace {

// Handles look like Windows' module handles: a base address per library, with the low bits
// marking a data-file (1) or image-resource (2) load, as Windows marks them.
constexpr HMODULE kFirstBase = 0x10000000;
// The step leaves the low 16 bits of each base clear for the kind bits. The second library
// registered gets 0x10010000, and its data-file handle is 0x10010001.
constexpr HMODULE kBaseStep = 0x10000;
constexpr HMODULE kKindMask = 0x3;

// The values serve both as the handle's low bits and as indexes into loads. The two bits can also
// hold 3, which byHandle must reject before indexing.
enum LoadKind : size_t { kImage = 0, kDatafile = 1, kImageResource = 2, kKinds = 3 };

// Loads are counted per kind, so freeing a data-file handle leaves an image handle valid. The
// entry stays registered when its counts reach zero.
struct LoadedLibrary {
  std::shared_ptr<const SystemLibrary> library;
  HMODULE base = 0;
  uint32_t loads[kKinds] = {0, 0, 0};
};

struct Libraries {
  std::mutex mutex;
  std::map<std::string, LoadedLibrary> byKey;  // by lower-case file name
  HMODULE nextBase = kFirstBase;
};

Libraries& libraries() {
  static Libraries instance;
  return instance;
}

// Set while the built-ins register themselves, so that registerSystemLibrary does not re-enter
// call_once on the same flag, which would deadlock.
bool registeringBuiltins = false;

// Call this before taking the registry mutex, because registering the built-ins takes it too.
void ensureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    registeringBuiltins = true;
    registerBuiltinLibraries();
    registeringBuiltins = false;
  });
}

//! The lookup key of a library's file name: lower case, ".dll" added when there is no
//! extension, a final dot (Windows' "no extension") dropped.
std::string libraryKey(std::string_view fileName) {
  // For example, "PSAPI" becomes "psapi.dll", "Tool." becomes "tool" and "ulib.dll" stays as it
  // is.
  std::string key = toLowerAscii(fileName);
  if (!key.empty() && key.back() == '.') {
    key.pop_back();
  } else if (key.find('.') == std::string::npos) {
    key += ".dll";
  }
  return key;
}

//! The library a load names, or nullptr with the Windows error.
LoadedLibrary* find(Libraries& r, std::string_view fileName, uint32_t& error) {
  // This default covers an empty name, an unregistered library and one that the current Windows
  // family lacks. The caller must hold the mutex while it uses the returned pointer.
  error = win32::ERROR_MOD_NOT_FOUND;
  const std::string base = winFileName(fileName);
  if (base.empty()) return nullptr;
  const bool bare = fileName.find_first_of("\\/:") == std::string_view::npos;
  if (!bare && !isSystemFolder(winParentPath(fileName))) {
    // A library of its own at that path: Windows would run its code, which cannot run here.
    if (fileExists(fileName)) error = win32::ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  auto it = r.byKey.find(libraryKey(base));
  if (it == r.byKey.end()) return nullptr;
  if (!hasFamily(it->second.library->families, currentWindowsFamily())) return nullptr;
  return &it->second;
}

LoadKind kindOf(HMODULE module) { return static_cast<LoadKind>(module & kKindMask); }

//! The loaded library behind a handle, or nullptr when the handle is not loaded.
LoadedLibrary* byHandle(Libraries& r, HMODULE module) {
  const LoadKind kind = kindOf(module);
  if (module == 0 || kind >= kKinds) return nullptr;
  const HMODULE base = module & ~kKindMask;
  for (auto& [key, loaded] : r.byKey) {
    // Bases are unique, so the first match decides. With only an image load of the first library,
    // 0x10000000 is accepted and 0x10000001 is not.
    if (loaded.base == base) return loaded.loads[kind] > 0 ? &loaded : nullptr;
  }
  return nullptr;
}

const LibraryEntryPoint* findEntryPoint(const SystemLibrary& library, std::string_view name) {
  for (const LibraryEntryPoint& entry : library.entryPoints) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The low ten bits hold the primary language: 0x0409 and 0x0809 both give 0x09, so US and British
// English match.
uint16_t primaryLanguage(uint32_t language) { return static_cast<uint16_t>(language & 0x3FF); }

//! The text of a message in a language, by FormatMessage's order of languages for id 0.
const MessageTableEntry* findMessage(const SystemLibrary& library, uint32_t id, uint32_t languageId,
                                     uint32_t& error) {
  std::vector<const MessageTableEntry*> found;
  for (const MessageTableEntry& entry : library.messages) {
    if (entry.id == id) found.push_back(&entry);
  }
  if (found.empty()) {
    error = win32::ERROR_MR_MID_NOT_FOUND;
    return nullptr;
  }
  auto inLanguage = [&](uint32_t language) -> const MessageTableEntry* {
    for (const MessageTableEntry* entry : found) {
      if (entry->language == language) return entry;
    }
    return nullptr;
  };
  // An explicit language is matched exactly, sublanguage included, with no fallback; only id 0
  // reaches the search below.
  if (languageId != 0) {
    if (const MessageTableEntry* entry = inLanguage(languageId)) return entry;
    error = win32::ERROR_RESOURCE_LANG_NOT_FOUND;
    return nullptr;
  }
  const MachineState state = Machine::current()->state();
  const uint32_t order[] = {kLangNeutral, state.uiLanguage & 0xFFFF, state.locale & 0xFFFF,
                            kLangEnglishUS};
  for (uint32_t language : order) {
    if (const MessageTableEntry* entry = inLanguage(language)) return entry;
  }
  // A message in another sublanguage of the user's language, then any language at all.
  for (const MessageTableEntry* entry : found) {
    if (primaryLanguage(entry->language) == primaryLanguage(state.uiLanguage)) return entry;
  }
  // found is not empty here, so this is the first entry with the id in table order.
  return found.front();
}

}  // namespace

WindowsFamily currentWindowsFamily() {
  switch (Machine::current()->state().os.platformId) {
    case 1:
      return WindowsFamily::Win9x;
    case 2:
      return WindowsFamily::NT;
    default:
      return static_cast<WindowsFamily>(0);  // Win32s and unknown platforms have neither
  }
}

void registerSystemLibrary(SystemLibrary library) {
  if (!registeringBuiltins) ensureBuiltins();
  Libraries& r = libraries();
  std::lock_guard lock(r.mutex);
  const std::string key = libraryKey(library.name);
  auto shared = std::make_shared<const SystemLibrary>(std::move(library));
  auto it = r.byKey.find(key);
  // Registering a name again swaps the contents but keeps the base and load counts, so handles
  // already given out stay valid and see the new library.
  if (it != r.byKey.end()) {
    it->second.library = std::move(shared);
    return;
  }
  LoadedLibrary& loaded = r.byKey[key];
  loaded.library = std::move(shared);
  loaded.base = r.nextBase;
  // The next base only grows, so a handle to an unregistered library does not come to mean a later
  // one.
  r.nextBase += kBaseStep;
}

// Drops the load counts with the entry, so outstanding handles stop working. Registering the name
// again gives it a new base.
void unregisterSystemLibrary(std::string_view name) {
  ensureBuiltins();
  Libraries& r = libraries();
  std::lock_guard lock(r.mutex);
  r.byKey.erase(libraryKey(winFileName(name)));
}

HMODULE loadLibrary(std::string_view fileName) { return loadLibraryEx(fileName, 0); }

HMODULE loadLibraryEx(std::string_view fileName, uint32_t flags) {
  ensureBuiltins();
  Libraries& r = libraries();
  std::lock_guard lock(r.mutex);
  uint32_t error = 0;
  LoadedLibrary* loaded = find(r, fileName, error);
  if (loaded == nullptr) {
    setLastError(error);
    return 0;
  }
  // The image-resource flag wins when data-file flags are set as well.
  LoadKind kind = kImage;
  if ((flags & loadlibrary::AsImageResource) != 0) {
    kind = kImageResource;
  } else if ((flags & (loadlibrary::AsDatafile | loadlibrary::AsDatafileExclusive)) != 0) {
    kind = kDatafile;
  }
  ++loaded->loads[kind];
  // Repeated loads of one kind return the same handle, and each needs its own freeLibrary.
  return loaded->base | kind;
}

bool freeLibrary(HMODULE module) {
  Libraries& r = libraries();
  std::lock_guard lock(r.mutex);
  LoadedLibrary* loaded = byHandle(r, module);
  if (loaded == nullptr) {
    setLastError(win32::ERROR_INVALID_HANDLE);
    return false;
  }
  // byHandle has checked that this count is above zero, so it cannot wrap.
  --loaded->loads[kindOf(module)];
  return true;
}

FARPROC getProcAddress(HMODULE module, std::string_view procName) {
  Libraries& r = libraries();
  std::lock_guard lock(r.mutex);
  LoadedLibrary* loaded = byHandle(r, module);
  if (loaded == nullptr) {
    setLastError(win32::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Only image loads expose entry points; other kinds fail as if the name were absent.
  const LibraryEntryPoint* entry =
      kindOf(module) == kImage ? findEntryPoint(*loaded->library, procName) : nullptr;
  if (entry == nullptr) {
    setLastError(win32::ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return entry->address;
}

// Fails with nullptr alone and leaves the thread's last error untouched, unlike getProcAddress.
const std::type_info* entryPointSignature(HMODULE module, std::string_view procName) {
  Libraries& r = libraries();
  std::lock_guard lock(r.mutex);
  LoadedLibrary* loaded = byHandle(r, module);
  if (loaded == nullptr || kindOf(module) != kImage) return nullptr;
  const LibraryEntryPoint* entry = findEntryPoint(*loaded->library, procName);
  return entry != nullptr ? entry->signature : nullptr;
}

std::optional<std::string> formatMessage(uint32_t flags, HMODULE module, uint32_t messageId,
                                         uint32_t languageId,
                                         std::span<const std::string> arguments) {
  std::shared_ptr<const SystemLibrary> library;
  if ((flags & formatmessage::FromString) != 0) {
    setLastError(win32::ERROR_INVALID_PARAMETER);  // a text is formatted by formatMessageText
    return std::nullopt;
  }
  if ((flags & formatmessage::FromHModule) == 0) {
    // Only the libraries' tables are kept; the system's own messages are not.
    setLastError(win32::ERROR_MR_MID_NOT_FOUND);
    return std::nullopt;
  }
  if (module == 0) {
    // The program's own module, which has no message table.
    setLastError(win32::ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
  }
  {
    Libraries& r = libraries();
    std::lock_guard lock(r.mutex);
    LoadedLibrary* loaded = byHandle(r, module);
    if (loaded == nullptr) {
      setLastError(win32::ERROR_INVALID_HANDLE);
      return std::nullopt;
    }
    // The shared pointer keeps the message table alive after the lock is released, even if the
    // library is replaced or unregistered during formatting. Every kind of load will do here,
    // data-file handles included.
    library = loaded->library;
  }
  // A library without a table gets a different error from a table that lacks the id, which
  // findMessage reports.
  if (library->messages.empty()) {
    setLastError(win32::ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
  }
  uint32_t error = 0;
  const MessageTableEntry* entry = findMessage(*library, messageId, languageId, error);
  if (entry == nullptr) {
    setLastError(error);
    return std::nullopt;
  }
  return formatMessageText(flags, entry->text, arguments);
}

}  // namespace nimbrel::platform
