/*
 * Runs small real programs through runHostProgram and checks what comes back: the lines handed to
 * onLine, the exit code, and what a false answer from a callback does. The stoppable flag decides
 * whether that answer ends the program or just stops its lines from being passed on. The host must
 * have sh, sleep and fsck.fat.
 */
#include "platform/host_programs.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nimbrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(HostPrograms, ArgumentsReachTheProgramAsTheyAreAndItsLinesComeBackInOrder) {
  std::vector<std::string> lines;
  HostProgramEvents events;
  events.onLine = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  // No shell: the quote, the semicolon and the variable are the argument's own characters.
  const auto result = runHostProgram(
      {"sh", "-c", "printf '%s\\n' \"$1\" \"$2\"; printf 'no newline'; echo oops >&2; exit 3", "sh",
       "it's; $HOME", "second\targ"},
      events);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.stopRequested);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "it's; $HOME");
  EXPECT_EQ(lines[1], "second\targ");
  // The last printf writes no newline, so oops from standard error lands on the same line.
  EXPECT_EQ(lines[2], "no newlineoops") << "standard output and error in one stream";
}

TEST(HostPrograms, AFalseAnswerStopsAStoppableProgramAndLetsAWriterFinish) {
  int seen = 0;
  HostProgramEvents events;
  // Accepts a and refuses b, so seen stays at 2 as long as nothing is delivered after the refusal.
  events.onLine = [&seen](std::string_view) { return ++seen < 2; };
  const auto started = std::chrono::steady_clock::now();
  auto stopped = runHostProgram({"sh", "-c", "echo a; echo b; echo c; sleep 30; echo d"}, events);
  EXPECT_TRUE(stopped.stopRequested);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(stopped.exitCode, -1) << "ended by a signal";
  // The script sleeps for 30s, so returning in under 10s shows that it was ended and not waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  seen = 0;
  events.stoppable = false;
  auto writer = runHostProgram({"sh", "-c", "echo a; echo b; echo c; exit 0"}, events);
  EXPECT_TRUE(writer.stopRequested);
  EXPECT_EQ(writer.exitCode, 0) << "it ran to its end";
  EXPECT_EQ(seen, 2) << "its later lines are not passed on";

  // The idle callback stops a program that prints nothing.
  HostProgramEvents idle;
  idle.idleInterval = 20ms;
  idle.onIdle = [] { return false; };
  auto silent = runHostProgram({"sleep", "30"}, idle);
  EXPECT_TRUE(silent.stopRequested);
}

TEST(HostPrograms, AMissingProgramDoesNotStart) {
  EXPECT_FALSE(findHostProgram("no-such-program-of-nimbrel"));
  EXPECT_TRUE(findHostProgram("fsck.fat")) << "found in /usr/sbin also off PATH";
  const auto result = runHostProgram({"no-such-program-of-nimbrel"});
  EXPECT_FALSE(result.started);
  EXPECT_NE(result.startError.find("no such program"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::platform
