// The values of the network optimizer's global TCP settings, as "netsh interface tcp" knows them.
#pragma once

#include <cstdint>

namespace nimbrel {

enum class TGlobalNetPropertiesValues : uint8_t {
  gnpDefault,
  gnpEnabled,
  gnpDisabled,
  gnpNormal,
  gnpHighlyrestricted,
  gnpRestricted,
  gnpExperimental,
  gnpAutomatic,
  gnpNone,
  gnpCtcp,
  gnpNotDefined,
};

}  // namespace nimbrel
