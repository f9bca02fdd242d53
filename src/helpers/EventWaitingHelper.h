// Waits on named events that any process of the machine may signal, calling back on a thread of
// the wait (never the main thread), and pulsing such events by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace nimbrel {

using TWaitHandle = uintptr_t;
//! The callback of a registered wait: the registration's context and whether a time-out fired
//! (never, the waits have no time-out).
using TNamedEventCallback = std::function<void(void* context, bool timerOrWaitFired)>;

//! Creates (or opens) the named manual-reset event and calls back each time it is set or
//! pulsed, only once when executeOnlyOnce. 0 when the event cannot be made.
TWaitHandle RegisterWaitOnNamedEvent(std::string_view name, bool executeOnlyOnce, void* context,
                                     TNamedEventCallback callback);
//! Ends the wait and closes its event; a handle that was never registered only answers false.
//! Must not be called from the wait's own callback.
bool UnregisterWaitOnNamedEvent(TWaitHandle handle);
//! Pulses an existing named event; false when no process holds it.
bool PulseNamedEvent(std::string_view name);

}  // namespace nimbrel
