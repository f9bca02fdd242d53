#include "tools/network/talvoWaveliftRegistrySettings.h"

#include <stdexcept>

#include "tools/network/talvoWVLToolHelper.h"

namespace nimbrel {

using C = TtalvoWVLControlType;

namespace {

constexpr const char* kInternetSettingsKey =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// A literal, so its text ends with a null.
constexpr const char* kTcpipKey = kTcpipParametersKey.data();

constexpr std::array<int32_t, 5> kMTUChoices = {552, 576, 1000, 1492, 1500};

struct LargeWindowChoice {
  const char* text;
  int32_t value;
};
constexpr std::array<LargeWindowChoice, 3> kLargeWindowChoices = {{
    {"0 - No Window Scaling or Timestamp Options", 0},
    {"1 - Window Scaling but no Timestamp Options", 1},
    {"3 - Window Scaling and Timestamp Options", 3},
}};

std::string DwordBytes(int32_t value) {
  const uint32_t dword = static_cast<uint32_t>(value);
  return std::string(reinterpret_cast<const char*>(&dword), sizeof dword);
}

}  // namespace

// ---- One REG_DWORD ------------------------------------------------------------------------------

void TtalvoWaveliftRegistryItem::Define(const Definition& d) {
  FSettingID = d.settingID;
  FCategoryName = d.category;
  FSettingName = d.settingName;
  FDescription = d.description;
  FControlType = d.control;
  FRoot = d.root;
  FKeyPath = d.keyPath;
  FValueName = d.valueName;
  FDefault = d.defaultValue;
  FOptimal = d.optimal;
}

TWaveliftValue TtalvoWaveliftRegistryItem::GetOptimalValue(TtalvoWVLConnectionType connType) {
  return FOptimal.at(static_cast<size_t>(connType));
}

void TtalvoWaveliftRegistryItem::SetValueFromRegistry() {
  TtalvoRegistry reg(KEY_READ, IsWindows64Bit());
  reg.SetRootKey(FRoot);
  if (!reg.OpenKeyReadOnly(FKeyPath)) return;
  if (reg.GetDataTypeEx(FValueName) == TRegDataTypeEx::erdInteger)
    FValue = reg.ReadInteger(FValueName);
}

void TtalvoWaveliftRegistryItem::SetValueToDefault() { FValue = FDefault; }

void TtalvoWaveliftRegistryItem::CaptureData(const TWaveliftCaptureProc& proc) {
  const uint32_t dword = static_cast<uint32_t>(IntValue());
  proc(FRoot, FKeyPath, platform::regtype::Dword, &dword, sizeof dword, FValueName);
}

void TtalvoWaveliftRegistryItem::SaveValueToRegistry() {
  if (!ProgramSettings().ChangeTool().ChangeRegistryValueData(
          FRoot, FKeyPath, FValueName, platform::regtype::Dword, DwordBytes(IntValue()),
          IsWindows64Bit())) {
    throw std::runtime_error("The value " + FValueName + " of " + FKeyPath +
                             " could not be written");
  }
}

int32_t TtalvoWaveliftRegistrySlider::GetControlPos() {
  return RoundHalfEven(static_cast<double>(IntValue()) / FScale);
}

// ---- The adapters' MTU
// ----------------------------------------------------------------------------

void TtalvoWaveliftAdapterMTUItem::SetValueFromRegistry() {
  if (auto mtu = SmallestAdapterValue("MTU")) FValue = *mtu;
  DoOnMTUChange();
}

void TtalvoWaveliftAdapterMTUItem::SaveValueToRegistry() { WriteAdapterValue("MTU", IntValue()); }

void TtalvoWaveliftAdapterMTUItem::CaptureData(const TWaveliftCaptureProc& proc) {
  TtalvoRegistry reg(KEY_READ, IsWindows64Bit());
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  for (const std::string& key : AdapterInterfaceKeys()) {
    if (!reg.OpenKeyReadOnly(key) || reg.GetDataTypeEx("MTU") != TRegDataTypeEx::erdInteger)
      continue;
    const uint32_t mtu = static_cast<uint32_t>(reg.ReadInteger("MTU"));
    proc(HKEY_LOCAL_MACHINE, key, platform::regtype::Dword, &mtu, sizeof mtu, "MTU");
  }
}

void TtalvoWaveliftAdapterMTUItem::DoOnMTUChange() {
  if (OnMTUChanged) OnMTUChanged(this, IntValue());
}

TtalvoWaveliftItem_MTU::TtalvoWaveliftItem_MTU(TtalvoItemsFound* collection)
    : TtalvoWaveliftAdapterMTUItem(collection) {
  FSettingID = "MTU";
  FControlType = C::nbcList;
  FCategoryName = "Maximum Transfer Unit";
  FSettingName = "MTU (Maximum Transfer Unit)";
  FDescription =
      "The largest packet, in bytes, that the network adapters send. A packet larger than a link "
      "on the way allows is split or dropped; 1500 suits Ethernet and most broadband, 1492 "
      "broadband over PPPoE, whose header takes eight bytes, and 576 dial-up connections.";
}

TWaveliftValue TtalvoWaveliftItem_MTU::GetOptimalValue(TtalvoWVLConnectionType connType) {
  switch (connType) {
    case TtalvoWVLConnectionType::connDialUp56k:
      return 576;
    case TtalvoWVLConnectionType::connHighSpeedPPPOE:
      return 1492;
    case TtalvoWVLConnectionType::connHighSpeed:
      break;
  }
  return 1500;
}

void TtalvoWaveliftItem_MTU::SetValueToDefault() {
  FValue = 1500;
  DoOnMTUChange();
}

void TtalvoWaveliftItem_MTU::SetValueToOptimal(TtalvoWVLConnectionType connType) {
  FValue = GetOptimalValue(connType);
  DoOnMTUChange();
}

void TtalvoWaveliftItem_MTU::GetControlStrings(std::vector<std::string>& strings) {
  for (int32_t mtu : kMTUChoices) strings.push_back(std::to_string(mtu));
}

int32_t TtalvoWaveliftItem_MTU::GetControlItemIndex() {
  for (size_t i = 0; i < kMTUChoices.size(); ++i) {
    if (kMTUChoices[i] == IntValue()) return static_cast<int32_t>(i);
  }
  return -1;
}

void TtalvoWaveliftItem_MTU::SetControlItemIndex(int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < kMTUChoices.size()) {
    FValue = kMTUChoices[static_cast<size_t>(value)];
  }
  DoOnMTUChange();
}

