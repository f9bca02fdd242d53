// Outside bytes read as a stored finding's TestSpecificInfo: the XML text of a kind's own fields,
// read back through the stored table view into a service finding, then written out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TtalvoSecurityProblemItems list;
  auto* item = list.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  list.First();
  list.SetFieldValue(9, text);
  const std::string again = TestSpecificInfoText(*item);
  auto* copy = list.AddEx<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  (void)ReadTestSpecificInfo(*copy, again);
  return 0;
}
