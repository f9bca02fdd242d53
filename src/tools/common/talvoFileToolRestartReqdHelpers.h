// Duration estimate texts, the system's reboot-required flag and a current-user flag reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

//! "< 1 minute" up to 30 seconds ... "> 5 hours" above 18000 (upper bounds inclusive).
std::string GetDurationEstimateText(int64_t seconds);

//! The reboot flag under HKLM "\software\talvo\Corvane\RebootFlag".
class TtalvoFileToolRestartReqdHelper {
 public:
  static void SetRebootFlag(bool rebootRequired);
  static bool GetRebootFlagExists();
  static void PostponeRebootPrompt(int32_t dateOffsetDays);
  static bool CanShowRebootPrompt();
};

void SetRebootRequired(bool value);
//! The Boolean value under HKEY_CURRENT_USER; true when the key or value is missing.
bool ReadCurrentUserBool(std::string_view keyPath, std::string_view valueName);

}  // namespace nimbrel
