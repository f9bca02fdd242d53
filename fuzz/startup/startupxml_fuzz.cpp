// Stored startup entries are XML the program wrote earlier, read back from disk: any document
// is recreated entry by entry, and each recreated entry written out again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <pugixml.hpp>

#include "startup_fuzz_machine.h"
#include "tools/startup/talvoStartupItems2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  fuzz::ensureStartupMachine();
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size)) return 0;
  pugi::xml_document out;
  auto keep = [&](std::unique_ptr<TtalvoStartupItemBase> item, bool&) {
    item->SaveToXMLNode(out.append_child("Item"));
  };
  for (pugi::xml_node node : doc.document_element().children()) {
    try {
      TtalvoStartupItemBase::NewItemFromXMLNode(node, keep);
    } catch (const std::invalid_argument&) {
      // A delay that is no number: the entry is not recreated.
    }
  }
  return 0;
}
