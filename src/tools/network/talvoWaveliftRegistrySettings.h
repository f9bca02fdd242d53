// The settings Windows 2000 and XP keep as registry values: eight TCP/IP parameters (the
// adapters' MTU among them) and the two limits of simultaneous HTTP connections per server.
// Each reads its REG_DWORD in the 64-bit view on 64-bit Windows (a missing value or one of
// another type leaves the value as it was) and writes it through the change-tracking facade.
//
// The MTU setting tells whoever listens (OnMTUChanged) after every read, default, optimal value
// and list choice, so the receive window's slider follows the MTU (MSS = MTU - 40).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/network/talvoWaveliftCollections.h"

namespace nimbrel {

//! A setting kept as one REG_DWORD value, with its default and its optimal value per connection
//! type (dial-up, broadband, broadband over PPPoE).
class TtalvoWaveliftRegistryItem : public TtalvoWaveliftItem {
 public:
  using TtalvoWaveliftItem::TtalvoWaveliftItem;

  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType) override;
  void SetValueFromRegistry() override;
  void SetValueToDefault() override;
  void CaptureData(const TWaveliftCaptureProc& proc) override;
  void SaveValueToRegistry() override;

 protected:
  struct Definition {
    const char* settingID;
    const char* category;
    const char* settingName;
    const char* description;
    TtalvoWVLControlType control;
    HKEY root;
    const char* keyPath;
    const char* valueName;
    int32_t defaultValue;
    std::array<int32_t, 3> optimal;
  };
  void Define(const Definition& definition);

  HKEY FRoot = HKEY_LOCAL_MACHINE;
  std::string FKeyPath;
  std::string FValueName;
  int32_t FDefault = 0;
  std::array<int32_t, 3> FOptimal{};
};

//! A check box: checked when the value is 1; the log says "Enabled" or "Disabled".
class TtalvoWaveliftRegistryCheckBox : public TtalvoWaveliftRegistryItem {
 public:
  using TtalvoWaveliftRegistryItem::TtalvoWaveliftRegistryItem;
  bool GetControlChecked() override { return IntValue() == 1; }
  void SetControlChecked(bool value) override { FValue = value ? 1 : 0; }
  std::string GetControlCaption() override { return FCaption; }

 protected:
  std::string GetLogText() override { return IntValue() == 1 ? "Enabled" : "Disabled"; }
  std::string FCaption;
};

//! A slider from FMin to FMax whose position p stands for the value p x FScale (a value shows
//! the position value / FScale, rounded halves to even); the caption is the value.
class TtalvoWaveliftRegistrySlider : public TtalvoWaveliftRegistryItem {
 public:
  using TtalvoWaveliftRegistryItem::TtalvoWaveliftRegistryItem;
  int32_t GetControlMin() override { return FMin; }
  int32_t GetControlMax() override { return FMax; }
  int32_t GetControlPos() override;
  void SetControlPos(int32_t value) override { FValue = value * FScale; }
  std::string GetControlCaption() override { return std::to_string(IntValue()); }

 protected:
  int32_t FMin = 1;
  int32_t FMax = 10;
  int32_t FScale = 1;
};

//! The MTU of every network adapter (the smallest one read), shared by the MTU settings of all
//! systems: the value "MTU" of each adapter interface key.
class TtalvoWaveliftAdapterMTUItem : public TtalvoWaveliftItem {
 public:
  using TtalvoWaveliftItem::TtalvoWaveliftItem;
  //! The smallest adapter MTU, when any adapter has one; then DoOnMTUChange.
  void SetValueFromRegistry() override;
  //! Every adapter interface key that exists gets the value.
  void SaveValueToRegistry() override;
  //! One call per adapter interface key that has an MTU, with that MTU.
  void CaptureData(const TWaveliftCaptureProc& proc) override;
  //! Tells OnMTUChanged the current value.
  virtual void DoOnMTUChange();
  TtalvoWaveliftNotifyMTUChangedEvent OnMTUChanged;
};

class TtalvoWaveliftItem_MTU : public TtalvoWaveliftAdapterMTUItem {
 public:
  explicit TtalvoWaveliftItem_MTU(TtalvoItemsFound* collection);
  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType) override;
  void SetValueToDefault() override;
  void SetValueToOptimal(TtalvoWVLConnectionType connType) override;
  void GetControlStrings(std::vector<std::string>& strings) override;
  int32_t GetControlItemIndex() override;
  //! An index outside the list leaves the value unchanged.
  void SetControlItemIndex(int32_t value) override;
};

class TtalvoWaveliftItem_TCPRcvWinSize : public TtalvoWaveliftRegistrySlider {
 public:
  explicit TtalvoWaveliftItem_TCPRcvWinSize(TtalvoItemsFound* collection);
  //! The maximum segment size follows the MTU: MTU - 40.
  void DoOnMTUChange(void* /*sender*/, int32_t mtu) { FMSSValue = mtu - 40; }
  int32_t MSSValue() const { return FMSSValue; }
  int32_t GetControlMin() override { return FMSSValue; }
  int32_t GetControlMax() override { return FMSSValue * 1000; }
  int32_t GetControlFreq() override { return FMSSValue; }
  int32_t GetControlPos() override { return IntValue(); }
  void SetControlPos(int32_t value) override { FValue = value; }

 private:
  int32_t FMSSValue = 0;
};

class TtalvoWaveliftItem_TimeToLive : public TtalvoWaveliftRegistrySlider {
 public:
  explicit TtalvoWaveliftItem_TimeToLive(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_DetectBH : public TtalvoWaveliftRegistryCheckBox {
 public:
  explicit TtalvoWaveliftItem_DetectBH(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_DetectMTU : public TtalvoWaveliftRegistryCheckBox {
 public:
  explicit TtalvoWaveliftItem_DetectMTU(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_TCPLargeWin : public TtalvoWaveliftRegistryItem {
 public:
  explicit TtalvoWaveliftItem_TCPLargeWin(TtalvoItemsFound* collection);
  void GetControlStrings(std::vector<std::string>& strings) override;
  //! -1 for a value outside 0, 1 and 3.
  int32_t GetControlItemIndex() override;
  //! An index outside the list sets the value -1.
  void SetControlItemIndex(int32_t value) override;

 protected:
  //! The list text of the value; empty when it has none.
  std::string GetLogText() override;
};

class TtalvoWaveliftItem_SACK : public TtalvoWaveliftRegistryCheckBox {
 public:
  explicit TtalvoWaveliftItem_SACK(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_FastRecovery : public TtalvoWaveliftRegistrySlider {
 public:
  explicit TtalvoWaveliftItem_FastRecovery(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_HTTP11Conn : public TtalvoWaveliftRegistrySlider {
 public:
  explicit TtalvoWaveliftItem_HTTP11Conn(TtalvoItemsFound* collection);
};

class TtalvoWaveliftItem_HTTP10Conn : public TtalvoWaveliftRegistrySlider {
 public:
  explicit TtalvoWaveliftItem_HTTP10Conn(TtalvoItemsFound* collection);
};

}  // namespace nimbrel
