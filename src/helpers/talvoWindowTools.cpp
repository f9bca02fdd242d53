/*
 * Works out where the taskbar lies from the gap between the screen and its work area, places a
 * toaster window, makes random GUID texts and pumps waiting messages.
 * GetScreenRectExcludingTaskbar builds on the two taskbar methods, and CreateGUIDString formats
 * its bytes through GUIDToString. The throttled pump keeps the time of its last run in one
 * variable shared by all its callers.
 */
#include "helpers/talvoWindowTools.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

namespace {

platform::ScreenInfo screen() { return platform::Machine::current()->state().screen; }

bool sameRect(const TRect& a, const TRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

bool GetTaskbarRect(TRect& rect) {
  const platform::ScreenInfo s = screen();
  const TRect& work = s.workArea;
  // The first edge with a gap wins, in the order bottom, top, left, right. A 1920 x 1080 screen
  // with a work area ending at 1040 gives {0, 1040, 1920, 1080}.
  if (work.bottom < s.height) {
    rect = TRect{0, work.bottom, s.width, s.height};
  } else if (work.top > 0) {
    rect = TRect{0, 0, s.width, work.top};
  } else if (work.left > 0) {
    rect = TRect{0, 0, work.left, s.height};
  } else if (work.right < s.width) {
    rect = TRect{work.right, 0, s.width, s.height};
  } else {
    // A taskbar that hides itself keeps its place at the bottom edge.
    rect = TRect{0, s.height - kHiddenTaskbarHeight, s.width, s.height};
  }
  return true;
}

bool IsTaskbarAutoHideOff() {
  const platform::ScreenInfo s = screen();
  return !sameRect(s.workArea, TRect{0, 0, s.width, s.height});
}

void GetScreenRectExcludingTaskbar(TRect& rect) {
  const platform::ScreenInfo s = screen();
  rect = TRect{0, 0, s.width, s.height};
  // This test must come first: GetTaskbarRect also answers a strip for a hidden taskbar, which
  // would then be cut off the screen.
  if (!IsTaskbarAutoHideOff()) return;
  TRect bar;
  if (!GetTaskbarRect(bar)) return;
  // A left and a top taskbar both start at (0, 0), so only the shape tells them apart.
  const bool upright = bar.bottom - bar.top >= bar.right - bar.left;
  if (bar.left == 0 && bar.top == 0) {
    if (upright) {
      rect.left = bar.right;  // left edge
    } else {
      rect.top = bar.bottom;  // top edge
    }
  } else if (upright) {
    rect.right = bar.left;  // right edge
  } else {
    rect.bottom = bar.top;  // bottom edge
  }
}

void PositionToasterWindow(TFormBounds& form, int32_t marginX, int32_t marginY) {
  const TRect work = screen().workArea;
  form.left = work.right - (marginX + form.width);
  form.top = work.bottom - (marginY + form.height);
  char text[96];
  std::snprintf(text, sizeof text, "!== PositionToasterWindow: new pos. (%d, %d)", form.left,
                form.top);
  // The constant false drives the text to the assertion hook, where the leading ! makes
  // LogAssertHandler send it to the debugger output instead of raising.
  Assert(false, text);
}

std::string GUIDToString(const uint8_t (&b)[16]) {
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

int32_t CreateGUIDString(std::string& text) {
  text.clear();
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the rest is requested again.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return kE_FAIL;
    got += static_cast<size_t>(n);
  }
  // Version 4 (random) in Data3, the RFC 4122 variant in Data4[0].
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  text = GUIDToString(bytes);
  return kS_OK;
}

bool PumpWindowMessages(platform::TargetId window) {
  return platform::mainLoop().processPending(window);
}

namespace {
// Milliseconds of the steady clock at the last throttled pump; -1 before the first.
std::atomic<int64_t> gLastPump{-1};
}  // namespace

bool PumpWindowMessagesThrottled(bool force) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t last = gLastPump.load();
  if (!force && last >= 0 && now - last <= 200) return false;
  PumpWindowMessages();
  // now was taken before the pump, so the time the pump itself took counts toward the 200 ms.
  gLastPump = now;
  return true;
}

}  // namespace nimbrel
