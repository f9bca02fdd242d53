#include "tools/network/talvoWaveliftGlobalTCPSettings.h"

namespace nimbrel {

using C = TtalvoWVLControlType;
using G = TGlobalNetPropertiesValues;
using M = TTCPManager;

namespace {

bool Win7OrLater(TOSVersion os) { return os >= TOSVersion::osWin7; }
bool Win8OrLater(TOSVersion os) { return os >= TOSVersion::osWin8; }

}  // namespace

// ---- The base -----------------------------------------------------------------------------------

TtalvoWaveliftGlobalTCPItem::TtalvoWaveliftGlobalTCPItem(TtalvoItemsFound* collection)
    : TtalvoWaveliftItem(collection), FTCPManager(std::make_unique<TTCPManager>()) {}

std::pair<TtalvoWaveliftGlobalTCPItem::Getter, TtalvoWaveliftGlobalTCPItem::Setter>
TtalvoWaveliftGlobalTCPItem::StateProperty(G (M::*get)(), void (M::*set)(G)) {
  return {[get](M& m) { return Ord((m.*get)()); },
          [set](M& m, int32_t v) { (m.*set)(static_cast<G>(v)); }};
}

void TtalvoWaveliftGlobalTCPItem::Define(const char* settingID, const char* name,
                                         const char* description,
                                         std::pair<Getter, Setter> property, int32_t defaultValue,
                                         int32_t optimal) {
  FSettingID = settingID;
  FCategoryName = name;
  FSettingName = name;
  FDescription = description;
  FGet = std::move(property.first);
  FSet = std::move(property.second);
  FDefault = defaultValue;
  FOptimal = optimal;
}

TWaveliftValue TtalvoWaveliftGlobalTCPItem::GetOptimalValue(TtalvoWVLConnectionType) {
  return FOptimal;
}

void TtalvoWaveliftGlobalTCPItem::SetValueFromRegistry() { FValue = FGet(*FTCPManager); }

void TtalvoWaveliftGlobalTCPItem::SetValueToDefault() { FValue = FDefault; }

void TtalvoWaveliftGlobalTCPItem::SaveValueToRegistry() { FSet(*FTCPManager, IntValue()); }

bool TtalvoWaveliftGlobalTCPCheckBox::GetControlChecked() {
  return IntValue() == Ord(G::gnpEnabled);
}

void TtalvoWaveliftGlobalTCPCheckBox::SetControlChecked(bool value) {
  FValue = Ord(value ? G::gnpEnabled : G::gnpDisabled);
}

std::string TtalvoWaveliftGlobalTCPCheckBox::GetLogText() {
  return GetControlChecked() ? "Enabled" : "Disabled";
}

void TtalvoWaveliftGlobalTCPList::GetControlStrings(std::vector<std::string>& strings) {
  for (size_t i = 0; i < FOffered && i < FChoices.size(); ++i) strings.push_back(FChoices[i].first);
}

int32_t TtalvoWaveliftGlobalTCPList::GetControlItemIndex() {
  for (size_t i = 0; i < FChoices.size(); ++i) {
    if (Ord(FChoices[i].second) == IntValue()) return static_cast<int32_t>(i);
  }
  return -1;
}

void TtalvoWaveliftGlobalTCPList::SetControlItemIndex(int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < FOffered)
    FValue = Ord(FChoices[static_cast<size_t>(value)].second);
}

std::string TtalvoWaveliftGlobalTCPList::GetLogText() {
  const int32_t index = GetControlItemIndex();
  return index < 0 ? std::string() : FChoices[static_cast<size_t>(index)].first;
}

// ---- The settings -------------------------------------------------------------------------------

TtalvoWaveliftItem_ReceiveSideScalingState_W6::TtalvoWaveliftItem_ReceiveSideScalingState_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized Receive-Side Scaling State";
  Define("ReceiveSideScalingState", "Receive-Side Scaling State",
         "Spreads the work of receiving network traffic over all processor cores instead of one, "
         "so a busy connection does not wait for a single core. We recommend enabling "
         "Receive-Side Scaling.",
         StateProperty(&M::GetTCP_RCV_SIDE_SCALING_STATE, &M::SetTCP_RCV_SIDE_SCALING_STATE),
         Ord(G::gnpEnabled), Ord(G::gnpEnabled));
}

