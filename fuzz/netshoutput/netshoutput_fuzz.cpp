// The output of "netsh int tcp show global" comes from a program outside ours: any text is split
// into lines and parsed for both kinds of system, and every state field keeps a value of its type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/network/talvoWVLToolHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitTextLines(text);
  for (bool windows8OrLater : {false, true}) {
    TTCPGlobalParameterFields f;
    ParseTCPGlobalParameters(lines, windows8OrLater, f);
    for (TGlobalNetPropertiesValues v :
         {f.fRCV_SIDE_SCALING_STATE, f.fCHIMMEY_OFFLOAD_STATE, f.fNET_DMA_STATE, f.fDIRECT_DCA,
          f.fRCV_WIN_AUTO_TUN, f.fADD_ON_CONGESTION_PRV, f.fECN_CAPABILITY, f.fRFC_1323_TIMESTAMPS,
          f.fNON_SACK_RTT_RESILIENCY, f.fRCV_SEGMENT_COAL_STATE}) {
      if (v > TGlobalNetPropertiesValues::gnpNotDefined) __builtin_trap();
    }
    if (!windows8OrLater && (f.fINITIAL_RTO != 0 || f.fMAX_SYN_RETRANSMISSIONS != 0))
      __builtin_trap();
  }
  return 0;
}
