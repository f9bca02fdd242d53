// The crowd-source member is XML of an outside data library: any document is read as the list,
// every entry is looked up by its item ID, and the shares it reports are what the file holds.
#include <cstddef>
#include <cstdint>

#include <pugixml.hpp>

#include "tools/startup/talvoCrowdSourceInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size)) return 0;
  TCrowdSourceInfoList list;
  list.LoadFromDocument(doc);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TCrowdSourceInfo* info = list.GetItem(i);
    if (info == nullptr) __builtin_trap();
    const TCrowdSourceInfo* first = list.GetItemByBVAItemID(info->BVAItemID());
    if (first == nullptr || first->BVAItemID() != info->BVAItemID()) __builtin_trap();
  }
  if (list.GetItem(list.Count()) != nullptr || list.GetItem(-1) != nullptr) __builtin_trap();
  return 0;
}
