// SHChangeNotify: a program tells the shell that something it shows has changed (file
// associations, a folder's content). No shell runs beside the program here, so the notification
// is recorded as one line of the machine's command log (run/commands.log), where tests and users
// can see that it was sent.
#pragma once

#include <cstdint>

namespace nimbrel::platform {

//! Event ids of SHChangeNotify.
namespace shcne {
constexpr uint32_t AssocChanged = 0x08000000;  //!< SHCNE_ASSOCCHANGED
}  // namespace shcne
//! Item flags of SHChangeNotify.
namespace shcnf {
constexpr uint32_t IdList = 0x0000;  //!< SHCNF_IDLIST
}  // namespace shcnf

//! Records the notification (no items: the events used here name none).
void shChangeNotify(uint32_t eventId, uint32_t flags);

}  // namespace nimbrel::platform
