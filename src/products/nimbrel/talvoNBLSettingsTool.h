// The program's persistent settings: one JSON object kept enciphered in rvlscn.dll in the NBL
// data folder, rewritten after every change. Used on the main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/datetime.h"

namespace nimbrel {

class TNBLSettingsTool {
 public:
  //! The one store of the process, loaded from the NBL data folder on first use.
  static TNBLSettingsTool& Instance();
  //! Drops the instance so that the next Instance() loads again (tests; the program's end).
  static void FreeInstance();

  //! A store on the settings file of folder (a Windows path ending in a backslash).
  explicit TNBLSettingsTool(std::string folder);

  void GetQueryStr(std::string& value) const { value = GetText("querystr", ""); }
  void SetQueryStr(std::string_view value) { SetText("querystr", value); }
  void GetToasterId(std::string& value) const { value = GetText("toasterid", ""); }
  void SetToasterId(std::string_view value) { SetText("toasterid", value); }
  TDateTime GetFirstRun() const { return GetTime("firstrun"); }
  //! Stores the current time only while no first-run time is stored.
  void SetFirstRun();
  TDateTime GetDismissed() const { return GetTime("dismissed"); }
  void SetDismissed();
  bool GetEmbeddedView() const { return GetBool("embeddedview", false); }
  void SetEmbeddedView(bool value) { SetValue("embeddedview", value); }
  void GetDepartment(std::string& value) const { value = GetText("department", ""); }
  void SetDepartment(std::string_view value) { SetText("department", value); }
  void GetPartner(std::string& value) const { value = GetText("partner", ""); }
  void SetPartner(std::string_view value) { SetText("partner", value); }
  void GetChannel(std::string& value) const { value = GetText("channel", ""); }
  void SetChannel(std::string_view value) { SetText("channel", value); }
  void GetCampaign(std::string& value) const { value = GetText("campaign", ""); }
  void SetCampaign(std::string_view value) { SetText("campaign", value); }
  void GetLang(std::string& value) const { value = GetText("lang", "en"); }
  void SetLang(std::string_view value) { SetText("lang", value); }
  bool GetIps() const { return GetBool("ips", false); }
  void SetIps(bool value) { SetValue("ips", value); }
  int GetToasterState() const { return static_cast<int>(GetInt("ToasterState", 1)); }
  void SetToasterState(int value) { SetValue("ToasterState", static_cast<int64_t>(value)); }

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
