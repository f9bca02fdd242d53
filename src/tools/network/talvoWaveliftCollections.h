// The network optimizer's setting items: every setting it tunes is one TtalvoWaveliftItem that
// holds the current value, knows its Windows default and its optimal value for a connection
// type, reads and writes the value where Windows keeps it, remembers the first value it ever saw,
// keeps it in named profiles, writes a line of the optimizer's log and describes the control a
// settings window would edit it with. TtalvoWaveliftItems is their list.
//
// Stores (HKEY_CURRENT_USER): first-seen values under "\software\talvo\Corvane\Wavelift\Original"
// and profiles under "...\Wavelift\Profiles\<profile>", one value per setting named by its
// SettingID (REG_DWORD for numbers, REG_SZ for texts). The log is "Wavelift_Log.txt" in the logs
// folder.
//
// Creating an item sets its default, reads its live value and stores that as the first-seen
// value when none is stored yet (Created, after the setting class's constructor has run).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoExtendedCollections.h"

namespace nimbrel {

enum class TtalvoWVLControlType : uint8_t { nbcSlider, nbcCheckbox, nbcList, nbcVirtual };
enum class TtalvoWVLConnectionType : uint8_t { connDialUp56k, connHighSpeed, connHighSpeedPPPOE };

//! A setting's value: a number (sizes, counts, Booleans 0/1, TGlobalNetPropertiesValues) or a
//! text (the dotted address of a DNS server). Every number is kept as one 32-bit kind.
using TWaveliftValue = std::variant<int32_t, std::string>;
//! The value as text: a number in decimal, a text as it is.
std::string WaveliftValueText(const TWaveliftValue& value);

//! Sender and the new MTU.
using TtalvoWaveliftNotifyMTUChangedEvent = std::function<void(void* sender, int32_t mtu)>;
//! Receives one registry value a setting owns: root, key, type, data, size, value name.
using TWaveliftCaptureProc =
    std::function<void(HKEY root, const std::string& keyPath, uint32_t type, const void* data,
                       uint32_t size, const std::string& valueName)>;

//! The tool's key (HKEY_CURRENT_USER) and the stores below it.
constexpr std::string_view kWaveliftKey = "\\software\\talvo\\Corvane\\Wavelift";
constexpr std::string_view kWaveliftOriginalKey = "\\software\\talvo\\Corvane\\Wavelift\\Original";
constexpr std::string_view kWaveliftProfilesKey = "\\software\\talvo\\Corvane\\Wavelift\\Profiles";
constexpr std::string_view kWaveliftLogFileName = "Wavelift_Log.txt";

class TtalvoWaveliftItem : public TtalvoExtendedItem {
 public:
  explicit TtalvoWaveliftItem(TtalvoItemsFound* collection) : TtalvoExtendedItem(collection) {}

  // Rows of a grid: the category in the one column, no image, 24 pixels, list order.
  std::string GetTextData(int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return 24; }
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  int32_t DefinedActionsCount() override { return 0; }

  virtual TWaveliftValue GetValue() { return FValue; }
  virtual void SetValue(const TWaveliftValue& value) { FValue = value; }
  virtual std::string GetCategoryName() { return FCategoryName; }
  virtual std::string GetDescription() { return FDescription; }
  virtual std::string GetSettingName() { return FSettingName; }
  //! The current value: a setting without an optimal rule is always optimal.
  virtual TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType);
  //! Reads the value from the system (nothing in the base).
  virtual void SetValueFromRegistry() {}
  //! Sets the Windows default (nothing in the base).
  virtual void SetValueToDefault() {}
  //! Takes the stored first-seen value; without one the value stays.
  virtual void SetValueToOriginal();
  virtual void SetValueToOptimal(TtalvoWVLConnectionType connType);
  //! Hands each registry value the setting owns to proc (abstract).
  virtual void CaptureData(const TWaveliftCaptureProc& proc);
  //! Writes the value to the system (abstract). A refused write raises.
  virtual void SaveValueToRegistry();
  //! Stores the value as the first-seen one unless one is stored already.
  virtual void SaveOriginalValue();
  virtual void SaveValueToProfile(const std::string& profileID);
  //! Takes the profile's value; a missing profile or value leaves the value as it is.
  virtual void LoadValueFromProfile(const std::string& profileID);
  //! Appends "  <setting name>: <GetLogText()>" to the log.
  virtual void SaveToLog();
  //! The value equals the optimal value (numbers by value, texts by text).
  virtual bool GetIsOptimized(TtalvoWVLConnectionType connType);

