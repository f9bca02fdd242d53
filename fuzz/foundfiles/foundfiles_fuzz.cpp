// Found-file lists are read back from files that anything may have damaged: the loader must
// refuse bad bytes and leave the list as it was, and what it accepts must save and load again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/filetools/talvoFileTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TtalvoFilesFound list;
  list.Add()->FileName = "before";
  if (!list.LoadFromBytes(bytes)) {
    if (list.Count() != 1 || list.Items(0)->FileName != "before") __builtin_trap();
    return 0;
  }
  int64_t sum = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    (void)list.Items(i)->Hash();
    sum += list.Items(i)->Size();
  }
  if (sum != list.TotalSizeBytes) __builtin_trap();
  list.SortByFileName();
  TtalvoFilesFound again;
  if (!again.LoadFromBytes(list.SaveToBytes()) || again.Count() != list.Count()) __builtin_trap();
  return 0;
}
