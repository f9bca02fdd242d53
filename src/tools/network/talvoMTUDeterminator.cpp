#include "tools/network/talvoMTUDeterminator.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "helpers/talvologgingtools.h"
#include "platform/libraries/system_libraries.h"
#include "platform/network/icmp_echo.h"
#include "platform/network/icmp_library.h"
#include "tools/network/talvoICMPPing.h"
#include "tools/network/talvoWVLBackgroundRuns.h"
#include "tools/network/talvoWVLToolHelper.h"

namespace nimbrel {

namespace {

namespace ipstatus = platform::network::ipstatus;

std::atomic<int32_t> lastDeterminedMTU{0};

using Probes = TWaveliftBackgroundRuns<TMTUDeterminator, TMTUProbeResult>;

Probes& probes() {
  static Probes& instance = []() -> Probes& {
    // What a probe's thread uses is made first, so that it outlasts the probes at the exit.
    platform::freeLibrary(platform::loadLibrary("icmp.dll"));
    platform::network::icmpCloseHandle(platform::network::icmpCreateFile());
    static Probes made;
    return made;
  }();
  return instance;
}

}  // namespace

void TMTUProbeResult::OnMTUDetermined(int32_t mtu) {
  mtu_.store(mtu > 0 ? mtu : 0);
  finished_.store(true);
}

TMTUDeterminator::TMTUDeterminator(std::shared_ptr<IWaveliftMTUDeterminatorIntf> intf,
                                   std::string testHost, int32_t currentMTU)
    : fIntf(std::move(intf)), fTestHost(std::move(testHost)) {
  fLimit = currentMTU - kICMPEchoOverhead;
  fSize = std::min(kMTUProbeFirstSize, fLimit);
}

TMTUDeterminator::~TMTUDeterminator() {
  Terminate();
  WaitFor();
}

void TMTUDeterminator::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TMTUDeterminator::Terminate() { terminated_.store(true); }

void TMTUDeterminator::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TMTUDeterminator::OnEchoReply(uint32_t resultCode) {
  if (resultCode == ipstatus::Success) {
    fLastMTU = fSize;
    return;
  }
  if (resultCode == ipstatus::PacketTooBig && fLastMTU > 0) {
    fMTUDetermined = true;
    fDeterminedMTU.store(fLastMTU + kICMPEchoOverhead);
    return;
  }
  // Refused at the first size, no reply in time, or any other failure: nothing measured.
  fMTUError = true;
  fDeterminedMTU.store(0);
}

void TMTUDeterminator::Execute() {
  const platform::network::EchoCancelScope cancel(terminated_);
  try {
    if (fLimit < 1 || fTestHost.empty()) fMTUError = true;
    while (!fMTUDetermined && !fMTUError && !terminated_.load()) {
      const uint32_t status = PingWithDontFragment(
          fSize, fTestHost,
          [this](void*, uint32_t code, const std::string&) { OnEchoReply(code); });
      // A host that does not resolve sends no echo and no reply: the probe ends.
      if (status == ipstatus::BadDestination) fMTUError = true;
      if (fMTUDetermined || fMTUError || terminated_.load()) break;
      if (fSize >= fLimit) {
        fMTUDetermined = true;
        fDeterminedMTU.store(fLastMTU + kICMPEchoOverhead);
        break;
      }
      fSize = std::min(fSize + kMTUProbeStep, fLimit);
    }
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: the MTU probe failed: ") + e.what());
    fMTUError = true;
  }
  if (fMTUError || !fMTUDetermined || terminated_.load()) fDeterminedMTU.store(0);
  const int32_t mtu = fDeterminedMTU.load();
  lastDeterminedMTU.store(mtu);
  if (fIntf) fIntf->OnMTUDetermined(mtu);
  finished_.store(true);
}

int32_t LastDeterminedMTU() { return lastDeterminedMTU.load(); }

std::shared_ptr<TMTUProbeResult> StartMTUProbe(int32_t currentMTU) {
  return probes().Join([currentMTU] {
    std::pair<std::unique_ptr<TMTUDeterminator>, std::shared_ptr<TMTUProbeResult>> made;
    const std::string host = WaveliftNetworkSettings().MTUTestHost;
    if (host.empty()) return made;
    made.second = std::make_shared<TMTUProbeResult>();
    made.first = std::make_unique<TMTUDeterminator>(made.second, host, currentMTU);
    return made;
  });
}

void StopMTUProbes(bool forget) {
  probes().StopAll();
  if (forget) lastDeterminedMTU.store(0);
}

}  // namespace nimbrel
