// The type library of the pages' window.external objects: the view's and the toaster's
// interfaces, their methods, dispatch ids and parameters with their defaults, and the dispatch of
// one call from a page by name.
//
// A page calls external.Name(args) through the small script the host puts into every page before
// its own scripts run (NBLExternalShimScript). The script binds names without regard to case
// (DoOnVisitWebSite and DoOnVisitWebsite are one method), fills in omitted optional arguments
// with the library's defaults, and hands the call to the host, which dispatches it here. The host
// channel is asynchronous: a call returns to the page at once (every method of the library
// answers only its success) and runs on the program's main thread in call order. A name the
// library does not know throws inside the page, as a missing dispatch name does, so the pages'
// own try blocks apply their defaults.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

//! One parameter: its name, its kind and, for an optional one, its default.
struct TNBLExternalParam {
  std::string_view Name;
  enum class Kind { String, Integer } Type = Kind::String;
  bool Optional = false;
  //! The default of an optional parameter (null: the kind's empty value).
  nlohmann::json Default;
};

struct TNBLExternalMethod {
  std::string_view Name;
  int DispId = 0;
  std::vector<TNBLExternalParam> Params;
};

struct TNBLExternalInterface {
  std::string_view Name;
  std::string_view Guid;
  std::vector<TNBLExternalMethod> Methods;
};

//! Library "Nimbrel" {FFA820E3-9318-4691-93C9-6D4A2E662B55}, version 1.0, locale 1033.
inline constexpr std::string_view kNBLTypeLibGuid = "{FFA820E3-9318-4691-93C9-6D4A2E662B55}";
//! INBLViewExternalHandler: DoOnCancel 201, DoOnPageReady 202, DoOnFixNow 203, DoOnSkipTool 204,
//! DoOnVisitWebsite(URL) 205.
const TNBLExternalInterface& NBLViewExternalInterface();
//! IVKTToasterExternalHandler: DoOnVisitWebsite(URL) 201, DismissToaster([NumHours = 80]) 202,
//! LaunchNBL([ParamStr]) 203.
const TNBLExternalInterface& VKTToasterExternalInterface();

//! The method of a name, compared without regard to case; nullptr when there is none.
const TNBLExternalMethod* FindExternalMethod(const TNBLExternalInterface& intf,
                                             std::string_view name);

//! One call as the method receives it: the arguments in parameter order, defaults filled in and
//! each converted to its parameter's kind.
struct TNBLExternalCall {
  const TNBLExternalMethod* Method = nullptr;
  std::vector<nlohmann::json> Args;
  std::string StringArg(size_t i) const;
  int IntArg(size_t i) const;
};

//! Binds a page's call: the method by name (any case) and the arguments. nullopt, with why, for
//! an unknown name, a missing required argument, too many arguments or an argument that does not
//! convert (a string parameter takes strings and numbers; an integer one numbers and decimal
//! strings).
std::optional<TNBLExternalCall> BindExternalCall(const TNBLExternalInterface& intf,
                                                 std::string_view name, const nlohmann::json& args,
                                                 std::string& why);

//! The script the host injects into its pages: the channel's client and window.external for
//! intf, talking to the host object named channelObject.
std::string NBLExternalShimScript(const TNBLExternalInterface& intf, std::string_view channelClient,
                                  std::string_view channelObject);

}  // namespace nimbrel
