// Outside bytes read as a stored finding's TestSpecificInfo: the XML text of a kind's own fields,
// read back through the stored table view into a finding of each kind (the first byte chooses
// it), then written out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/security/talvoSecurityOptimizerCollections_FileTypes.h"
#include "tools/security/talvoSecurityOptimizerCollections_IE.h"
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"
#include "tools/security/talvoSecurityOptimizerCollections_Publishers.h"
#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

namespace {

using namespace nimbrel;

const TItemFactory& KindOf(uint8_t selector) {
  static const std::vector<TItemFactory> kinds = {
      ItemClass<TtalvoSecurityProblemItem_WindowsServiceRunning>(),
      ItemClass<TtalvoSecurityProblemItem_IESecurityZone>(),
      ItemClass<TtalvoSecurityProblemItem_IETrustedSite>(),
      ItemClass<TtalvoSecurityProblemItem_IEStartPage>(),
      ItemClass<TtalvoSecurityProblemItem_IESearchPage>(),
      ItemClass<TtalvoSecurityProblemItem_TrustedPublisherX509>(),
      ItemClass<TtalvoSecurityProblemItem_TrustedPublisherReg>(),
      ItemClass<TtalvoSecurityProblemItem_RegKeepAliveTime>(),
      ItemClass<TtalvoSecurityProblemItem_HostsFileRedirection>(),
      ItemClass<TtalvoSecurityProblemItem_ExeFileType>(),
  };
  return kinds[selector % kinds.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const TItemFactory& kind = KindOf(data[0]);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  TtalvoSecurityProblemItems list;
  TtalvoSecurityProblemItem* item = list.AddEx(kind);
  list.First();
  if (list.Eof()) {
    (void)ReadTestSpecificInfo(*item, text);  // a suggestion, which the table view passes over
  } else {
    list.SetFieldValue(9, text);
  }
  const std::string again = TestSpecificInfoText(*item);
  TtalvoSecurityProblemItem* copy = list.AddEx(kind);
  (void)ReadTestSpecificInfo(*copy, again);
  (void)copy->GetProblemName();
  (void)copy->GetRepairDesc();
  return 0;
}
