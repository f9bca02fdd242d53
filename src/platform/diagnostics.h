// Notes of the Windows layer that someone looking after the machine should read, where Windows
// would write an event to its log (a hive recovered from its transaction logs, a log ignored).
// Each note is one line; it goes to stderr unless a sink is set (the logging unit sets one that
// writes Common.log, and replays the lines reported before). Any thread may report. A part the
// layer goes on without (a registry hive that cannot be opened) is reported here too, once.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace nimbrel::platform {

using DiagnosticSink = std::function<void(std::string_view line)>;

//! Hands line to the sink; without one, writes "nimbrel: <line>" to stderr and keeps it (up to
//! kMaxEarlyDiagnostics lines) for replayEarlyDiagnostics.
void reportDiagnostic(std::string_view line);
//! Sets the sink (an empty one restores stderr) and answers the one it replaces.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

inline constexpr size_t kMaxEarlyDiagnostics = 64;
//! Hands the lines kept while no sink was set to the sink now set, once. The logging unit replays
//! them when it opens the log, so that what a program's start reported before (a hive it cannot
//! open, read while the foundation starts) is in the log as well.
void replayEarlyDiagnostics();

}  // namespace nimbrel::platform
