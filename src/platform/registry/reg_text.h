// The .reg text format (Windows Registry Editor Version 5.00, and REGEDIT4): a parser, a loader
// that fills a store, and a writer that exports a store's keys.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   @="default value"
//   "Text"="a \"quoted\" word and a \\ backslash"
//   "Number"=dword:0000002a
//   "Bytes"=hex:01,02,03,04            (a line may end in "\\" and go on with the next)
//   "Typed"=hex(7):61,00,00,00,00,00      (any type number in hex: 2, 7, b, 0, ...)
//   "Gone"=-
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]     (deletes the key and everything below it)
//
// The text may be UTF-16LE with a byte-order mark (as the registry editor writes it) or UTF-8.
// Lines starting with ";" are comments. "HKLM", "HKCU", "HKCR", "HKU" and "HKCC" stand for the
// long root names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_store.h"

namespace nimbrel::platform {

struct RegTextValue {
  std::string name;  // "" for the default value (@)
  bool remove = false;
  RegValue value;
};

struct RegTextKey {
  std::string path;  // with the long root name: "HKEY_LOCAL_MACHINE\SOFTWARE\Example"
  bool remove = false;
  std::vector<RegTextValue> values;
};

//! Parses .reg text. nullopt for a text that is not in the format; error then says why and on
//! which line.
std::optional<std::vector<RegTextKey>> parseRegText(std::string_view bytes,
                                                    std::string* error = nullptr);

//! Applies parsed keys to a store whose root stands for rootPrefix ("HKEY_LOCAL_MACHINE\SOFTWARE");
//! keys outside it are an error (InvalidParameter) and nothing after them is applied.
long applyRegText(const std::vector<RegTextKey>& keys, RegistryStore& store,
                  std::string_view rootPrefix);

//! parseRegText and applyRegText in one; InvalidParameter for a text that does not parse.
long loadRegText(std::string_view text, RegistryStore& store, std::string_view rootPrefix,
                 std::string* error = nullptr);

//! The key at storePath and everything below it as .reg text (UTF-8, CR LF line ends), each key
//! named displayPrefix + "\" + its path.
std::string exportRegText(RegistryStore& store, std::string_view storePath,
                          std::string_view displayPrefix);

//! Expands a short root name at the start of a key path ("HKLM\X" -> "HKEY_LOCAL_MACHINE\X").
std::string expandRootName(std::string_view keyPath);

//! Deletes a key with every key below it, depth first.
long deleteKeyTree(RegistryStore& store, std::string_view path);

}  // namespace nimbrel::platform
