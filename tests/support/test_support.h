// Helpers shared by the test suites.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::test {

//! A fresh folder under the system's temporary folder, removed with everything in it on
//! destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

//! Writes text to a file, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& text);

//! Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

//! What SQLite's "PRAGMA integrity_check" answers for a database file opened read-only ("ok" for
//! a sound one); "cannot open" when it cannot be opened.
std::string sqliteIntegrity(const std::filesystem::path& path);

//! What a shell command prints (standard output; redirect standard error into it with 2>&1);
//! empty when it cannot be started.
std::string commandOutput(const std::string& command);

//! Counts how often a file of a folder takes a new content by a rename onto its name (as an
//! atomic write does), from the watch's making on (inotify).
class FileReplacements {
 public:
  FileReplacements(const std::filesystem::path& folder, std::string name);
  ~FileReplacements();
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;
  //! The replacements seen so far.
  int count();

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

//! Source tree and build tree of the project.
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

//! What a program started by runChild did.
struct ChildResult {
  std::optional<int> status;  //!< its exit status; nullopt when it did not end in time
  std::string out;            //!< what it wrote to stdout
  std::string err;            //!< what it wrote to stderr
};

//! Runs a program (args[0], searched on PATH; no shell) with the test's environment and the
//! given variables set in it, and waits for its end at most limit; a program still running then
//! is killed.
ChildResult runChild(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace nimbrel::test