TtalvoWaveliftItem_ChimneyOffloadState_W6::TtalvoWaveliftItem_ChimneyOffloadState_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPList(collection) {
  const TOSVersion os = GetOSVersion();
  FControlType = C::nbcList;
  FChoices = {{"Default", G::gnpDefault},
              {"Enabled", G::gnpEnabled},
              {"Disabled", G::gnpDisabled},
              {"Automatic", G::gnpAutomatic}};
  FOffered = Win7OrLater(os) ? 4 : 3;
  Define("ChimneyOffloadSate", "Chimney Offload State",
         "Hands the processing of TCP connections to network adapters that can do it. Windows 7 "
         "and later decide per connection when set to automatic; on Windows Vista it often slows "
         "connections down. We recommend the automatic state, and disabling it on Windows Vista.",
         StateProperty(&M::GetTCP_CHIMMEY_OFFLOAD_STATE, &M::SetTCP_CHIMMEY_OFFLOAD_STATE),
         Ord(Win7OrLater(os) ? G::gnpAutomatic : G::gnpDisabled),
         Ord(os == TOSVersion::osWinVista ? G::gnpDisabled : G::gnpAutomatic));
}

TtalvoWaveliftItem_NetDMAState_W6::TtalvoWaveliftItem_NetDMAState_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized NetDMA State";
  Define("NetDMASate", "NetDMA State",
         "Lets the network adapter copy received data straight into memory without the "
         "processor. We recommend enabling NetDMA.",
         StateProperty(&M::GetTCP_NET_DMA_STATE, &M::SetTCP_NET_DMA_STATE), Ord(G::gnpEnabled),
         Ord(G::gnpEnabled));
}

TtalvoWaveliftItem_DirectCacheAccess_W6::TtalvoWaveliftItem_DirectCacheAccess_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized Direct Cache Access (DCA)";
  Define("DirectCacheAccess", "Direct Cache Access (DCA)",
         "Lets network adapters place received data in the processor's cache; only a few "
         "chipsets support it and others gain nothing. We recommend disabling Direct Cache "
         "Access.",
         StateProperty(&M::GetTCP_DIRECT_DCA, &M::SetTCP_DIRECT_DCA), Ord(G::gnpDisabled),
         Ord(G::gnpDisabled));
}

TtalvoWaveliftItem_ReceiveWindowAutoTuningLevel_W6::
    TtalvoWaveliftItem_ReceiveWindowAutoTuningLevel_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPList(collection) {
  FControlType = C::nbcList;
  FChoices = {{"Normal", G::gnpNormal},
              {"Restricted", G::gnpRestricted},
              {"Highlyrestricted", G::gnpHighlyrestricted},
              {"Experimental", G::gnpExperimental},
              {"Disabled", G::gnpDisabled}};
  FOffered = FChoices.size();
  Define("ReceiveWindowAutoTuningLevel", "Receive Window Auto-Tuning Level",
         "Lets Windows grow the receive window of each connection to what the connection can "
         "carry. A restricted or disabled level caps fast downloads. We recommend the normal "
         "level.",
         StateProperty(&M::GetTCP_RCV_WIN_AUTO_TUN, &M::SetTCP_RCV_WIN_AUTO_TUN), Ord(G::gnpNormal),
         Ord(G::gnpNormal));
}

TtalvoWaveliftItem_AddOnCongestionControlProvider_W6::
    TtalvoWaveliftItem_AddOnCongestionControlProvider_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPList(collection) {
  FControlType = C::nbcList;
  if (Win8OrLater(GetOSVersion())) {
    FChoices = {{"Ctcp", G::gnpCtcp}, {"None", G::gnpNone}};
  } else {
    FChoices = {{"Default", G::gnpDefault}, {"Ctcp", G::gnpCtcp}, {"None", G::gnpNone}};
  }
  FOffered = FChoices.size();
  Define("AddOnCongestionControlProvider", "Add-On Congestion Control Provider",
         "Compound TCP grows the send window faster on connections with a high bandwidth and a "
         "long round trip, without crowding out other traffic. We recommend Compound TCP "
         "(Ctcp).",
         StateProperty(&M::GetTCP_ADD_ON_CONGESTION_PRV, &M::SetTCP_ADD_ON_CONGESTION_PRV),
         Ord(G::gnpNone), Ord(G::gnpCtcp));
}

TtalvoWaveliftItem_ECNCapability_W6::TtalvoWaveliftItem_ECNCapability_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized ECN Capability";
  Define("ECNCapability", "ECN Capability",
         "Explicit Congestion Notification lets routers mark packets when they are about to be "
         "congested instead of dropping them, so fewer packets are sent twice. We recommend "
         "enabling ECN Capability.",
         StateProperty(&M::GetTCP_ECN_CAPABILITY, &M::SetTCP_ECN_CAPABILITY), Ord(G::gnpDefault),
         Ord(G::gnpEnabled));
}

