// The global TCP settings of Windows Server 2003 and later, plus the Nagle algorithm: each
// setting owns a TTCPManager and reads and writes its value through one property of it (a
// netsh query or set command, or registry values where the system keeps the parameter there).
// Values are TGlobalNetPropertiesValues, except for the two sliders, which hold numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/network/talvoWVLToolDefinitions.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/network/talvoWaveliftCollections.h"

namespace nimbrel {

//! A setting read and written through one property of its own TTCPManager.
class TtalvoWaveliftGlobalTCPItem : public TtalvoWaveliftItem {
 public:
  explicit TtalvoWaveliftGlobalTCPItem(TtalvoItemsFound* collection);

  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType) override;
  void SetValueFromRegistry() override;
  void SetValueToDefault() override;
  void SaveValueToRegistry() override;
  void CaptureData(const TWaveliftCaptureProc& /*proc*/) override {}
  TTCPManager& TCPManager() { return *FTCPManager; }

 protected:
  using Getter = std::function<int32_t(TTCPManager&)>;
  using Setter = std::function<void(TTCPManager&, int32_t)>;
  //! The property of a state, as numbers.
  static std::pair<Getter, Setter> StateProperty(
      TGlobalNetPropertiesValues (TTCPManager::*get)(),
      void (TTCPManager::*set)(TGlobalNetPropertiesValues));
  void Define(const char* settingID, const char* name, const char* description,
              std::pair<Getter, Setter> property, int32_t defaultValue, int32_t optimal);
  static int32_t Ord(TGlobalNetPropertiesValues value) { return static_cast<int32_t>(value); }

  std::unique_ptr<TTCPManager> FTCPManager;
  Getter FGet;
  Setter FSet;
  int32_t FDefault = 0;
  int32_t FOptimal = 0;
};

//! Checked when the value is gnpEnabled; unchecking sets gnpDisabled. The log says "Enabled" for
//! gnpEnabled and "Disabled" for any other value.
class TtalvoWaveliftGlobalTCPCheckBox : public TtalvoWaveliftGlobalTCPItem {
 public:
  using TtalvoWaveliftGlobalTCPItem::TtalvoWaveliftGlobalTCPItem;
  bool GetControlChecked() override;
  void SetControlChecked(bool value) override;
  std::string GetControlCaption() override { return FCaption; }

 protected:
  std::string GetLogText() override;
  std::string FCaption;
};

//! A list of choices; the first FOffered are offered. A value's index is its place among all of
//! them (-1 when none); an index outside the offered ones changes nothing. The log shows the
//! text of the value's choice (empty when it has none).
class TtalvoWaveliftGlobalTCPList : public TtalvoWaveliftGlobalTCPItem {
 public:
  using TtalvoWaveliftGlobalTCPItem::TtalvoWaveliftGlobalTCPItem;
  void GetControlStrings(std::vector<std::string>& strings) override;
  int32_t GetControlItemIndex() override;
  void SetControlItemIndex(int32_t value) override;

 protected:
  std::string GetLogText() override;
  std::vector<std::pair<std::string, TGlobalNetPropertiesValues>> FChoices;
  size_t FOffered = 0;
};

//! A slider from FMin to FMax whose position is the value; caption and log show the number.
class TtalvoWaveliftGlobalTCPSlider : public TtalvoWaveliftGlobalTCPItem {
 public:
  using TtalvoWaveliftGlobalTCPItem::TtalvoWaveliftGlobalTCPItem;
  int32_t GetControlMin() override { return FMin; }
  int32_t GetControlMax() override { return FMax; }
  int32_t GetControlPos() override { return IntValue(); }
  void SetControlPos(int32_t value) override { FValue = value; }
  std::string GetControlCaption() override { return std::to_string(IntValue()); }

 protected:
  int32_t FMin = 1;
  int32_t FMax = 10;
};

class TtalvoWaveliftItem_ReceiveSideScalingState_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_ReceiveSideScalingState_W6(TtalvoItemsFound* collection);
};

//! Automatic is offered on Windows 7 and later only; on Vista the optimum is disabled.
class TtalvoWaveliftItem_ChimneyOffloadState_W6 : public TtalvoWaveliftGlobalTCPList {
 public:
  explicit TtalvoWaveliftItem_ChimneyOffloadState_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_NetDMAState_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_NetDMAState_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_DirectCacheAccess_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_DirectCacheAccess_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_ReceiveWindowAutoTuningLevel_W6 : public TtalvoWaveliftGlobalTCPList {
 public:
  explicit TtalvoWaveliftItem_ReceiveWindowAutoTuningLevel_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_AddOnCongestionControlProvider_W6 : public TtalvoWaveliftGlobalTCPList {
 public:
  explicit TtalvoWaveliftItem_AddOnCongestionControlProvider_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_ECNCapability_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_ECNCapability_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_RFC1323Timestamps_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_RFC1323Timestamps_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_MaxSYNRetransmissions_W6 : public TtalvoWaveliftGlobalTCPSlider {
 public:
  explicit TtalvoWaveliftItem_MaxSYNRetransmissions_W6(TtalvoItemsFound* collection);
};

//! Seconds.
class TtalvoWaveliftItem_InitialRTO_W6 : public TtalvoWaveliftGlobalTCPSlider {
 public:
  explicit TtalvoWaveliftItem_InitialRTO_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_Non_Sack_RTT_Resiliency_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_Non_Sack_RTT_Resiliency_W6(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_Receive_Segment_Coalescing_State_W6
    : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_Receive_Segment_Coalescing_State_W6(TtalvoItemsFound* collection);
};

//! Always counts as optimized (its optimal value is the current one); an optimization still
//! switches the algorithm off.
class TtalvoWaveliftItem_NaglesAlgorithm_W6 : public TtalvoWaveliftGlobalTCPCheckBox {
 public:
  explicit TtalvoWaveliftItem_NaglesAlgorithm_W6(TtalvoItemsFound* collection);
  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType) override;
  void SetValueToOptimal(TtalvoWVLConnectionType connType) override;
};

}  // namespace nimbrel
