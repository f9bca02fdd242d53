// A stand-in for the main form as the view sees it: answers the page path, language and offer
// URL it is given and counts what the view asks of it.
#pragma once

#include <string>

#include "helpers/NBLDefinitions.h"

namespace nimbrel::test {

class TestOwner : public INBLProgressIntf {
 public:
  void ShowView() override {}
  void RequestClose() override { ++requestClose; }
  void SetOverallProgress(int, int) override {}
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override {}
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const nlohmann::json&, bool, bool) override {}
  bool IsCancelled() override { return false; }
  void SkipTool() override { ++skipTool; }
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override { ++pageReady; }
  void SendToView(const nlohmann::json&) override {}
  std::string GetLanguage() override { return language; }
  std::string GetViewPagePath() override { return pagePath; }
  int GetShowIps() override { return showIps; }
  std::string GetOfferUrl() override { return offerUrl; }
  bool GetUseEmbeddedBrowser() override { return embeddedBrowser; }
  void StartPageInit() override {}
  void ResultsPosted() override {}
  std::string GetAppVersion() override { return "1.0"; }

  std::string language = "en";
  std::string pagePath;
  int showIps = 0;
  std::string offerUrl;
  bool embeddedBrowser = true;
  int requestClose = 0;
  int skipTool = 0;
  int pageReady = 0;
};

}  // namespace nimbrel::test
