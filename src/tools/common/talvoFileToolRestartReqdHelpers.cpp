/*
 * Turns a number of seconds into an estimate text, and keeps a reboot flag and a postponement date
 * as two values under one machine-wide registry key. CanShowRebootPrompt combines them: the flag
 * must be set and the date reached. The two writers swallow registry exceptions, so a caller gets
 * no sign that a write failed.
 */
#include "tools/common/talvoFileToolRestartReqdHelpers.h"

#include "helpers/talvoRegistryTools.h"
#include "platform/datetime.h"

namespace nimbrel {

namespace {
constexpr const char* kRebootKey = "\\software\\talvo\\Corvane\\RebootFlag";
}

std::string GetDurationEstimateText(int64_t seconds) {
  struct Bucket {
    int64_t upTo;
    const char* text;
  };
  static constexpr Bucket kBuckets[] = {
      {30, "< 1 minute"},      {60, "1 minute"},        {180, "1-3 minutes"},
      {300, "3-5 minutes"},    {420, "5-7 minutes"},    {600, "7-10 minutes"},
      {900, "10-15 minutes"},  {1200, "15-20 minutes"}, {1800, "20-30 minutes"},
      {2400, "30-40 minutes"}, {3000, "40-50 minutes"}, {3600, "1 hour"},
      {5400, "1 1/2 hours"},   {7200, "2 hours"},       {10800, "3 hours"},
      {14400, "4 hours"},      {18000, "5 hours"},
  };
  // The first bound not below the value wins, so the table must stay in ascending order: 180 gives
  // "1-3 minutes", 181 gives "3-5 minutes". Zero and negative values fall into the first bucket.
  for (const auto& b : kBuckets) {
    if (seconds <= b.upTo) return b.text;
  }
  return "> 5 hours";
}

void TtalvoFileToolRestartReqdHelper::SetRebootFlag(bool rebootRequired) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    // A volatile key: the flag is gone after the next restart.
    if (reg.OpenKey(kRebootKey, true, platform::keyoption::Volatile))
      reg.WriteBool("reboot", rebootRequired);
  } catch (const ERegistryException&) {
  }
}

// Reads the stored value rather than testing for its presence, so it answers false after
// SetRebootFlag(false).
bool TtalvoFileToolRestartReqdHelper::GetRebootFlagExists() {
  return ReadRegistryBool(kRebootKey, "reboot", HKEY_LOCAL_MACHINE, false, false);
}

// TDateTime counts in days, so adding 3 means the same time of day three days on; 0 allows the
// prompt again at once.
void TtalvoFileToolRestartReqdHelper::PostponeRebootPrompt(int32_t dateOffsetDays) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    if (reg.OpenKey(kRebootKey, true))
      reg.WriteDateTime("dont_prompt_date", Now() + dateOffsetDays);
  } catch (const ERegistryException&) {
  }
}

bool TtalvoFileToolRestartReqdHelper::CanShowRebootPrompt() {
  if (!GetRebootFlagExists()) return false;
  // The default of 0 lies far in the past, so a prompt that was never postponed may show.
  TDateTime until =
      ReadRegistryDateTime(kRebootKey, "dont_prompt_date", HKEY_LOCAL_MACHINE, false, 0);
  return Now() >= until;
}

void SetRebootRequired(bool value) { TtalvoFileToolRestartReqdHelper::SetRebootFlag(value); }

bool ReadCurrentUserBool(std::string_view keyPath, std::string_view valueName) {
  return ReadRegistryBool(keyPath, valueName, HKEY_CURRENT_USER, false, true);
}

}  // namespace nimbrel
