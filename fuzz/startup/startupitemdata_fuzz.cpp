// The optimizer's stored records hold StartupItemData XML read back from the profile: any
// document is read into an item (its fields, then the entry it holds) and written out again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "startup_fuzz_machine.h"
#include "tools/startup/talvoStartupOptimizerItems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  fuzz::ensureStartupMachine();
  const std::string text(reinterpret_cast<const char*>(data), size);
  TtalvoStartupOptimizerItems list;
  TtalvoStartupOptimizerItem* item = list.Add();
  try {
    item->LoadItemDataXML(text, [&](std::unique_ptr<TtalvoStartupItemBase> entry, bool&) {
      item->SetItemInfo(std::move(entry));
    });
  } catch (const std::invalid_argument&) {
    return 0;  // a number field that is not a number: the record is not read
  }
  (void)item->GroupType();
  (void)item->Hash();
  (void)item->ItemDataXML();
  return 0;
}
