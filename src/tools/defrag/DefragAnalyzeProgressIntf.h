// The progress window of a single-drive analysis as the tool sees it: it sets the percent and
// asks whether the user cancelled. The window itself is Qt (DefragAnalyzeProgress.h, GUI build);
// the tool opens it through the opener the program installs, and without one it analyses
// without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

class IAnalyzeVolumeProgressIntf {
 public:
  static constexpr std::string_view kIID = "{ECECA45D-58C2-4ED8-95E1-E359D700A54B}";
  virtual ~IAnalyzeVolumeProgressIntf() = default;
  virtual void SetAnalyzeProgress(int32_t percent) = 0;
  //! 0 = go on, -1 = the user asked to cancel.
  virtual int16_t QueryAnalyzeCancel() = 0;
  //! Ends the window: closes it when it shows, else stops its timer and releases it. The
  //! interface is not used afterwards.
  virtual void EndAnalyzeProgress() = 0;
};

//! Opens the window for a drive (hidden until its first timer tick); nullptr when no window can
//! be shown.
using TAnalyzeProgressOpener =
    std::function<IAnalyzeVolumeProgressIntf*(const std::string& volumeName, bool dataDefrag)>;

//! The opener the tool uses (empty: none).
const TAnalyzeProgressOpener& AnalyzeProgressOpener();
void SetAnalyzeProgressOpener(TAnalyzeProgressOpener opener);

}  // namespace nimbrel
