// The MTU setting of Windows Server 2003 and later: the adapters' MTU, whose optimal value is
// measured rather than taken from a table. Creating the setting starts the process's MTU probe
// (talvoMTUDeterminator) unless a probe of this process has measured already (LastDeterminedMTU),
// and the setting reads the probe's result on the main thread whenever it is asked for its
// optimal value. Until a measurement has been delivered the optimal value is the current one, so
// the setting counts as optimized: no finding without a measurement.
#pragma once

#include <cstdint>
#include <memory>

#include "tools/network/talvoMTUDeterminator.h"
#include "tools/network/talvoWaveliftRegistrySettings.h"

namespace nimbrel {

class TtalvoWaveliftItem_OptimizeMTU_W6 : public TtalvoWaveliftAdapterMTUItem {
 public:
  explicit TtalvoWaveliftItem_OptimizeMTU_W6(TtalvoItemsFound* collection);

  //! A measured MTU below 1 leaves the optimal value as it is and counts as not measured.
  void OnMTUDetermined(int32_t mtu);
  //! A measurement has been delivered (the probe's result is looked at first).
  bool MTUDetermined();

  //! The measured MTU; the current value while none is measured.
  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType connType) override;
  //! 1500, without telling the listeners.
  void SetValueToDefault() override { FValue = 1500; }
  void SetValueToOptimal(TtalvoWVLConnectionType connType) override;

  //! Slider 1 to 150: position p stands for the value p x 10.
  int32_t GetControlMin() override { return 1; }
  int32_t GetControlMax() override { return 150; }
  int32_t GetControlPos() override;
  void SetControlPos(int32_t value) override { FValue = value * 10; }
  std::string GetControlCaption() override;

 protected:
  //! As the base, then the measurement of this process or a probe bounded by the value read.
  void Created() override;

 private:
  //! Takes the probe's result once it has ended.
  void TakeProbeResult();

  bool FMTUDetermined = false;
  int32_t FOptimalMTU = 1500;
  //! The probe this setting waits for (shared with its thread); empty once taken.
  std::shared_ptr<TMTUProbeResult> FMTUDeterminator;
};

}  // namespace nimbrel
