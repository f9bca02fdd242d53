// One running instance per machine: the first instance holds a named semaphore that carries its
// application window's handle; a later instance finds it, hands the attention over and ends.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbrel {

//! The message posted to the first instance's window when it is neither minimised nor visible.
constexpr uint32_t WM_NBL_ANOTHER_INSTANCE = 9923;

//! True when another instance holds the semaphore name. Then, with bringToFront, its window is
//! restored when minimised, brought to the front when visible, and otherwise sent message 9923.
//! When false, this process owns the semaphore (carrying windowHandle) until it ends; a
//! windowHandle of 0 cannot be carried, so the result is false and nothing is held.
bool IsAnotherInstanceRunning(uint64_t windowHandle, std::string_view name, bool bringToFront);
//! The same, answering in semaphore the handle of the semaphore this process now holds (it stays
//! open until the process ends), or 0 when it holds none (another instance runs, or windowHandle
//! is 0).
bool IsAnotherInstanceRunning(uint64_t windowHandle, std::string_view name, bool bringToFront,
                              uintptr_t& semaphore);

}  // namespace nimbrel