  // The control a settings window would show.
  virtual void GetControlStrings(std::vector<std::string>& /*strings*/) {}
  virtual int32_t GetControlItemIndex() { return -1; }
  virtual void SetControlItemIndex(int32_t /*value*/) {}
  virtual int32_t GetControlMin() { return 0; }
  virtual int32_t GetControlMax() { return 0; }
  virtual int32_t GetControlPos() { return 0; }
  virtual int32_t GetControlFreq() { return 1; }
  virtual void SetControlPos(int32_t /*value*/) {}
  virtual bool GetControlChecked() { return false; }
  virtual void SetControlChecked(bool /*value*/) {}
  virtual std::string GetControlCaption() { return {}; }
  virtual TtalvoItemsFound* GetSubCollection() { return nullptr; }
  virtual bool GetDisplayConfigurationControls() { return true; }

  const std::string& ToolName() const { return FToolName; }
  void SetToolName(std::string value) { FToolName = std::move(value); }
  TtalvoUndoTransactionType TransactionType() const { return FTransactionType; }
  void SetTransactionType(TtalvoUndoTransactionType value) { FTransactionType = value; }
  TtalvoChangeMethod ChangeMethod() const { return FChangeMethod; }
  void SetChangeMethod(TtalvoChangeMethod value) { FChangeMethod = value; }
  TtalvoWVLControlType ControlType() const { return FControlType; }
  bool SetByUser() const { return FSetByUser; }
  void SetSetByUser(bool value) { FSetByUser = value; }
  const std::string& CallerToolID() const { return fCallerToolID; }
  void SetCallerToolID(std::string value) { fCallerToolID = std::move(value); }
  const std::string& SettingID() const { return FSettingID; }
  TOSVersion OSVersion() const { return FOSVersion; }

 protected:
  //! The Windows version, then the default, the live value and the first-seen value.
  void Created() override;
  //! What the log line shows of the value (the value as text in the base).
  virtual std::string GetLogText();
  //! The value as a number (0 for a text).
  int32_t IntValue() const;

  TtalvoWVLControlType FControlType = TtalvoWVLControlType::nbcVirtual;
  std::string FCategoryName;
  std::string FSettingName;
  TWaveliftValue FValue = 0;
  bool FSetByUser = false;
  TOSVersion FOSVersion = TOSVersion::osUnknown;
  std::string FSettingID;
  std::string FDescription;
  std::string FToolName;
  TtalvoUndoTransactionType FTransactionType = TtalvoUndoTransactionType::uttManual;
  TtalvoChangeMethod FChangeMethod = TtalvoChangeMethod::rmNone;
  std::string fCallerToolID;
};

//! The setting items of the tool, in list order.
class TtalvoWaveliftItems : public TtalvoExtendedItems {
 public:
  TtalvoWaveliftItems();

  //! Creates an item of the given class in the list and returns it.
  TtalvoWaveliftItem* AddEx(const TItemFactory& itemClass);
  template <typename T>
  T* AddEx() {
    return static_cast<T*>(AddEx(ItemClass<T>()));
  }
  TtalvoWaveliftItem* Insert(int32_t index);
  TtalvoWaveliftItem* GetItem(int32_t index);
  void SetItem(int32_t index, const TtalvoWaveliftItem& source) { GetItem(index)->Assign(source); }

  //! Every cell in Tahoma, 9 points, bold.
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;
  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t column) override;
  bool GetColumnClickable(int32_t /*column*/) override { return false; }
  bool voHeaderVisible() override { return false; }
  bool voHideFocusRect() override { return false; }

 private:
  TItemFactory pendingClass_;
};

//! Rounds to the nearest integer, halves to even (Delphi's Round).
int32_t RoundHalfEven(double value);

}  // namespace nimbrel
