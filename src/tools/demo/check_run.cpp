/*
 * Turns the text naming a check into its type, and runs that one check with no scan around it.
 * RunCheck has a TToolFactory make the check's runner with a TCheckHost to report to, sets the
 * mode, then calls DoAnalyze or DoRepair. The runner's ToolBegin and ToolEnd calls leave their
 * marks and the result in the host. After the run, RunCheck reads the host for what happened and
 * the runner for the words of a failure or a skip.
 */
#include "tools/demo/check_run.h"

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "helpers/talvologgingtools.h"
#include "platform/text.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "products/nimbrel/talvoNBLToolsThread.h"

namespace nimbrel::demo {

namespace {

// The checks' names in docs/demo-machine.md, by number (entry 0 is no check).
constexpr std::array<std::string_view, kNBLToolTypeCount> kDocNames = {"",
                                                                       "internet speed",
                                                                       "drive fragments",
                                                                       "memory levels",
                                                                       "startup speed",
                                                                       "registry errors",
                                                                       "drive corruption",
                                                                       "security holes",
                                                                       "system clutter",
                                                                       "internet clutter",
                                                                       "broken shortcuts"};

// Lower case, words joined by one "-": "Registry  Issues", "registry_issues" and
// "registry-issues" all read "registry-issues".
std::string NameKey(std::string_view text) {
  std::string key;
  bool gap = false;
  for (char c : platform::toLowerAscii(text)) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t') {
      // A separator is only remembered here and written before the next letter. Leading ones are
      // dropped because the key is still empty, and trailing ones because no letter follows: "
      // Drive - Corruption " gives "drive-corruption".
      gap = !key.empty();
      continue;
    }
    if (gap) key += '-';
    gap = false;
    key += c;
  }
  return key;
}

// The core's part in one check: it ends the check as the core does (the end line in Common.log)
// and keeps what the runner handed over. It cancels nothing and shows nothing.
class TCheckHost final : public INBLProgressIntf {
 public:
  void ShowView() override {}
  void RequestClose() override {}
  void SetOverallProgress(int, int) override {}
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override { began = true; }
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType toolID, const nlohmann::json& data, bool skip,
               bool fail) override {
    ended = true;
    result = data;
    skipped = skip;
    failed = fail;
    LogLine(NBLCheckEndLine(toolID, data, skip, fail));
  }
  bool IsCancelled() override { return false; }
  void SkipTool() override {}
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override {}
  void SendToView(const nlohmann::json&) override {}
  std::string GetLanguage() override { return "en"; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return false; }
  void StartPageInit() override {}
  void ResultsPosted() override {}
  std::string GetAppVersion() override { return {}; }

  // These start as if nothing had happened, so a runner that returns without reaching ToolEnd can
  // be told from one that ended the check.
  bool began = false;
  bool ended = false;
  bool skipped = false;
  bool failed = false;
  nlohmann::json result;
};

// A runner without an item had no tool to run, and MissingTool holds the reason. With an item, the
// reason is FailureText, which may be empty.
std::string FailedOutcome(const TToolThreadBase& runner) {
  if (runner.Item() == nullptr) {
    const std::string& missing = runner.MissingTool();
    // The kind of failure is read from the ending of the message, so this text must stay in step
    // with the one MissingTool returns.
    if (platform::iendsWith(missing, " is not built yet"))
      return "failed: not built (" + missing + ")";
    return "failed: not run (" + missing + ")";
  }
  return runner.FailureText().empty() ? "failed" : "failed: " + runner.FailureText();
}

}  // namespace

std::optional<TtalvoNBLToolType> CheckFromName(std::string_view text) {
  const std::string key = NameKey(text);
  if (key.empty()) return std::nullopt;
  if (key.find_first_not_of("0123456789") == std::string::npos) {
    // "05" is check 5, but "005" is refused. The length limit also keeps std::stoi from throwing
    // on a long run of digits.
    if (key.size() > 2) return std::nullopt;
    const int number = std::stoi(key);
    if (number < 1 || number >= kNBLToolTypeCount) return std::nullopt;
    return NBLToolTypeFromOrdinal(number);
  }
  for (int i = 1; i < kNBLToolTypeCount; ++i) {
    // Both sides pass through NameKey, so the tables can keep their readable spelling.
    if (key == NameKey(kNBLToolTitlesEnglish[static_cast<size_t>(i)]) ||
        key == NameKey(kDocNames[static_cast<size_t>(i)])) {
      return NBLToolTypeFromOrdinal(i);
    }
  }
  return std::nullopt;
}

// Gives an empty view for a check whose ordinal lies outside the table.
std::string_view CheckDocName(TtalvoNBLToolType check) {
  const auto index = static_cast<size_t>(Ord(check));
  return index < kDocNames.size() ? kDocNames[index] : std::string_view();
}

TCheckOutcome RunCheck(const TCheckRequest& request) {
  TCheckOutcome out;
  out.title = NBLToolTitle(request.check);
  if (out.title.empty()) {
    out.title = std::string(kNBLToolTitlesEnglish[static_cast<size_t>(Ord(request.check))]);
  }
  // Declared before the runner, so it is destroyed after it and the runner's pointer to it stays
  // valid.
  TCheckHost host;
  std::unique_ptr<TToolThreadBase> runner;
  try {
    TToolFactory factory(request.makers);
    runner = factory.MakeRunner(&host, request.check, out.title);
  } catch (const std::exception& e) {
    // The factory could not prepare the checks (the junk-file configuration's file).
    out.failed = true;
    out.outcome = std::string("failed: not run (") + e.what() + ")";
    LogLine(out.title + ": not run: " + e.what());
    // ToolEnd is not reached on this path, so the end line is logged here, with an empty result
    // and the fail flag set.
    LogLine(NBLCheckEndLine(request.check, nlohmann::json::object(), false, true));
    return out;
  }
  if (!runner) {
    out.failed = true;
    out.outcome = "failed: not run (the check has no runner)";
    return out;
  }
  // The mode is set before RunsDeep is read. A deep request can still leave out.deep false, when
  // the item has no deep entry points.
  runner->SetOperationMode(request.deep ? TOperationMode::tomDeep : TOperationMode::tomQuick);
  out.built = runner->Item() != nullptr;
  out.deep = runner->RunsDeep();
  if (request.repair) {
    runner->DoRepair();
  } else {
    runner->DoAnalyze();
  }
  out.ran = host.began && host.ended;
  out.result = host.result;
  out.skipped = host.skipped;
  // A check that never reached ToolEnd counts as failed, though host.failed is still false.
  out.failed = host.failed || !host.ended;
  // Failure is tested before skip, so a check marked as both is worded as failed.
  if (out.failed) {
    out.outcome = FailedOutcome(*runner);
  } else if (out.skipped && !runner->SkipText().empty()) {
    out.outcome = "skipped: " + runner->SkipText();
  } else {
    out.outcome = NBLCheckEndText(host.result, host.skipped, false);
  }
  return out;
}

}  // namespace nimbrel::demo
