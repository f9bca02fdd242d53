// harrowick.cfg lies in the common data folder, where the boot-time program and anyone with
// access to the folder write it: any bytes may be a damaged or hostile file. Its text is read
// into the INI document, and writing the document back and reading it again gives the same text;
// the numbered entries of a list come in ascending order whatever count the file claims.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/defrag/talvoDefragConfigObj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      nimbrel::DecodeDefragConfigBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  nimbrel::TDefragIniDocument document;
  document.SetText(text);
  const std::string written = document.Text();
  nimbrel::TDefragIniDocument again;
  again.SetText(written);
  if (again.Text() != written) __builtin_trap();
  for (const char* section : {"Single Instance Drives", "Permanent Files"}) {
    int32_t last = 0;
    for (const auto& entry : document.Entries(section, "Drive")) {
      if (entry.first <= last) __builtin_trap();
      last = entry.first;
    }
    (void)document.ReadInteger(section, "DriveNum", -1);
  }
  return 0;
}
