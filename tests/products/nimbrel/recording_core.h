// The core as a check runner sees it: records what the runner tells it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/talvoNBLToolsThread.h"

namespace nimbrel::test {

// Progress, tool begins, steps and ends are stored in call order for the test to compare; the
// other calls do nothing or give an empty answer. Cancelling is up to the test, through the
// cancelled field.
class RecordingCore : public INBLProgressIntf {
 public:
  void ShowView() override {}
  void RequestClose() override {}
  // One entry goes into each vector per call, so positions[i] belongs to totals[i].
  void SetOverallProgress(int position, int total) override {
    positions.push_back(position);
    totals.push_back(total);
  }
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) override {
    // Number and name make one string: a tool whose ordinal is 3 and whose name is "registry" is
    // stored as "3 registry".
    begins.push_back(std::to_string(Ord(toolID)) + " " + toolName);
  }
  void NextToolStep() override { ++steps; }
  // The tool's ID is not stored, so an end is matched to its begin by order alone.
  void ToolEnd(TtalvoNBLToolType, const nlohmann::json& data, bool skipped, bool failed) override {
    ends.push_back({data, skipped, failed});
  }
  bool IsCancelled() override { return cancelled; }
  void SkipTool() override {}
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override {}
  void SendToView(const nlohmann::json&) override {}
  std::string GetLanguage() override { return {}; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return false; }
  void StartPageInit() override {}
  void ResultsPosted() override {}
  std::string GetAppVersion() override { return {}; }

  struct End {
    nlohmann::json data;
    bool skipped;
    bool failed;
  };
  std::vector<std::string> begins;
  std::vector<int> positions, totals;
  std::vector<End> ends;
  int steps = 0;
  bool cancelled = false;
};

}  // namespace nimbrel::test