// ---- The registry values ----------------------------------------------------------------------

TtalvoWaveliftItem_TCPRcvWinSize::TtalvoWaveliftItem_TCPRcvWinSize(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistrySlider(collection) {
  Define({"TCPRcvWinSize",
          "TCP Receive Window Size",
          "RWIN (TCP Receive Window Size)",
          "How many bytes the computer accepts before it must acknowledge them. A larger window "
          "keeps a fast connection busy while acknowledgements travel; it works best as a "
          "multiple of the maximum segment size, which the MTU sets.",
          C::nbcSlider,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "TcpWindowSize",
          8760,
          {64240, 256960, 255552}});
}

TtalvoWaveliftItem_TimeToLive::TtalvoWaveliftItem_TimeToLive(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistrySlider(collection) {
  Define({"TimeToLive",
          "Time to Live",
          "Default TTL (Time to Live)",
          "How many routers a packet may pass before it is dropped. A lower value lets packets "
          "that cannot arrive die sooner; 64 reaches every host on the internet.",
          C::nbcSlider,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "DefaultTTL",
          128,
          {64, 64, 64}});
  FMin = 1;
  FMax = 8;
  FScale = 32;
}

TtalvoWaveliftItem_DetectBH::TtalvoWaveliftItem_DetectBH(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistryCheckBox(collection) {
  Define({"DetectBH",
          "Black Hole Detection",
          "Black Hole Detection",
          "Detects routers that silently drop packets too large for them and sends smaller ones "
          "instead. It slows connections that have no such router, so it is best left off.",
          C::nbcCheckbox,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "EnablePMTUBHDetect",
          0,
          {0, 0, 0}});
  FCaption = "Enable Black Hole Detection";
}

TtalvoWaveliftItem_DetectMTU::TtalvoWaveliftItem_DetectMTU(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistryCheckBox(collection) {
  Define({"DetectMTU",
          "MTU Detection",
          "Automatic MTU Detection",
          "Finds the largest packet the whole way to a host takes, so that packets need not be "
          "split on the way. It should stay on.",
          C::nbcCheckbox,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "EnablePMTUDiscovery",
          1,
          {1, 1, 1}});
  FCaption = "Enable Automatic MTU Detection";
}

TtalvoWaveliftItem_TCPLargeWin::TtalvoWaveliftItem_TCPLargeWin(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistryItem(collection) {
  Define({"TCPLargeWin",
          "TCP Large Windows",
          "Support for TCP Large Windows (TCPLW)",
          "Lets the receive window grow beyond 64 KB through window scaling (RFC 1323), which fast "
          "connections need; timestamps add twelve bytes to every packet and are best left off.",
          C::nbcList,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "Tcp1323Opts",
          0,
          {1, 1, 1}});
}

void TtalvoWaveliftItem_TCPLargeWin::GetControlStrings(std::vector<std::string>& strings) {
  for (const LargeWindowChoice& choice : kLargeWindowChoices) strings.emplace_back(choice.text);
}

int32_t TtalvoWaveliftItem_TCPLargeWin::GetControlItemIndex() {
  for (size_t i = 0; i < kLargeWindowChoices.size(); ++i) {
    if (kLargeWindowChoices[i].value == IntValue()) return static_cast<int32_t>(i);
  }
  return -1;
}

void TtalvoWaveliftItem_TCPLargeWin::SetControlItemIndex(int32_t value) {
  FValue = value >= 0 && static_cast<size_t>(value) < kLargeWindowChoices.size()
               ? kLargeWindowChoices[static_cast<size_t>(value)].value
               : -1;
}

std::string TtalvoWaveliftItem_TCPLargeWin::GetLogText() {
  const int32_t index = GetControlItemIndex();
  return index < 0 ? std::string() : kLargeWindowChoices[static_cast<size_t>(index)].text;
}

TtalvoWaveliftItem_SACK::TtalvoWaveliftItem_SACK(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistryCheckBox(collection) {
  Define({"SACK",
          "Selective Acknowledgements",
          "SACK (Support for Selective Acknowledgements)",
          "Lets the receiver tell which packets of a window arrived, so that only the lost ones "
          "are sent again. It should stay on.",
          C::nbcCheckbox,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "SackOpts",
          1,
          {1, 1, 1}});
  FCaption = "Enable SACK (Support for Selective Acknowledgements)";
}

TtalvoWaveliftItem_FastRecovery::TtalvoWaveliftItem_FastRecovery(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistrySlider(collection) {
  Define({"FastRecovery",
          "Fast Retransmission and Recovery",
          "Fast Retransmission and Recovery Support value",
          "How many duplicate acknowledgements make the computer send a lost packet again at "
          "once, without waiting for the retransmission timer. Three keeps packets that merely "
          "arrive out of order from being sent twice.",
          C::nbcSlider,
          HKEY_LOCAL_MACHINE,
          kTcpipKey,
          "MaxDupAcks",
          2,
          {3, 3, 3}});
}

TtalvoWaveliftItem_HTTP11Conn::TtalvoWaveliftItem_HTTP11Conn(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistrySlider(collection) {
  Define({"HTTP11Conn",
          "HTTP 1.1",
          "Maximum Simultaneous HTTP 1.1 Connections",
          "How many connections the browser opens at the same time to one web server that speaks "
          "HTTP 1.1. More connections load the many small parts of a page side by side.",
          C::nbcSlider,
          HKEY_CURRENT_USER,
          kInternetSettingsKey,
          "MaxConnectionsPerServer",
          2,
          {8, 8, 8}});
}

TtalvoWaveliftItem_HTTP10Conn::TtalvoWaveliftItem_HTTP10Conn(TtalvoItemsFound* collection)
    : TtalvoWaveliftRegistrySlider(collection) {
  Define({"HTTP10Conn",
          "HTTP 1.0",
          "Maximum Simultaneous HTTP 1.0 Connections",
          "How many connections the browser opens at the same time to one web server that speaks "
          "HTTP 1.0, which fetches one file per connection.",
          C::nbcSlider,
          HKEY_CURRENT_USER,
          kInternetSettingsKey,
          "MaxConnectionsPer1_0Server",
          2,
          {10, 10, 10}});
}

}  // namespace nimbrel
