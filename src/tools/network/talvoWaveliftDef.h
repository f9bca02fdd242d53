// The callback interface of the MTU probe (TMTUDeterminator): how a probe hands its result to
// whoever waits for it.
#pragma once

#include <cstdint>

namespace nimbrel {

class IWaveliftMTUDeterminatorIntf {
 public:
  virtual ~IWaveliftMTUDeterminatorIntf() = default;
  //! The probe has ended: mtu is the largest packet that passed unfragmented, or a number below
  //! 1 when nothing was measured. Called once, on the probe's thread.
  virtual void OnMTUDetermined(int32_t mtu) = 0;
};

}  // namespace nimbrel
