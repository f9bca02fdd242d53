// Build step: enciphers a plain XML table into the enciphered document form under the password
// that a tools config names.
//   nimbrel_seal_table <table.xml> <tools-config.json> <output>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/text.h"
#include "tools/common/talvoXMLCipher.h"

namespace {
// On failure out keeps its old content and the error code is dropped; the caller prints one
// message for both inputs.
bool readAll(const char* path, std::string& out) {
  std::error_code ec;
  auto bytes = nimbrel::platform::readFileBytes(path, ec);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}
}  // namespace

// Exits with 2 for a wrong argument count and 1 when reading, the config or writing fails. The
// output is written last, so those earlier failures leave it untouched.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: nimbrel_seal_table <table.xml> <tools-config.json> <output>\n";
    return 2;
  }
  std::string xml;
  std::string config;
  if (!readAll(argv[1], xml) || !readAll(argv[2], config)) {
    std::cerr << "nimbrel_seal_table: cannot read the input\n";
    return 1;
  }
  auto json = nlohmann::json::parse(config, nullptr, false);
  // Parsing does not throw: bad JSON gives a discarded value, which is_object also refuses. The
  // order matters, as the key must exist before it is indexed.
  if (!json.is_object() || !json.contains("creditAndQuotientsPassword") ||
      !json["creditAndQuotientsPassword"].is_string()) {
    std::cerr << "nimbrel_seal_table: the config names no creditAndQuotientsPassword\n";
    return 1;
  }
  std::string password = json["creditAndQuotientsPassword"].get<std::string>();
  // EncipherXMLDocument expects bytes already in the ANSI code page, so the conversion comes
  // first.
  std::string sealed = nimbrel::EncipherXMLDocument(nimbrel::platform::toAnsi(xml), password);
  if (auto ec = nimbrel::platform::writeFileAtomically(argv[3], sealed)) {
    std::cerr << "nimbrel_seal_table: cannot write " << argv[3] << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
