// The toaster tool: asks the hints service what the scheduled toaster shows and hands the answer
// to the core (IVKTToasterIntf), which shows the toaster window with it or ends the program.
//
// Toaster tools of different processes never run at the same time: a tool holds the named mutex
// "Global\0A4EC2BF-DF90-4477-83FD-361641882563" from its creation to its destruction. The tool is
// made on the main thread, so it waits for the mutex only for a limited time; when the time
// passes it logs so, holds nothing, and its check ends the program instead of asking the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/ipc/named_objects.h"
#include "products/nimbrel/NBLCoreIntf.h"
#include "products/nimbrel/talvoNBLHints.h"

namespace nimbrel {

inline constexpr std::string_view kVKTToasterMutexName =
    "Global\\0A4EC2BF-DF90-4477-83FD-361641882563";
//! The longest the tool waits for another process's toaster tool to let go of the mutex.
inline constexpr std::chrono::milliseconds kVKTToasterMutexWait{10000};

//! The whole days from now to lastShown: positive when lastShown lies in the future, negative
//! when it lies in the past; 0 when lastShown is 0 (never shown).
int VKTCountdown(TDateTime now, TDateTime lastShown);

class TVKTToasterTool {
 public:
  //! The tool on the core's interface (nullptr: a tool that checks nothing). Takes the named
  //! mutex, waiting at most mutexWait.
  explicit TVKTToasterTool(IVKTToasterIntf* intf,
                           std::chrono::milliseconds mutexWait = kVKTToasterMutexWait);
  ~TVKTToasterTool();
  TVKTToasterTool(const TVKTToasterTool&) = delete;
  TVKTToasterTool& operator=(const TVKTToasterTool&) = delete;

  //! Starts the hints request for this installation (nothing without the core's interface).
  //! The answer arrives on the main thread: hints HTML goes to IVKTToasterIntf::ShowToaster
  //! with the size the service asks for; an error, an unreachable service or an empty answer
  //! ends the program through CloseToaster.
  void CheckVKT();
  //! Does nothing (the init toaster is the core's own).
  void ShowInit() {}

  //! True while the tool holds the named mutex.
  bool HoldsMutex() const { return fMutexHandle != nullptr && fMutexHandle->owned(); }
  THintsLoader4& HintsLoader() { return *fHintsLoader; }

 private:
  void HintsReady();
  void HintsError();
  void HintsUnreachable();

  IVKTToasterIntf* fIntf;
  std::unique_ptr<platform::NamedMutex> fMutexHandle;
  std::unique_ptr<THintsLoader4> fHintsLoader;
  std::string fThrottleID;
};

}  // namespace nimbrel
