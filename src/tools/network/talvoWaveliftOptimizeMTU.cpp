#include "tools/network/talvoWaveliftOptimizeMTU.h"

namespace nimbrel {

TtalvoWaveliftItem_OptimizeMTU_W6::TtalvoWaveliftItem_OptimizeMTU_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftAdapterMTUItem(collection) {
  FSettingID = "OptimizeMTU";
  FControlType = TtalvoWVLControlType::nbcSlider;
  FCategoryName = "MTU";
  FSettingName = "MTU (Maximum Transfer Unit)";
  FDescription =
      "The largest packet, in bytes, that the network adapters send. The best value is the "
      "largest packet that reaches the internet without being split on the way.";
}

void TtalvoWaveliftItem_OptimizeMTU_W6::Created() {
  TtalvoWaveliftAdapterMTUItem::Created();
  if (const int32_t measured = LastDeterminedMTU(); measured != 0) {
    FMTUDetermined = true;
    FOptimalMTU = measured;
    return;
  }
  FMTUDetermined = false;
  FMTUDeterminator = StartMTUProbe(IntValue());
}

void TtalvoWaveliftItem_OptimizeMTU_W6::TakeProbeResult() {
  if (!FMTUDeterminator || !FMTUDeterminator->Finished()) return;
  const int32_t mtu = FMTUDeterminator->MTU();
  FMTUDeterminator.reset();
  OnMTUDetermined(mtu);
}

bool TtalvoWaveliftItem_OptimizeMTU_W6::MTUDetermined() {
  TakeProbeResult();
  return FMTUDetermined;
}

void TtalvoWaveliftItem_OptimizeMTU_W6::OnMTUDetermined(int32_t mtu) {
  if (mtu < 1) {
    FMTUDetermined = false;
    return;
  }
  FOptimalMTU = mtu;
  FMTUDetermined = true;
}

TWaveliftValue TtalvoWaveliftItem_OptimizeMTU_W6::GetOptimalValue(TtalvoWVLConnectionType) {
  return MTUDetermined() ? TWaveliftValue(FOptimalMTU) : FValue;
}

void TtalvoWaveliftItem_OptimizeMTU_W6::SetValueToOptimal(TtalvoWVLConnectionType connType) {
  FValue = GetOptimalValue(connType);
  DoOnMTUChange();
}

int32_t TtalvoWaveliftItem_OptimizeMTU_W6::GetControlPos() {
  return RoundHalfEven(static_cast<double>(IntValue()) / 10);
}

std::string TtalvoWaveliftItem_OptimizeMTU_W6::GetControlCaption() {
  return "Optimal MTU Value: " + std::to_string(IntValue());
}

}  // namespace nimbrel
