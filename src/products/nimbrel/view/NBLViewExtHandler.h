// The objects the pages reach as window.external: the view's (INBLViewExternalHandler) and the
// toaster's (IVKTToasterExternalHandler), and the forwarding of a page's bound call to the
// window that implements the interface.
#pragma once

#include <string>
#include <string_view>

#include "products/nimbrel/view/NBLExternalTypeLib.h"

namespace nimbrel {

//! {7F94CFBD-98DE-41A5-85EC-8F55CFD37734}: what the scan page calls.
class INBLViewExternalHandler {
 public:
  static constexpr std::string_view kIID = "{7F94CFBD-98DE-41A5-85EC-8F55CFD37734}";
  virtual ~INBLViewExternalHandler() = default;
  virtual void DoOnCancel() = 0;
  virtual void DoOnPageReady() = 0;
  virtual void DoOnFixNow() = 0;
  virtual void DoOnSkipTool() = 0;
  virtual void DoOnVisitWebsite(const std::string& URL) = 0;
};

//! {91969C07-EA08-4A12-9842-022899A3CEE6}: what the toaster pages call.
class IVKTToasterExternalHandler {
 public:
  static constexpr std::string_view kIID = "{91969C07-EA08-4A12-9842-022899A3CEE6}";
  virtual ~IVKTToasterExternalHandler() = default;
  virtual void DoOnVisitWebsite(const std::string& URL) = 0;
  virtual void DismissToaster(int NumHours) = 0;
  virtual void LaunchNBL(const std::string& ParamStr) = 0;
};

//! The view's external object: forwards each call to intf (nothing without one).
class TNBLViewExternalHandler {
 public:
  explicit TNBLViewExternalHandler(INBLViewExternalHandler* intf) : fIntf(intf) {}
  void Invoke(const TNBLExternalCall& call) const;

 private:
  INBLViewExternalHandler* fIntf;
};

//! The toaster's external object.
class TNBLToasterExternalHandler {
 public:
  explicit TNBLToasterExternalHandler(IVKTToasterExternalHandler* intf) : fIntf(intf) {}
  void Invoke(const TNBLExternalCall& call) const;

 private:
  IVKTToasterExternalHandler* fIntf;
};

}  // namespace nimbrel
