// nimbrel-check: runs one check of the program on a machine folder, on its own, and prints the
// check's result object (see docs/cli.md).
//
//   nimbrel-check [--repair] [--deep] CHECK [FOLDER]
//
// CHECK is a check's number (1 to 10) or its name ("registry errors", "Registry Issues",
// registry-errors). Without --repair the check's analysis runs, as a scan runs it; with --repair
// what a repair scan does for the check (its analysis, then its repair). --deep runs the deep
// analysis and repair where the check's item has them. FOLDER defaults to NIMBREL_MACHINE, else
// the default machine folder. The check's log lines go to the machine's Common.log, appended.
//
// stdout: the check's result object (JSON). stderr: "<title> (<what ran>): <outcome>".
// Exit status: 0 the check ended (found problems or none, or skipped); 1 it failed (its tool is
// not built, its analysis or repair raised, its result could not be built); 2 a bad command line;
// 3 the machine folder cannot be used.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "products/nimbrel/NBLStartup.h"
#include "tools/demo/check_run.h"
#include "tools/network/talvoWaveliftToolIntf.h"

namespace {

constexpr const char* kUsage =
    "usage: nimbrel-check [--repair] [--deep] CHECK [FOLDER]\n"
    "  CHECK   a check's number or name:\n"
    "            1 internet speed     6 drive corruption\n"
    "            2 drive fragments    7 security holes\n"
    "            3 memory levels      8 system clutter\n"
    "            4 startup speed      9 internet clutter\n"
    "            5 registry errors   10 broken shortcuts\n"
    "  FOLDER  the machine folder (NIMBREL_MACHINE, else the default machine folder)\n"
    "  --repair  what a repair scan does for the check: its analysis, then its repair\n"
    "  --deep    the check's deep analysis and repair, where its item has them\n"
    "Prints the check's result object (JSON) on stdout and its outcome on stderr.\n"
    "Exit status: 0 the check ended, 1 it failed, 2 a bad command line, 3 the machine folder\n"
    "cannot be used.\n";

int Usage(FILE* to, int status) {
  std::fputs(kUsage, to);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel;
  demo::TCheckRequest request;
  std::string check;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(stdout, 0);
    if (a == "--repair") {
      request.repair = true;
    } else if (a == "--deep") {
      request.deep = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "nimbrel-check: unknown option %s\n", a.c_str());
      return Usage(stderr, 2);
    } else if (check.empty()) {
      check = a;
    } else if (folder.empty()) {
      folder = a;
    } else {
      return Usage(stderr, 2);
    }
  }
  if (check.empty()) return Usage(stderr, 2);
  auto tool = demo::CheckFromName(check);
  if (!tool) {
    std::fprintf(stderr, "nimbrel-check: no check is named \"%s\"\n", check.c_str());
    return Usage(stderr, 2);
  }
  request.check = *tool;

  try {
    OpenNBLMachine(folder.empty() ? platform::Machine::defaultFolder()
                                  : std::filesystem::path(folder));
  } catch (const ENBLMachineUnusable& e) {
    ReportNBLFailure("nimbrel-check", e.what());
    return kNBLExitMachineUnusable;
  }
  try {
    // The check's lines join the log of the program that may run on the machine.
    StartNBLProgram(TLogStart::lsAppend);
    demo::TCheckOutcome outcome = demo::RunCheck(request);
    // The internet-speed check's background measurements end with the one check of this run.
    StopWaveliftMeasurements();
    std::string ran = request.repair ? "repair" : "analysis";
    if (outcome.deep) ran = "deep " + ran;
    if (request.deep && !outcome.deep && outcome.built) {
      std::fprintf(stderr, "nimbrel-check: %s has no deep %s; the quick one ran\n",
                   outcome.title.c_str(), request.repair ? "repair" : "analysis");
    }
    std::fprintf(stderr, "%s (%s): %s\n", outcome.title.c_str(), ran.c_str(),
                 outcome.outcome.c_str());
    std::printf("%s\n", outcome.result.is_null() ? "null" : outcome.result.dump(2).c_str());
    return outcome.failed ? 1 : 0;
  } catch (const std::exception& e) {
    ReportNBLFailure("nimbrel-check", e.what());
    return kNBLExitFailure;
  }
}
