// The callbacks of the install and uninstall sequences to the deploy window.
#pragma once

#include <string>

namespace nimbrel {

class ItalvoRVLInstallUninstallProgress {
 public:
  virtual ~ItalvoRVLInstallUninstallProgress() = default;
  //! The sequence has begun.
  virtual void Start() = 0;
  //! One step is done (the sequences pass 0, 0 and an empty status).
  virtual void Step(int position, int total, const std::string& status) = 0;
  //! The checkup program is about to be started with that delay.
  virtual void AppLaunchDelayed(int seconds) = 0;
  //! The sequence is over; code becomes the process exit code.
  virtual void DeployComplete(int code) = 0;
};

}  // namespace nimbrel
