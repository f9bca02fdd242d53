// One check run on its own, as the developer command nimbrel-check runs it: the check's runner
// made by the program's tool factory, its analysis (the runner's DoAnalyze) or what a repair scan
// does for it (DoRepair), with the runner reporting to a stand-in for the core that ends the
// check as the core does (the same "<check>: ended: ..." line in Common.log) and keeps the
// check's result object. Any of the ten checks runs, also the two a scan leaves out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/talvoCVNHomePageCollection1.h"

namespace nimbrel::demo {

//! A check named on a command line: its number (1 to 10); its title as the program gives it
//! ("Registry Issues"); or its name as docs/demo-machine.md writes it ("registry errors"). Names
//! compare without regard to case, and blanks, "-" and "_" between their words are alike
//! ("registry-errors"). nullopt for anything else.
std::optional<TtalvoNBLToolType> CheckFromName(std::string_view text);

//! The name docs/demo-machine.md gives a check ("registry errors").
std::string_view CheckDocName(TtalvoNBLToolType check);

struct TCheckRequest {
  TtalvoNBLToolType check = TtalvoNBLToolType::nblttRegistryErrors;
  //! What a repair scan does for the check (analysis, then repair), instead of its analysis.
  bool repair = false;
  //! The item's deep entry points where it has them.
  bool deep = false;
  //! Where the check's item gets its tool (the tools' own makers by default).
  TNBLToolMakers makers;
};

struct TCheckOutcome {
  std::string title;  //!< the check's title
  bool ran = false;   //!< the runner began and ended the check
  bool failed = false;
  bool skipped = false;
  //! The check's tool is there (false: "not built yet", or its item could not be made).
  bool built = false;
  //! The item's deep entry points ran.
  bool deep = false;
  //! How the check ended, in demo.sh's words: "found N problems", "skipped", "skipped: <why>"
  //! (the check skipped itself: "not measured: ..."), "failed: not built (...)", "failed: not run
  //! (...)" or "failed: <why>".
  std::string outcome;
  //! The result object the runner handed over at the check's end (null when it did not end).
  nlohmann::json result;
};

//! Runs one check on the current machine (the program's start must have run). Never throws: a
//! check that cannot run ends as failed with the reason in its outcome and in Common.log.
TCheckOutcome RunCheck(const TCheckRequest& request);

}  // namespace nimbrel::demo
