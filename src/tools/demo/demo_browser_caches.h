// The browsers' disk caches of the demo machine, in the formats the browsers write, from
// entries of the file manifest (data/demo/files.txt):
//
//   ieurl | <Content.IE5>\<folder>\<name> | url= | size= | mtime=     Internet Explorer: the
//          file, and an entry of Content.IE5\index.dat (written once all entries are known)
//   cache2 | <profile>\cache2 | url= | size= | mtime=                  Firefox: an entry file in
//          cache2\entries (the data, then the metadata), and a record of cache2\index
//   blockcache | <profile>\Cache | url= | size=                       Chrome and Opera: the
//          blockfile cache (index, data_0 to data_3 and f_ files for large bodies)
//
// Sizes are the bytes of the cached body; the filler is deterministic (the same on every run).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/demo/demo_machine.h"

namespace nimbrel::demo {

//! How the generator writes a manifest file: bytes at a Windows path, and the entry's
//! attributes and times applied to a path.
struct ManifestWriter {
  std::function<std::string(uint64_t size, std::string_view seed)> filler;
  std::function<void(const std::string& winPath, std::string_view bytes)> write;
  std::function<void(const ManifestEntry& entry, const std::string& winPath)> finish;
};

class BrowserCaches {
 public:
  explicit BrowserCaches(ManifestWriter writer) : writer_(std::move(writer)) {}
  //! The manifest kinds this writer takes.
  static bool Handles(std::string_view kind);
  //! Writes what the entry's cache holds of it now; the index files come with Finish.
  void Add(const ManifestEntry& entry);
  //! Writes every cache's index files.
  void Finish();

 private:
  struct Item {
    std::string url;
    std::string file;  // the entry's own file (IE), or empty
    uint64_t size = 0;
    uint64_t modified = 0;  // FILETIME
  };
  void FinishIndexDat(const std::string& folder, const std::vector<Item>& items);
  void FinishCache2(const std::string& folder, const std::vector<Item>& items);
  void FinishBlockfile(const std::string& folder, const std::vector<Item>& items);

  ManifestWriter writer_;
  std::map<std::string, std::vector<Item>> indexDat_;   // Content.IE5 folder
  std::map<std::string, std::vector<Item>> cache2_;     // cache2 folder
  std::map<std::string, std::vector<Item>> blockfile_;  // Cache folder
};

}  // namespace nimbrel::demo