TtalvoWaveliftItem_RFC1323Timestamps_W6::TtalvoWaveliftItem_RFC1323Timestamps_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized RFC 1323 Timestamps";
  Define("RFC1323Timestamps", "RFC 1323 Timestamps",
         "Adds a timestamp of twelve bytes to every packet to measure round trips; ordinary "
         "connections pay the bytes and gain little. We recommend disabling RFC 1323 "
         "Timestamps.",
         StateProperty(&M::GetTCP_RFC_1323_TIMESTAMPS, &M::SetTCP_RFC_1323_TIMESTAMPS),
         Ord(G::gnpDefault), Ord(G::gnpDisabled));
}

TtalvoWaveliftItem_MaxSYNRetransmissions_W6::TtalvoWaveliftItem_MaxSYNRetransmissions_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPSlider(collection) {
  FControlType = C::nbcSlider;
  Define("MaxSYNRetransmissions", "Max SYN Retransmissions",
         "How often Windows repeats the first packet of a connection that gets no answer before "
         "it gives up. We recommend setting Max SYN Retransmissions to 7.",
         {[](M& m) { return m.GetTCP_MaxSYNRetransmissions(); },
          [](M& m, int32_t v) { m.SetTCP_MaxSYNRetransmissions(v); }},
         7, 7);
}

TtalvoWaveliftItem_InitialRTO_W6::TtalvoWaveliftItem_InitialRTO_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPSlider(collection) {
  FControlType = C::nbcSlider;
  FMax = 3;
  Define(
      "InitialRTO", "Initial RTO",
      "How many seconds Windows waits for the answer to a new connection's first packet "
      "before it sends it again. We recommend setting the Initial RTO to 3 seconds.",
      {[](M& m) { return m.GetTCP_InitialRTO(); }, [](M& m, int32_t v) { m.SetTCP_InitialRTO(v); }},
      3, 3);
}

TtalvoWaveliftItem_Non_Sack_RTT_Resiliency_W6::TtalvoWaveliftItem_Non_Sack_RTT_Resiliency_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized Non Sack Rtt Resiliency";
  Define("NonSackRttResiliency", "Non Sack Rtt Resiliency",
         "Keeps the round-trip estimate steady on connections whose peer does not acknowledge "
         "selectively, so that a late packet is not taken for a lost one. We recommend enabling "
         "Non Sack Rtt Resiliency.",
         StateProperty(&M::GetTCP_Non_Sack_RTT_Resiliency, &M::SetTCP_Non_Sack_RTT_Resiliency),
         Ord(G::gnpEnabled), Ord(G::gnpEnabled));
}

TtalvoWaveliftItem_Receive_Segment_Coalescing_State_W6::
    TtalvoWaveliftItem_Receive_Segment_Coalescing_State_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized Receive Segment Coalescing State";
  Define("ReceiveSegmentCoalescingState", "Receive Segment Coalescing State",
         "Lets the network adapter join received packets into larger ones before Windows sees "
         "them; it saves processor time on servers but delays small packets. We recommend "
         "disabling Receive Segment Coalescing.",
         StateProperty(&M::GetTCP_RCV_SEGMENT_COAL_STATE, &M::SetTCP_RCV_SEGMENT_COAL_STATE),
         Ord(G::gnpDisabled), Ord(G::gnpDisabled));
}

TtalvoWaveliftItem_NaglesAlgorithm_W6::TtalvoWaveliftItem_NaglesAlgorithm_W6(
    TtalvoItemsFound* collection)
    : TtalvoWaveliftGlobalTCPCheckBox(collection) {
  FControlType = C::nbcCheckbox;
  FCaption = "Enable Optimized Nagle\u2019s Algorithm";
  Define("NagleAlgorithm", "Nagle\u2019s Algorithm",
         "Nagle's algorithm gathers small packets into larger ones, which saves bandwidth but "
         "delays each small packet a little. We recommend disabling Nagle's algorithm for online "
         "games.",
         StateProperty(&M::GetTCP_NaglesAlgorithmState, &M::SetTCP_NaglesAlgorithmState),
         Ord(G::gnpEnabled), Ord(G::gnpDisabled));
}

TWaveliftValue TtalvoWaveliftItem_NaglesAlgorithm_W6::GetOptimalValue(TtalvoWVLConnectionType) {
  return FValue;
}

void TtalvoWaveliftItem_NaglesAlgorithm_W6::SetValueToOptimal(TtalvoWVLConnectionType) {
  FValue = FOptimal;
}

}  // namespace nimbrel
