// Checks that report through the core's progress interface as the check runners do, with known
// findings: each check begins, reports half way and ends; the startup check is skipped; check n
// finds n % 3 problems, so a scan finds 7 in all.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel::test {

//! A check that reports like a runner: begins, half way, ends with its findings.
class ScriptedRunner final : public INBLCheckRunner {
 public:
  ScriptedRunner(INBLProgressIntf& owner, TtalvoNBLToolType tool, std::string title)
      : owner_(owner), tool_(tool), title_(std::move(title)) {}
  void DoAnalyze() override {
    const int n = static_cast<int>(tool_);
    owner_.ToolBegin(tool_, title_);
    owner_.SetToolProgress(tool_, 50, 100);
    owner_.SetOverallProgress(50, 100);
    owner_.SetToolProgress(tool_, 100, 100);
    const bool skipped = tool_ == TtalvoNBLToolType::nblttStartupSpeed;
    nlohmann::json data = {
        {"data", {{{"problemCount", n % 3}, {"securityQuotient", 1}, {"healthQuotient", 1}}}}};
    owner_.ToolEnd(tool_, skipped ? nlohmann::json() : data, skipped, false);
  }
  void DoRepair() override {}

 private:
  INBLProgressIntf& owner_;
  TtalvoNBLToolType tool_;
  std::string title_;
};

class ScriptedFactory final : public INBLToolFactory {
 public:
  std::unique_ptr<INBLCheckRunner> GetToolThread(INBLProgressIntf& owner, TtalvoNBLToolType tool,
                                                 const std::string& title) override {
    return std::make_unique<ScriptedRunner>(owner, tool, title);
  }
};

}  // namespace nimbrel::test
