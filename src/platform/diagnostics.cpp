/*
 * Passes one-line notes to a replaceable sink, or to stderr while there is none, keeping the first
 * of them for a later replay. One mutex guards the sink and the kept lines. Sinks are called on a
 * copy and outside the lock, so a sink may itself report without a deadlock.
 */
#include "platform/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::platform {

namespace {

// A function's static is built on first use, so reporting works even during the start of other
// units.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
DiagnosticSink& sinkSlot() {
  static DiagnosticSink sink;
  return sink;
}
std::vector<std::string>& earlyLines() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

void reportDiagnostic(std::string_view line) {
  DiagnosticSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
    if (!sink && earlyLines().size() < kMaxEarlyDiagnostics) earlyLines().emplace_back(line);
  }
  if (sink) {
    sink(line);
    return;
  }
  const std::string text = "nimbrel: " + std::string(line) + "\n";
  std::fputs(text.c_str(), stderr);
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(sinkSlot(), std::move(sink));
}

void replayEarlyDiagnostics() {
  DiagnosticSink sink;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
    if (!sink) return;
    // The swap empties the store, so a second replay has nothing to repeat.
    lines.swap(earlyLines());
  }
  for (const std::string& line : lines) sink(line);  // outside the lock: the sink may report
}

}  // namespace nimbrel::platform
