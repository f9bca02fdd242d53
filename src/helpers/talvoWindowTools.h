// The desktop and the message queue: taskbar and work area of the machine's screen, the
// toaster window's place, GUID texts, and message pumping over the main loop.
//
// The taskbar is derived from the machine's screen record: it is the band of the screen that the
// work area leaves out; a work area that covers the whole screen means the taskbar hides itself.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/main_loop.h"

namespace nimbrel {

using TRect = platform::Rect;

//! The size and place of a window, as PositionToasterWindow reads and sets them.
struct TFormBounds {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

//! The height of a taskbar that hides itself, as the shell reports its rectangle.
constexpr int32_t kHiddenTaskbarHeight = 40;

//! The taskbar's rectangle (ABM_GETTASKBARPOS); true when the shell answered.
bool GetTaskbarRect(TRect& rect);
//! False when the taskbar hides itself automatically, else true.
bool IsTaskbarAutoHideOff();
//! The primary screen reduced by the taskbar (unless it hides itself).
void GetScreenRectExcludingTaskbar(TRect& rect);
//! Places the form at the bottom right of the work area, marginX/marginY inside its edges, and
//! logs "!== PositionToasterWindow: new pos. (left, top)".
void PositionToasterWindow(TFormBounds& form, int32_t marginX, int32_t marginY);

//! S_OK and E_FAIL as CreateGUIDString returns them.
constexpr int32_t kS_OK = 0;
constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);

//! A new random GUID as braced upper-case text ("{0A4EC2BF-DF90-4477-83FD-361641882563}");
//! returns the creation status and leaves text empty when creation fails.
int32_t CreateGUIDString(std::string& text);
//! The braced upper-case text of 16 GUID bytes in memory order (Data1..3 little-endian).
std::string GUIDToString(const uint8_t (&bytes)[16]);

//! Dispatches the waiting messages of the main loop (those of one target, or all) until none is
//! left or a quit request is in force; the quit request stays for the main loop. Returns false
//! when a quit request is in force. Off the main thread it does nothing.
bool PumpWindowMessages(platform::TargetId window = 0);
//! Pumps as above unless force is false and the last pump was at most 200 ms ago (then false
//! without pumping); remembers the time of each pump.
bool PumpWindowMessagesThrottled(bool force);

}  // namespace nimbrel
