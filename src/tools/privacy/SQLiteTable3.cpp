/*
 * Loads the SQLite library at run time and runs databases through the function pointers found in
 * it. engine() makes one load attempt per chosen name, under the loader's mutex, and shares the
 * result. A TSQLiteDatabase takes that engine when it opens and keeps it for ExecSQL and for
 * closing, so SetSQLiteLibraryName affects only databases opened later.
 */
#include "tools/privacy/SQLiteTable3.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

constexpr const char* kDefaultLibrary = "libsqlite3.so.0";

// The engine's functions, resolved by name.
struct Engine {
  void* handle = nullptr;
  int (*open_v2)(const char*, sqlite3**, int, const char*) = nullptr;
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  int (*close)(sqlite3*) = nullptr;
  const char* (*errmsg)(sqlite3*) = nullptr;
  void (*free)(void*) = nullptr;
  // All five are required, because the callers use the pointers without testing them.
  bool ready() const { return open_v2 && exec && close && errmsg && free; }
};

// Every engine loaded stays loaded for the process (a database opened through it may outlive a
// change of the library's name).
struct Loader {
  std::mutex mutex;
  std::string name = kDefaultLibrary;
  // Set by a failed attempt too: a missing library is not looked for again until
  // SetSQLiteLibraryName clears this.
  bool tried = false;
  const Engine* current = nullptr;
  // Held by pointer so that an Engine keeps its address when the vector grows; current and the
  // open databases point to it.
  std::vector<std::unique_ptr<Engine>> loaded;
};

Loader& loader() {
  static Loader l;
  return l;
}

template <typename Fn>
void resolve(void* handle, const char* name, Fn& fn) {
  // dlsym gives null for a name it does not find, which ready() then catches.
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
}

// The engine, loaded on first use; nullptr when the library or one of its functions is missing.
const Engine* engine() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  if (!l.tried) {
    l.tried = true;
    if (void* h = ::dlopen(l.name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      auto e = std::make_unique<Engine>();
      e->handle = h;
      resolve(h, "sqlite3_open_v2", e->open_v2);
      resolve(h, "sqlite3_exec", e->exec);
      resolve(h, "sqlite3_close", e->close);
      resolve(h, "sqlite3_errmsg", e->errmsg);
      resolve(h, "sqlite3_free", e->free);
      if (e->ready()) {
        // Taken before the move, which leaves e empty.
        l.current = e.get();
        l.loaded.push_back(std::move(e));
      } else {
        ::dlclose(h);
      }
    }
  }
  return l.current;
}

}  // namespace

void SetSQLiteLibraryName(const std::string& name) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  // Only the choice is dropped. The old engine stays in loaded, so databases opened with it can
  // still run and close.
  l.current = nullptr;
  l.name = name.empty() ? kDefaultLibrary : name;
  l.tried = false;
}

bool SQLiteAvailable() { return engine() != nullptr; }

TSQLiteDatabase::TSQLiteDatabase(const std::string& fileName) {
  const Engine* e = engine();
  fEngine = e;
  if (!e) throw ESQLiteException("The SQLite library could not be loaded");
  auto info = platform::fileInfo(fileName);
  if (!info ||
      (info->attributes & (platform::fileattr::Directory | platform::fileattr::ReparsePoint)) != 0)
    throw ESQLiteException("Failed to open database \"" + fileName + "\"");
  auto path = platform::toLinuxPath(fileName);
  if (!path) throw ESQLiteException("Failed to open database \"" + fileName + "\"");
  // Without the create flag a missing file is an error and no new database is made. NOFOLLOW has
  // the engine refuse links itself, in case the path changed after the check above.
  if (e->open_v2(path->c_str(), &fDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message belongs to that handle,
    // so it is copied before the close, and the close must happen here because a constructor that
    // throws never reaches its destructor.
    const std::string message = fDB ? e->errmsg(fDB) : "out of memory";
    e->close(fDB);
    fDB = nullptr;
    throw ESQLiteException("Failed to open database \"" + fileName + "\" : " + message);
  }
}

TSQLiteDatabase::~TSQLiteDatabase() {
  if (fDB != nullptr) static_cast<const Engine*>(fEngine)->close(fDB);
}

void TSQLiteDatabase::ExecSQL(const std::string& sql) {
  const auto* e = static_cast<const Engine*>(fEngine);
  if (!e || fDB == nullptr) throw ESQLiteException("The database is not open");
  char* error = nullptr;
  if (e->exec(fDB, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The engine allocated this text, so it is copied and then released with the engine's own free
    // before the throw.
    std::string message = error ? error : e->errmsg(fDB);
    e->free(error);
    throw ESQLiteException("Error executing SQL. Error [" + message + "]: " + sql);
  }
}

}  // namespace nimbrel
