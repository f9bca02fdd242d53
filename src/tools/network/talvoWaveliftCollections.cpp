#include "tools/network/talvoWaveliftCollections.h"

#include <cmath>

#include "helpers/talvologgingtools.h"
#include "tools/common/talvoItemCanvas.h"

namespace nimbrel {

namespace {

//! The key's value as a setting value: a REG_DWORD as a number, a REG_SZ as a text.
std::optional<TWaveliftValue> ReadStoredValue(std::string_view key, const std::string& name) {
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKeyReadOnly(key)) return std::nullopt;
  switch (reg.GetDataTypeEx(name)) {
    case TRegDataTypeEx::erdInteger:
      return TWaveliftValue(reg.ReadInteger(name));
    case TRegDataTypeEx::erdString:
      return TWaveliftValue(reg.ReadString(name));
    default:
      return std::nullopt;
  }
}

//! Writes the value under name in reg's open key: a number as REG_DWORD, a text as REG_SZ.
void WriteStoredValue(TtalvoRegistry& reg, const std::string& name, const TWaveliftValue& value) {
  if (const auto* number = std::get_if<int32_t>(&value)) {
    reg.WriteInteger(name, *number);
  } else {
    reg.WriteString(name, std::get<std::string>(value));
  }
}

std::string ProfileKey(const std::string& profileID) {
  return std::string(kWaveliftProfilesKey) + "\\" + profileID;
}

}  // namespace

std::string WaveliftValueText(const TWaveliftValue& value) {
  if (const auto* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
  return std::get<std::string>(value);
}

int32_t RoundHalfEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

// ---- TtalvoWaveliftItem -------------------------------------------------------------------------

void TtalvoWaveliftItem::Created() {
  TtalvoExtendedItem::Created();
  FOSVersion = GetOSVersion();
  SetValueToDefault();
  SetValueFromRegistry();
  SaveOriginalValue();
}

std::string TtalvoWaveliftItem::GetTextData(int32_t /*column*/) { return GetCategoryName(); }

int32_t TtalvoWaveliftItem::GetImageIndex(int32_t /*column*/, int32_t /*imageListNo*/) {
  return -1;
}

int32_t TtalvoWaveliftItem::DoCompare(TtalvoItemFound& /*with*/, int32_t /*column*/) { return 0; }

TWaveliftValue TtalvoWaveliftItem::GetOptimalValue(TtalvoWVLConnectionType /*connType*/) {
  return FValue;
}

void TtalvoWaveliftItem::SetValueToOriginal() {
  if (auto stored = ReadStoredValue(kWaveliftOriginalKey, FSettingID)) FValue = *stored;
}

void TtalvoWaveliftItem::SetValueToOptimal(TtalvoWVLConnectionType connType) {
  FValue = GetOptimalValue(connType);
}

void TtalvoWaveliftItem::CaptureData(const TWaveliftCaptureProc& /*proc*/) {
  throw EAbstractError();
}

void TtalvoWaveliftItem::SaveValueToRegistry() { throw EAbstractError(); }

void TtalvoWaveliftItem::SaveOriginalValue() {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(kWaveliftOriginalKey, true)) return;
  if (reg.ValueExists(FSettingID)) return;  // the first value seen is kept
  WriteStoredValue(reg, FSettingID, FValue);
}

void TtalvoWaveliftItem::SaveValueToProfile(const std::string& profileID) {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(ProfileKey(profileID), true)) return;
  WriteStoredValue(reg, FSettingID, FValue);
}

void TtalvoWaveliftItem::LoadValueFromProfile(const std::string& profileID) {
  if (auto stored = ReadStoredValue(ProfileKey(profileID), FSettingID)) FValue = *stored;
}

std::string TtalvoWaveliftItem::GetLogText() { return WaveliftValueText(FValue); }

void TtalvoWaveliftItem::SaveToLog() {
  WriteLogLine(GetLogFilePath(kWaveliftLogFileName), "  " + FSettingName + ": " + GetLogText(),
               false);
}

bool TtalvoWaveliftItem::GetIsOptimized(TtalvoWVLConnectionType connType) {
  return FValue == GetOptimalValue(connType);
}

int32_t TtalvoWaveliftItem::IntValue() const {
  const auto* number = std::get_if<int32_t>(&FValue);
  return number ? *number : 0;
}

// ---- TtalvoWaveliftItems ------------------------------------------------------------------------

TtalvoWaveliftItems::TtalvoWaveliftItems()
    : TtalvoExtendedItems([this](TtalvoItemsFound* collection) -> std::unique_ptr<TtalvoItemFound> {
        if (pendingClass_) return pendingClass_(collection);
        return std::make_unique<TtalvoWaveliftItem>(collection);
      }) {}

TtalvoWaveliftItem* TtalvoWaveliftItems::AddEx(const TItemFactory& itemClass) {
  pendingClass_ = itemClass;
  struct Reset {
    TItemFactory& slot;
    ~Reset() { slot = nullptr; }
  } reset{pendingClass_};
  return static_cast<TtalvoWaveliftItem*>(Add());
}

TtalvoWaveliftItem* TtalvoWaveliftItems::Insert(int32_t index) {
  return static_cast<TtalvoWaveliftItem*>(TtalvoExtendedItems::Insert(index));
}

TtalvoWaveliftItem* TtalvoWaveliftItems::GetItem(int32_t index) {
  return static_cast<TtalvoWaveliftItem*>(Items(index));
}

void TtalvoWaveliftItems::CustomizeFont(int32_t /*level*/, int32_t /*indexParent*/,
                                        int32_t /*index*/, IItemCanvas& canvas,
                                        int32_t /*column*/) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 9;
  font.Style = fontstyle::Bold;
}

std::string TtalvoWaveliftItems::GetColumnName(int32_t /*column*/) { return "Category"; }

}  // namespace nimbrel
