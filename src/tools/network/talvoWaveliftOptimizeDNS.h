// The DNS setting of Windows Server 2003 and later: the computer's current DNS server, the faster
// one the process's DNS benchmark (talvoDNSDeterminator) found, and the server seen first
// ("OptimizeDNS" of the first-seen store, which is also its optimal value). It never makes the
// check report a problem (the tool leaves it out of IsOptimized), and it writes to the system
// only for the caller "Lineharp", which the checkup program never is: the scan reads and reports,
// and the DNS server manager switches.
//
// Creating the setting starts the benchmark unless one of this process has ended
// (DNSBenchmarkDone); a faster server an earlier run found is taken at once. The benchmark's
// thread writes into a result object the setting shares with it, and the setting reads it on the
// main thread whenever it is asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/network/talvoDNSDeterminator.h"
#include "tools/network/talvoDNSManager.h"
#include "tools/network/talvoWaveliftCollections.h"

namespace nimbrel {

//! The only caller whose write switches the server.
constexpr std::string_view kDNSSwitchCallerToolID = "Lineharp";

class TtalvoWaveliftItem_OptimizeDNS_W6 : public TtalvoWaveliftItem {
 public:
  explicit TtalvoWaveliftItem_OptimizeDNS_W6(TtalvoItemsFound* collection);

  //! The current server (GetCurrentDNSServer).
  void SetValueFromRegistry() override;
  //! The first-seen server (empty when none is stored).
  void SetValueToDefault() override;
  //! The first-seen server: optimized means the current server is the original one.
  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType) override;
  //! The recommended server once one is known, else the first-seen one.
  void SetValueToOptimal(TtalvoWVLConnectionType connType) override;
  //! Only for the caller "Lineharp", and only when the value differs from the current server:
  //! the switch, then the restore task. Every error is logged and dropped.
  void SaveValueToRegistry() override;
  void CaptureData(const TWaveliftCaptureProc& /*proc*/) override {}
  //! When no first-seen value is stored: the manager's original server.
  void SaveOriginalValue() override;

  //! Checked: the value is the recommended server.
  bool GetControlChecked() override;
  void SetControlChecked(bool value) override;
  //! The "fastest available" text, or the recommendation with both servers' times.
  std::string GetControlCaption() override;
  //! A faster server is known.
  bool GetDisplayConfigurationControls() override;

  // The client interface, as the benchmark's result reaches the setting.
  void OnDNSBenchmarkFasterDNSFound(const std::string& currentDNS, const std::string& bestDNS,
                                    int64_t currentDNSQueryTime, int64_t bestDNSQueryTime,
                                    double percGain);

  const std::string& OptimalDNS();
  const std::string& LocalDNSServer() const { return fLocalDNSServer; }
  bool DNSDetermined();
  bool DNSCached() const { return FDNSCached; }
  TDNSManager& DNSManager() { return *fDNSManager; }

 protected:
  //! The recommended server when it differs from the current one, else the current one.
  std::string GetLogText() override;

 private:
  //! Takes the benchmark's faster server once it has one.
  void TakeBenchmarkResult();
  std::string StoredOriginal();

  std::shared_ptr<TDNSBenchmarkResult> FDNSDeterminator;
  std::unique_ptr<TDNSManager> fDNSManager;
  bool FDNSDetermined = false;
  bool FDNSCached = false;
  std::string FOptimalDNS;
  std::string fLocalDNSServer;
  int64_t fCurrentDNSQueryTime = 0;
  int64_t fBestDNSQueryTime = 0;
  double fPercGain = 0;
};

}  // namespace nimbrel
