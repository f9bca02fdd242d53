// The service tests of group stg_WindowsServices: the automatic-updates service must start
// automatically (and updates must be on), Remote Registry and, before Windows Vista, Messenger
// must not. They judge the start type in HKLM\SYSTEM\CurrentControlSet\Services\<name>; their
// repairs change it through the change-tracking facade and stop or start the service through the
// Service Control Manager, flagging a restart where the service does not follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/talvoSystemInfo.h"
#include "tools/security/talvoSecurityOptimizerCollections.h"

namespace nimbrel {

//! "\SYSTEM\CurrentControlSet\Services\<name>" below HKEY_LOCAL_MACHINE.
std::string SecurityServiceKey(std::string_view serviceName);
//! The automatic-updates settings below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kAutoUpdateKey =
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update";

// ---- Findings
// ------------------------------------------------------------------------------------

//! What both service findings share: the service's name, which is their id within the kind.
class TtalvoSecurityProblemItem_WindowsService : public TtalvoSecurityProblemItem {
 public:
  using TtalvoSecurityProblemItem::TtalvoSecurityProblemItem;
  std::string KindId() const override { return ServiceName; }
  //! ServiceName too when the source is of the same class.
  void Assign(const TtalvoItemFound& source) override;
  //! The base hash followed by ServiceName, digested again.
  std::string GetHash() override;
  //! The child element "ServiceName".
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  std::string ServiceName;
};

//! A risky service that starts automatically.
class TtalvoSecurityProblemItem_WindowsServiceRunning
    : public TtalvoSecurityProblemItem_WindowsService {
 public:
  using TtalvoSecurityProblemItem_WindowsService::TtalvoSecurityProblemItem_WindowsService;
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_WindowsServiceRunning";
  }
  static constexpr std::string_view kKindKey = "WindowsServiceRunning";
  std::string KindKey() const override { return std::string(kKindKey); }
};

//! A needed service that does not start automatically (or updates that are off).
class TtalvoSecurityProblemItem_WindowsServiceNotRunning
    : public TtalvoSecurityProblemItem_WindowsService {
 public:
  using TtalvoSecurityProblemItem_WindowsService::TtalvoSecurityProblemItem_WindowsService;
  std::string ClassName() const override {
    return "TtalvoSecurityProblemItem_WindowsServiceNotRunning";
  }
  static constexpr std::string_view kKindKey = "WindowsServiceNotRunning";
  std::string KindKey() const override { return std::string(kKindKey); }
};

// ---- Tests
// ---------------------------------------------------------------------------------------

//! A service that should not start automatically: Start 2 is a problem. Its repair sets Start 4
//! and stops the service.
class TtalvoSecurityHoleTest_WindowsServiceRunning : public TtalvoSecurityHoleTest {
 public:
  using TtalvoSecurityHoleTest::TtalvoSecurityHoleTest;
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_WindowsServiceRunning"; }

  void PerformTest() override;
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  //! Include in the default value of HKCU key\SettingsSubkey.
  void LoadSettings(const std::string& key) override;
  void SaveSettings(const std::string& key) override;

  std::string ServiceName;
  std::string ProblemName;
  std::string ThreatDesc;
  int32_t ThreatLevel = 0;
  std::string RepairDesc;
  int32_t ProblemHelpContextID = 0;
  std::string SettingsSubkey;

 protected:
  //! Files a finding of class T (under its kind key) with the test's texts (see AddProblem).
  template <typename T>
  void FileProblem();
  //! Sets the service's "Start" through the change-tracking facade.
  bool WriteStartType(uint32_t startType);
  //! Flags the finding and the machine for a restart.
  static void FlagRestart(TtalvoSecurityProblemItem& problem);
};

class TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry final
    : public TtalvoSecurityHoleTest_WindowsServiceRunning {
 public:
  TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry(TtalvoSecurityProblemItems* problems,
                                                              TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry";
  }
};

class TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger final
    : public TtalvoSecurityHoleTest_WindowsServiceRunning {
 public:
  TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger(TtalvoSecurityProblemItems* problems,
                                                         TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger";
  }
};

//! A service that must start automatically. Its repair sets Start 2 (and what WriteMoreSettings
//! writes), commits the registry, then (BeforeServiceStart) starts the service: a change the
//! registry did not take starts nothing.
class TtalvoSecurityHoleTest_WindowsServiceNotRunning
    : public TtalvoSecurityHoleTest_WindowsServiceRunning {
 public:
  using TtalvoSecurityHoleTest_WindowsServiceRunning::TtalvoSecurityHoleTest_WindowsServiceRunning;
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_WindowsServiceNotRunning";
  }
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;

 protected:
  //! Further registry values of the repair, written once Start is (base: none).
  virtual void WriteMoreSettings() {}
  //! Runs once the registry holds the change, before the service is started (base: nothing).
  virtual void BeforeServiceStart() {}
};

//! The automatic-updates service ("wuauserv"): its start type, and before Windows 10 also
//! "AUOptions" (2, 3 and 4 are good).
class TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates final
    : public TtalvoSecurityHoleTest_WindowsServiceNotRunning {
 public:
  TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates(TtalvoSecurityProblemItems* problems,
                                                              TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates";
  }
  void PerformTest() override;

  //! On Windows 8, 8.1 and 10 a start type other than 2 and 3 is bad; elsewhere one other than 2.
  static bool IsUpdateServiceStartBad(int32_t startType, TOSVersion version);
  //! "AUOptions" in the 64-bit view; -1 when missing or not a DWORD.
  static int32_t ReadAUOptions();

 protected:
  //! "AUOptions" := 2 when it lies outside 2 .. 4.
  void WriteMoreSettings() override;
  //! Registers the update agent again (its outcome does not matter).
  void BeforeServiceStart() override;
};

}  // namespace nimbrel
