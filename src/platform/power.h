// Power requests: SetThreadExecutionState. A machine folder never sleeps, so nothing is kept
// awake here; each request is recorded instead, as one line of run/power.log of the current
// machine ("SetThreadExecutionState", the flags in hexadecimal, the thread's id), and the state
// is kept per thread as Windows keeps it.
#pragma once

#include <cstdint>

namespace nimbrel::platform {

namespace es {
constexpr uint32_t SystemRequired = 0x00000001;    //!< ES_SYSTEM_REQUIRED
constexpr uint32_t DisplayRequired = 0x00000002;   //!< ES_DISPLAY_REQUIRED
constexpr uint32_t AwayModeRequired = 0x00000040;  //!< ES_AWAYMODE_REQUIRED
constexpr uint32_t Continuous = 0x80000000;        //!< ES_CONTINUOUS
}  // namespace es

//! Records the request; answers the calling thread's previous state (ES_CONTINUOUS before the
//! first continuous request, as Windows answers). Without ES_CONTINUOUS the state is not kept.
uint32_t SetThreadExecutionState(uint32_t flags);
//! The calling thread's state.
uint32_t threadExecutionState();

}  // namespace nimbrel::platform
