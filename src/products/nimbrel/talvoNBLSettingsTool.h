// The program's persistent settings: one JSON object kept enciphered in rvlscn.dll in the NBL
// data folder, rewritten after every change. Used on the main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helpers/NBLDefinitions.h"
#include "platform/datetime.h"

namespace nimbrel {

class TNBLSettingsTool final : public INBLSettingsIntf {
 public:
  //! The one store of the process, loaded from the NBL data folder on first use.
  static TNBLSettingsTool& Instance();
  //! Drops the instance so that the next Instance() loads again (tests; the program's end).
  static void FreeInstance();

  //! A store on the settings file of folder (a Windows path ending in a backslash).
  explicit TNBLSettingsTool(std::string folder);
  TNBLSettingsTool(const TNBLSettingsTool&) = delete;
  TNBLSettingsTool& operator=(const TNBLSettingsTool&) = delete;

  // The store as INBLSettingsIntf; the out-parameter getters are the same values.
  void GetQueryStr(std::string& value) const { value = GetText("querystr", ""); }
  std::string GetQueryStr() override { return GetText("querystr", ""); }
  void SetQueryStr(const std::string& value) override { SetText("querystr", value); }
  void GetToasterId(std::string& value) const { value = GetText("toasterid", ""); }
  std::string GetToasterId() override { return GetText("toasterid", ""); }
  void SetToasterId(const std::string& value) override { SetText("toasterid", value); }
  TDateTime GetFirstRun() override { return GetTime("firstrun"); }
  //! Stores the current time only while no first-run time is stored.
  void SetFirstRun() override;
  TDateTime GetDismissed() override { return GetTime("dismissed"); }
  void SetDismissed() override;
  bool GetEmbeddedView() override { return GetBool("embeddedview", false); }
  void SetEmbeddedView(bool value) override { SetValue("embeddedview", value); }
  void GetDepartment(std::string& value) const { value = GetText("department", ""); }
  std::string GetDepartment() override { return GetText("department", ""); }
  void SetDepartment(const std::string& value) override { SetText("department", value); }
  void GetPartner(std::string& value) const { value = GetText("partner", ""); }
  std::string GetPartner() override { return GetText("partner", ""); }
  void SetPartner(const std::string& value) override { SetText("partner", value); }
  void GetChannel(std::string& value) const { value = GetText("channel", ""); }
  std::string GetChannel() override { return GetText("channel", ""); }
  void SetChannel(const std::string& value) override { SetText("channel", value); }
  void GetCampaign(std::string& value) const { value = GetText("campaign", ""); }
  std::string GetCampaign() override { return GetText("campaign", ""); }
  void SetCampaign(const std::string& value) override { SetText("campaign", value); }
  void GetLang(std::string& value) const { value = GetText("lang", "en"); }
  std::string GetLang() override { return GetText("lang", "en"); }
  void SetLang(const std::string& value) override { SetText("lang", value); }
  bool GetIps() override { return GetBool("ips", false); }
  void SetIps(bool value) override { SetValue("ips", value); }
  int GetToasterState() override { return static_cast<int>(GetInt("ToasterState", 1)); }
  void SetToasterState(int value) override {
    SetValue("ToasterState", static_cast<int64_t>(value));
  }

  //! The settings file's Windows path.
  std::string FileName() const { return folder_ + "rvlscn.dll"; }

 private:
  void LoadSettings();
  void SaveSettings();
  void SetValue(const char* key, nlohmann::json value);
  void SetText(const char* key, std::string_view value) { SetValue(key, std::string(value)); }
  std::string GetText(const char* key, const char* fallback) const;
  bool GetBool(const char* key, bool fallback) const;
  int64_t GetInt(const char* key, int64_t fallback) const;
  TDateTime GetTime(const char* key) const;

  std::string folder_;
  nlohmann::json settings_ = nlohmann::json::object();
};

}  // namespace nimbrel
