#include "platform/shell/shell_notify.h"

#include <cstdio>
#include <string>

#include "platform/process.h"

namespace nimbrel::platform {

namespace {

std::string EventName(uint32_t eventId) {
  if (eventId == shcne::AssocChanged) return "SHCNE_ASSOCCHANGED";
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", eventId);
  return text;
}

}  // namespace

void shChangeNotify(uint32_t eventId, uint32_t flags) {
  appendCommandLog("SHChangeNotify " + EventName(eventId) + " " +
                   (flags == shcnf::IdList ? std::string("SHCNF_IDLIST") : std::to_string(flags)));
}

}  // namespace nimbrel::platform
