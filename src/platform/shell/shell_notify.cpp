#include "platform/shell/shell_notify.h"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "platform/machine.h"
#include "platform/process.h"

namespace nimbrel::platform::shell {

namespace {

std::string hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", value);
  return buffer;
}

bool parseHex(std::string_view text, uint32_t& value) {
  if (text.size() < 3 || text.substr(0, 2) != "0x") return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data() + 2, end, value, 16);
  return ec == std::errc() && ptr == end;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return parts;
    start = tab + 1;
  }
}

}  // namespace

void changeNotify(uint32_t eventId, uint32_t flags, std::string_view item1,
                  std::string_view item2) {
  appendRunLog(kShellNotificationsLog,
               {hex(eventId), hex(flags), std::string(item1), std::string(item2)});
}

std::vector<ShellNotification> shellNotifications() {
  std::vector<ShellNotification> out;
  std::ifstream in(Machine::current()->runFolder() / std::string(kShellNotificationsLog),
                   std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string_view> parts = splitTabs(line);
    if (parts.size() != 5) continue;
    ShellNotification n;
    if (!parseHex(parts[1], n.eventId) || !parseHex(parts[2], n.flags)) continue;
    n.time = std::string(parts[0]);
    n.item1 = std::string(parts[3]);
    n.item2 = std::string(parts[4]);
    out.push_back(std::move(n));
  }
  return out;
}

size_t changeNotifyCount(uint32_t eventId) {
  size_t n = 0;
  for (const ShellNotification& notification : shellNotifications())
    n += notification.eventId == eventId ? 1 : 0;
  return n;
}

}  // namespace nimbrel::platform::shell
