// A database object over the SQLite engine, which is loaded at run time from its shared library
// (libsqlite3.so.0, as the program on Windows opens sqlite3.dll). A machine without the library
// can still be scanned: opening a database then fails, and so does everything built on it.
#pragma once

#include <stdexcept>
#include <string>

struct sqlite3;

namespace nimbrel {

//! What a failed database operation raises: the engine's message, or why the engine is missing.
class ESQLiteException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The library the engine is loaded from (tests name one that is missing); the next database
//! loads it afresh. Empty restores the default.
void SetSQLiteLibraryName(const std::string& name);
//! Whether the engine can be loaded.
bool SQLiteAvailable();

class TSQLiteDatabase {
 public:
  //! Opens an existing database file (a Windows path of the machine) for reading and writing;
  //! ESQLiteException when the engine or the file is missing or the path is a link.
  explicit TSQLiteDatabase(const std::string& fileName);
  ~TSQLiteDatabase();
  TSQLiteDatabase(const TSQLiteDatabase&) = delete;
  TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

  //! Runs statements; ESQLiteException with the engine's message when one fails.
  void ExecSQL(const std::string& sql);

 private:
  const void* fEngine = nullptr;  // the engine the database was opened with
  sqlite3* fDB = nullptr;
};

}  // namespace nimbrel
