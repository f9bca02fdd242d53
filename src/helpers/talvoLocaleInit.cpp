#include "helpers/talvoLocaleInit.h"

#include <mutex>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
LocaleValueSource& source() {
  static LocaleValueSource s;
  return s;
}

}  // namespace

void SetLocaleValueSource(LocaleValueSource s) {
  std::lock_guard lock(sourceMutex());
  source() = std::move(s);
}

void InitLocale() {
  std::string value;
  {
    std::lock_guard lock(sourceMutex());
    if (source()) {
      value = source()();
    } else {
      ReadRegistryString("SOFTWARE\\talvo", "Locale", HKEY_LOCAL_MACHINE, value, false, "");
    }
  }
  if (value.size() > 256) value.resize(256);
  const auto& table = LanguageTable();
  // No value, or one that names no row, is English.
  uint32_t lcid = 0x409;
  for (const auto& row : table) {
    if (!value.empty() &&
        (platform::iequals(value, row.Name) || platform::iequals(value, row.Code))) {
      lcid = row.LocaleId;
      break;
    }
  }
  SetThreadLocale(lcid);
  // The first row with the thread locale wins: "pt" (0x416) ends as Portuguese (Brazil).
  const uint32_t readBack = GetThreadLocale();
  for (uint8_t i = 0; i < kLanguageCount; ++i) {
    if (table[i].LocaleId == readBack) {
      SetCurrentLanguage(i);
      return;
    }
  }
  SetCurrentLanguage(0);
}

}  // namespace nimbrel
