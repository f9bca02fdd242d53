#include "tools/network/talvoWaveliftOptimizeDNS.h"

#include <cstdio>
#include <exception>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "tools/network/talvoWVLToolHelper.h"

namespace nimbrel {

namespace {

constexpr const char* kFastestText =
    "Your current DNS server performance is the fastest available.";

}  // namespace

TtalvoWaveliftItem_OptimizeDNS_W6::TtalvoWaveliftItem_OptimizeDNS_W6(TtalvoItemsFound* collection)
    : TtalvoWaveliftItem(collection) {
  FSettingID = "OptimizeDNS";
  fLocalDNSServer = GetCurrentDNSServer();
  FOptimalDNS = fLocalDNSServer;
  fDNSManager = std::make_unique<TDNSManager>();
  FValue = std::string();
  FControlType = TtalvoWVLControlType::nbcCheckbox;
  FCategoryName = "DNS";
  FSettingName = "DNS (Domain Name Service)";
  FDescription =
      "The server that turns names such as www.example.com into addresses. Every page and "
      "download waits for it first, so a server that answers faster makes the whole connection "
      "feel quicker.";
  FDNSDetermined = false;
  FDNSCached = false;
  const TDNSBenchmarkResults last = LastDNSBenchmarkResults();
  if (!last.LastBestDNSServer.empty()) {
    FDNSCached = true;
    FOptimalDNS = last.LastBestDNSServer;
    fCurrentDNSQueryTime = last.LastLocalDNSQueryTime;
    fBestDNSQueryTime = last.LastBestDNSQueryTime;
    fPercGain = last.LastDNSPercentGain;
  }
  if (!DNSBenchmarkDone()) FDNSDeterminator = StartDNSBenchmark();
}

void TtalvoWaveliftItem_OptimizeDNS_W6::TakeBenchmarkResult() {
  if (!FDNSDeterminator) return;
  if (auto faster = FDNSDeterminator->FasterServer()) {
    FDNSDeterminator.reset();
    OnDNSBenchmarkFasterDNSFound(faster->CurrentDNS, faster->BestDNS, faster->CurrentDNSQueryTime,
                                 faster->BestDNSQueryTime, faster->PercGain);
  } else if (FDNSDeterminator->Ended()) {
    FDNSDeterminator.reset();
  }
}

void TtalvoWaveliftItem_OptimizeDNS_W6::OnDNSBenchmarkFasterDNSFound(
    const std::string& /*currentDNS*/, const std::string& bestDNS, int64_t currentDNSQueryTime,
    int64_t bestDNSQueryTime, double percGain) {
  FOptimalDNS = bestDNS;
  fCurrentDNSQueryTime = currentDNSQueryTime;
  fBestDNSQueryTime = bestDNSQueryTime;
  fPercGain = percGain;
  FDNSDetermined = true;
}

const std::string& TtalvoWaveliftItem_OptimizeDNS_W6::OptimalDNS() {
  TakeBenchmarkResult();
  return FOptimalDNS;
}

bool TtalvoWaveliftItem_OptimizeDNS_W6::DNSDetermined() {
  TakeBenchmarkResult();
  return FDNSDetermined;
}

std::string TtalvoWaveliftItem_OptimizeDNS_W6::StoredOriginal() {
  std::string original;
  ReadRegistryString(kWaveliftOriginalKey, FSettingID, HKEY_CURRENT_USER, original, false, "");
  return original;
}

void TtalvoWaveliftItem_OptimizeDNS_W6::SetValueFromRegistry() { FValue = GetCurrentDNSServer(); }

void TtalvoWaveliftItem_OptimizeDNS_W6::SetValueToDefault() { FValue = StoredOriginal(); }

TWaveliftValue TtalvoWaveliftItem_OptimizeDNS_W6::GetOptimalValue(TtalvoWVLConnectionType) {
  return StoredOriginal();
}

void TtalvoWaveliftItem_OptimizeDNS_W6::SetValueToOptimal(TtalvoWVLConnectionType) {
  TakeBenchmarkResult();
  FValue = FDNSDetermined || FDNSCached ? FOptimalDNS : StoredOriginal();
}

void TtalvoWaveliftItem_OptimizeDNS_W6::SaveOriginalValue() {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(kWaveliftOriginalKey, true)) return;
  if (reg.ValueExists(FSettingID)) return;  // the first value seen is kept
  reg.WriteString(FSettingID, fDNSManager->OriginalDNSServer());
}

void TtalvoWaveliftItem_OptimizeDNS_W6::SaveValueToRegistry() {
  try {
    if (fCallerToolID != kDNSSwitchCallerToolID) return;
    const std::string value = WaveliftValueText(FValue);
    if (fDNSManager->PrimaryDNSServer() == value) return;
    fDNSManager->SwitchDNSServer(value);
    if (IsDNSServerText(value)) fDNSManager->CreateDNSRestoreScheduledTask();
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: the DNS server could not be switched: ") + e.what());
  }
}

bool TtalvoWaveliftItem_OptimizeDNS_W6::GetControlChecked() {
  TakeBenchmarkResult();
  return WaveliftValueText(FValue) == FOptimalDNS;
}

void TtalvoWaveliftItem_OptimizeDNS_W6::SetControlChecked(bool value) {
  TakeBenchmarkResult();
  FValue = value ? FOptimalDNS : StoredOriginal();
}

bool TtalvoWaveliftItem_OptimizeDNS_W6::GetDisplayConfigurationControls() {
  TakeBenchmarkResult();
  return FDNSCached || FDNSDetermined;
}

std::string TtalvoWaveliftItem_OptimizeDNS_W6::GetControlCaption() {
  TakeBenchmarkResult();
  if (!FDNSCached && !FDNSDetermined) return kFastestText;
  char gain[64];
  std::snprintf(gain, sizeof gain, "%.2f", fPercGain);
  return "Wavelift has identified a DNS server with " + std::string(gain) +
         " % faster DNS lookup performance.\r\n\r\nYour current DNS server (" + fLocalDNSServer +
         ") response time is " + std::to_string(fCurrentDNSQueryTime) +
         " ms.\r\nRecommended DNS server (" + FOptimalDNS + ") response time is " +
         std::to_string(fBestDNSQueryTime) +
         " ms. \r\nClick on \"Use Optimal\" and then \"Apply\" to change to a faster DNS server";
}

std::string TtalvoWaveliftItem_OptimizeDNS_W6::GetLogText() {
  TakeBenchmarkResult();
  return WaveliftValueText(FValue) != fLocalDNSServer ? FOptimalDNS : fLocalDNSServer;
}

}  // namespace nimbrel
