// msiecfexport (Debian's libmsiecf-utils) as a second reader of index.dat files: the records it
// exports, parsed from its text.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel::test {

struct MsiecfRecord {
  std::string type;    // "URL", "REDR", "LEAK"
  std::string offset;  // "20480 - 20736 (256)"
  std::string location;
  std::string fileName;
  std::string directory;  // "0 (0x00)(K3ZQ8W1P)"
  bool recovered = false;
};

struct MsiecfExport {
  bool ran = false;  // the tool is there and read the file
  std::vector<MsiecfRecord> records;
};

inline bool haveMsiecfexport() {
  return std::system("command -v msiecfexport >/dev/null 2>&1") == 0;
}

//! "msiecfexport -m all" of a file: its allocated and its recovered records.
inline MsiecfExport msiecfExport(const std::filesystem::path& file) {
  MsiecfExport out;
  std::string command = "msiecfexport -m all '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::string text;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    text.append(buffer.data(), n);
  out.ran = text.find("Export completed.") != std::string::npos;
  std::istringstream in(text);
  std::string line;
  bool recovered = false;
  while (std::getline(in, line)) {
    if (line.rfind("Exporting recovered items.", 0) == 0) recovered = true;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find('\t'));
    std::string value = line.substr(colon + 2);
    if (key == "Record type") {
      out.records.push_back({value, "", "", "", "", recovered});
    } else if (out.records.empty()) {
      continue;
    } else if (key == "Offset range") {
      out.records.back().offset = value;
    } else if (key == "Location") {
      out.records.back().location = value;
    } else if (key == "Filename") {
      out.records.back().fileName = value;
    } else if (key == "Cache directory index") {
      out.records.back().directory = value;
    }
  }
  return out;
}

}  // namespace nimbrel::test
