// The MTU probe TMTUDeterminator: a thread that sends ICMP echoes with the don't-fragment flag to
// the test host, growing the payload from 1000 bytes in steps of 20 up to the payload of the
// adapters' current MTU, and reports the largest packet that passed.
//
// The MTU is the largest payload that passed plus 28 (the IP and ICMP headers), so it is never
// above the current MTU, whose payload is the last size tried. Nothing is measured (0) when the
// first size is already refused, when an echo gets no reply in time or any status but success and
// "Packet too big", when the host does not resolve, when no ICMP socket may be opened, and while
// the probe runs or after it was stopped.
//
// One probe serves the process: the first MTU setting starts it, later ones share its result
// (TMTUProbeResult) while it runs and take LastDeterminedMTU once it has measured. The thread
// writes only into the result object, which the settings read on the main thread, so a late
// result never reaches a setting that is gone; the threads belong to the process and
// StopMTUProbes ends and waits for them (the core does so when it ends).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tools/network/talvoWaveliftDef.h"

namespace nimbrel {

//! The first payload tried, the step and the IP and ICMP headers' bytes.
constexpr int32_t kMTUProbeFirstSize = 1000;
constexpr int32_t kMTUProbeStep = 20;
constexpr int32_t kICMPEchoOverhead = 28;

//! The result of one probe, shared by its thread (which writes it once) and the settings that
//! wait for it (which read it on the main thread).
class TMTUProbeResult final : public IWaveliftMTUDeterminatorIntf {
 public:
  void OnMTUDetermined(int32_t mtu) override;
  bool Finished() const { return finished_.load(); }
  //! The measured MTU; 0 while the probe runs and when it measured nothing.
  int32_t MTU() const { return mtu_.load(); }

 private:
  std::atomic<int32_t> mtu_{0};
  std::atomic<bool> finished_{false};
};

class TMTUDeterminator {
 public:
  //! A probe of testHost bounded by currentMTU; intf (may be empty) hears the result. Start runs
  //! it.
  TMTUDeterminator(std::shared_ptr<IWaveliftMTUDeterminatorIntf> intf, std::string testHost,
                   int32_t currentMTU);
  //! Terminates and waits.
  ~TMTUDeterminator();
  TMTUDeterminator(const TMTUDeterminator&) = delete;
  TMTUDeterminator& operator=(const TMTUDeterminator&) = delete;

  void Start();
  //! Asks the thread to end; an echo in flight gives up within 50 ms.
  void Terminate();
  void WaitFor();
  bool Finished() const { return finished_.load(); }
  //! After the end: the MTU it reported (0: not measured).
  int32_t DeterminedMTU() const { return fDeterminedMTU.load(); }

 private:
  void Execute();
  //! The echo's status: success records the size, "Packet too big" ends the probe with the last
  //! size that passed, anything else ends it without a result.
  void OnEchoReply(uint32_t resultCode);

  std::shared_ptr<IWaveliftMTUDeterminatorIntf> fIntf;
  std::string fTestHost;
  bool fMTUDetermined = false;
  bool fMTUError = false;
  std::atomic<int32_t> fDeterminedMTU{0};
  //! The largest payload that passed; 0 while none did.
  int32_t fLastMTU = 0;
  int32_t fSize = kMTUProbeFirstSize;
  //! The payload of the current MTU: the last size tried.
  int32_t fLimit = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

//! The MTU the last probe of the process measured; 0 at start and after a probe that measured
//! nothing.
int32_t LastDeterminedMTU();

//! The probe of the process for an MTU setting whose current value is currentMTU: the running
//! probe's result when one runs, else a new probe's towards the configured test host (nullptr
//! when no test host is configured).
std::shared_ptr<TMTUProbeResult> StartMTUProbe(int32_t currentMTU);

//! Ends every probe of the process and waits for them; forget also sets LastDeterminedMTU to 0.
void StopMTUProbes(bool forget = false);

}  // namespace nimbrel
