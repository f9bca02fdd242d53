// Build tool: packs the pages of a page library into a resource-only PE file. Every file becomes
// one HTML resource (type 23) named by its file name in upper case.
//
//   nimbrel_pagelib <out.dll> [--dir <folder>]... [<file>[=<NAME>]]...
//
// --dir adds every regular file of a folder (not its subfolders); <file>=<NAME> adds one file
// under another name. Two files with the same name are an error, as is a name that is not a
// plain file name.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/pe/pe_writer.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::platform::pe::ResourceData;
using nimbrel::platform::pe::ResourceId;

bool readFile(const fs::path& path, std::string& bytes) {
  std::error_code ec;
  auto read = nimbrel::platform::readFileBytes(path, ec);
  if (!read) return false;
  bytes = std::move(*read);
  return true;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nimbrel_pagelib <out.dll> [--dir <folder>]... [<file>[=<NAME>]]...\n";
    return 2;
  }
  std::vector<std::pair<fs::path, std::string>> inputs;  // file, resource name
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir") {
      if (++i >= argc) {
        std::cerr << "nimbrel_pagelib: --dir needs a folder\n";
        return 2;
      }
      std::error_code ec;
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(argv[i], ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (ec) {
        std::cerr << "nimbrel_pagelib: cannot read " << argv[i] << ": " << ec.message() << "\n";
        return 1;
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) inputs.emplace_back(file, file.filename().string());
    } else {
      auto eq = arg.find('=');
      fs::path file = arg.substr(0, eq);
      inputs.emplace_back(file,
                          eq == std::string::npos ? file.filename().string() : arg.substr(eq + 1));
    }
  }
  std::map<std::string, fs::path> seen;
  std::vector<ResourceData> resources;
  for (const auto& [file, rawName] : inputs) {
    std::string name = nimbrel::platform::toUpperAscii(rawName);
    if (!plainName(name)) {
      std::cerr << "nimbrel_pagelib: " << rawName << " is not a plain file name\n";
      return 1;
    }
    if (auto [it, fresh] = seen.emplace(name, file); !fresh) {
      std::cerr << "nimbrel_pagelib: " << name << " comes from both " << it->second << " and "
                << file << "\n";
      return 1;
    }
    std::string bytes;
    if (!readFile(file, bytes)) {
      std::cerr << "nimbrel_pagelib: cannot read " << file << "\n";
      return 1;
    }
    resources.push_back(
        ResourceData{ResourceId::number(23), ResourceId::named(name), 0x0409, std::move(bytes)});
  }
  if (auto ec = nimbrel::platform::pe::writeResourceDll(argv[1], resources)) {
    std::cerr << "nimbrel_pagelib: cannot write " << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
