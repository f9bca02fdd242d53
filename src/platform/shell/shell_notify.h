// SHChangeNotify: a program tells the shell that something it shows changed (file associations,
// an item created or renamed). No shell runs on the machine, so each notification is recorded in
// run/shell-notifications.log of the machine, one line per call ("<time>\t<event>\t<flags>\t
// <item1>\t<item2>"), and counted from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform::shell {

//! Event ids (SHCNE_*) the program sends.
namespace shcne {
constexpr uint32_t AssocChanged = 0x08000000;
}  // namespace shcne
//! How the items are given (SHCNF_*).
namespace shcnf {
constexpr uint32_t IdList = 0x0000;
}  // namespace shcnf

//! The log's file name below the machine's run folder.
inline constexpr std::string_view kShellNotificationsLog = "shell-notifications.log";

//! SHChangeNotify(eventId, flags, item1, item2): records the call (items as paths; empty for an
//! item that is not given).
void changeNotify(uint32_t eventId, uint32_t flags, std::string_view item1 = {},
                  std::string_view item2 = {});

struct ShellNotification {
  std::string time;
  uint32_t eventId = 0;
  uint32_t flags = 0;
  std::string item1;
  std::string item2;
};
//! The recorded notifications, oldest first (lines that cannot be read are left out).
std::vector<ShellNotification> shellNotifications();
//! How many notifications of that event were recorded.
size_t changeNotifyCount(uint32_t eventId);

}  // namespace nimbrel::platform::shell
