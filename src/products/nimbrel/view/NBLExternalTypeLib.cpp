/*
 * Lets page script call native methods through window.external, using tables that describe each
 * interface's methods and parameters. NBLExternalShimScript turns such a table into script that
 * finds a method by name, fills in omitted arguments and sends the method's name with an argument
 * array over the web channel. BindExternalCall checks that name and array against the same table
 * again and converts each argument to its declared type, so StringArg and IntArg can read the
 * result by position.
 */
#include "products/nimbrel/view/NBLExternalTypeLib.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "helpers/HTMLHomepageHelpers.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

using Kind = TNBLExternalParam::Kind;

// Returns the value as the declared kind, or nullopt when it has no sensible form there; arrays
// and objects are refused for both kinds. Null becomes an empty string for String but is refused
// for Integer.
std::optional<nlohmann::json> Convert(const nlohmann::json& value, Kind kind) {
  if (kind == Kind::String) {
    if (value.is_string()) return value;
    if (value.is_null()) return nlohmann::json("");
    if (value.is_number_integer()) return nlohmann::json(value.dump());
    if (value.is_number_float()) {
      double d = value.get<double>();
      // Script numbers may arrive as floating point, so whole ones are written without a fraction:
      // 3.0 gives "3", while 2.5 goes through dump. The 1e15 limit keeps the cast to long long in
      // range.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        return nlohmann::json(std::to_string(static_cast<long long>(d)));
      }
      return nlohmann::json(value.dump());
    }
    if (value.is_boolean()) return nlohmann::json(value.get<bool>() ? "True" : "False");
    return std::nullopt;
  }
  // Integer
  double d = 0;
  // True becomes -1, not 1, so test the result against 0.
  if (value.is_boolean()) return nlohmann::json(value.get<bool>() ? -1 : 0);
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    std::string text(platform::trimBlanks(value.get<std::string>()));
    long long parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole trimmed text must be a decimal integer: " 12 " gives 12, while "12px", "1.5" and
    // an empty text are refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    d = static_cast<double>(parsed);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  d = std::nearbyint(d);
  // Checked while still a double, because casting an out-of-range double to int is undefined.
  if (d < static_cast<double>(std::numeric_limits<int>::min()) ||
      d > static_cast<double>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return nlohmann::json(static_cast<int>(d));
}

std::string ParamsJson(const TNBLExternalMethod& method) {
  nlohmann::json params = nlohmann::json::array();
  for (const TNBLExternalParam& p : method.Params) {
    nlohmann::json def = p.Default;
    if (def.is_null()) def = p.Type == Kind::String ? nlohmann::json("") : nlohmann::json(0);
    params.push_back({{"optional", p.Optional}, {"def", def}, {"name", std::string(p.Name)}});
  }
  // ASCII-only output can be pasted into the script whatever its encoding, and invalid UTF-8 is
  // replaced instead of making dump throw.
  return params.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The table is a function-local static, so the method pointers handed out by FindExternalMethod
// and kept in TNBLExternalCall stay valid after the call.
const TNBLExternalInterface& NBLViewExternalInterface() {
  static const TNBLExternalInterface intf{
      "INBLViewExternalHandler",
      "{7F94CFBD-98DE-41A5-85EC-8F55CFD37734}",
      {
          {"DoOnCancel", 201, {}},
          {"DoOnPageReady", 202, {}},
          {"DoOnFixNow", 203, {}},
          {"DoOnSkipTool", 204, {}},
          {"DoOnVisitWebsite", 205, {{"URL", Kind::String, false, nullptr}}},
      }};
  return intf;
}

// Numbers restart at 201 here, so a number identifies a method only together with its interface.
// DismissToaster called without an argument binds 80.
const TNBLExternalInterface& VKTToasterExternalInterface() {
  static const TNBLExternalInterface intf{
      "IVKTToasterExternalHandler",
      "{91969C07-EA08-4A12-9842-022899A3CEE6}",
      {
          {"DoOnVisitWebsite", 201, {{"URL", Kind::String, false, nullptr}}},
          {"DismissToaster", 202, {{"NumHours", Kind::Integer, true, 80}}},
          {"LaunchNBL", 203, {{"ParamStr", Kind::String, true, nullptr}}},
      }};
  return intf;
}

const TNBLExternalMethod* FindExternalMethod(const TNBLExternalInterface& intf,
                                             std::string_view name) {
  for (const TNBLExternalMethod& m : intf.Methods) {
    if (platform::iequals(m.Name, name)) return &m;
  }
  return nullptr;
}

// A missing index or an argument of another type reads as an empty string, so the caller can't
// tell it from a real empty argument.
std::string TNBLExternalCall::StringArg(size_t i) const {
  return i < Args.size() && Args[i].is_string() ? Args[i].get<std::string>() : std::string();
}

int TNBLExternalCall::IntArg(size_t i) const {
  return i < Args.size() && Args[i].is_number_integer() ? Args[i].get<int>() : 0;
}

// On failure why holds the reason and nothing is returned; on success why is left untouched.
std::optional<TNBLExternalCall> BindExternalCall(const TNBLExternalInterface& intf,
                                                 std::string_view name, const nlohmann::json& args,
                                                 std::string& why) {
  const TNBLExternalMethod* method = FindExternalMethod(intf, name);
  if (method == nullptr) {
    why = "unknown name";
    return std::nullopt;
  }
  // Anything but an array counts as no arguments, so methods without required parameters still
  // bind.
  nlohmann::json list = args.is_array() ? args : nlohmann::json::array();
  if (list.size() > method->Params.size()) {
    why = "too many arguments";
    return std::nullopt;
  }
  TNBLExternalCall call;
  call.Method = method;
  for (size_t i = 0; i < method->Params.size(); ++i) {
    const TNBLExternalParam& param = method->Params[i];
    nlohmann::json value;
    // Null counts as omitted for an optional parameter: DismissToaster with [null] gets 80.
    if (i < list.size() && !list[i].is_null()) {
      value = list[i];
    } else if (param.Optional) {
      value = param.Default.is_null()
                  ? (param.Type == Kind::String ? nlohmann::json("") : nlohmann::json(0))
                  : param.Default;
    } else if (i < list.size()) {
      value = list[i];  // a null for a required argument converts like an empty value
    } else {
      why = "argument " + std::string(param.Name) + " missing";
      return std::nullopt;
    }
    // Defaults pass through the conversion too, so Args ends up with one entry per declared
    // parameter, each of the declared kind.
    auto converted = Convert(value, param.Type);
    if (!converted) {
      why = "argument " + std::string(param.Name) + " has the wrong type";
      return std::nullopt;
    }
    call.Args.push_back(std::move(*converted));
  }
  return call;
}

std::string NBLExternalShimScript(const TNBLExternalInterface& intf, std::string_view channelClient,
                                  std::string_view channelObject) {
  std::string table = "{";
  bool first = true;
  for (const TNBLExternalMethod& m : intf.Methods) {
    if (!first) table += ',';
    first = false;
    // Lower-case keys let the script's lookup ignore case as FindExternalMethod does; the declared
    // spelling is what gets sent.
    table += ScriptStringLiteral(platform::toLowerAscii(m.Name));
    table += ":{name:" + ScriptStringLiteral(m.Name) + ",params:" + ParamsJson(m) + "}";
  }
  table += "}";

  std::string script;
  script += "(function () {\n";
  script += "\"use strict\";\n";
  // A second run in the same window must stop here, since window.external is defined as
  // non-configurable and could not be redefined.
  script += "if (window.__nimbrelExternalInstalled) return;\n";
  script += "window.__nimbrelExternalInstalled = true;\n";
  // Inserted as raw source, so it must be script that defines QWebChannel, which connect uses.
  script += channelClient;
  // The newline ends a trailing line comment in the client source, and the semicolon closes an
  // unterminated last statement.
  script += "\n;\n";
  script += "var methods = " + table + ";\n";
  script += "var objectName = " + ScriptStringLiteral(channelObject) + ";\n";
  // Calls made before the channel is up wait in pending and are replayed in order once host is
  // set; objectName must match the registered object or they stay queued. Wrong argument counts
  // throw at once, but calls always return undefined because the native side runs asynchronously.
  // The own-property test keeps inherited names such as toString from matching, and the set trap
  // reports success so that assignments by strict-mode pages are ignored without throwing.
  script += R"JS(
var host = null;
var pending = [];
function send(name, args) {
  if (host) { host.invoke(name, args); } else { pending.push([name, args]); }
}
function connect() {
  if (host || typeof qt === "undefined" || !qt.webChannelTransport) return false;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects[objectName] || null;
    if (!host) return;
    var queued = pending.splice(0, pending.length);
    for (var i = 0; i < queued.length; i++) host.invoke(queued[i][0], queued[i][1]);
  });
  return true;
}
if (!connect()) document.addEventListener("DOMContentLoaded", connect);
var bound = {};
function bind(m) {
  return function () {
    if (arguments.length > m.params.length) {
      throw new TypeError("external." + m.name + ": too many arguments");
    }
    var args = [];
    for (var i = 0; i < m.params.length; i++) {
      if (i < arguments.length && arguments[i] !== undefined) {
        args.push(arguments[i]);
      } else if (m.params[i].optional) {
        args.push(m.params[i].def);
      } else {
        throw new TypeError("external." + m.name + ": argument " + m.params[i].name + " missing");
      }
    }
    send(m.name, args);
    return undefined;
  };
}
function lookup(name) {
  if (typeof name !== "string") return undefined;
  var key = name.toLowerCase();
  if (!Object.prototype.hasOwnProperty.call(methods, key)) return undefined;
  if (!bound[key]) bound[key] = bind(methods[key]);
  return bound[key];
}
var external = new Proxy({}, {
  get: function (target, name) { return lookup(name); },
  has: function (target, name) { return lookup(name) !== undefined; },
  set: function () { return true; },
  defineProperty: function () { return true; },
  deleteProperty: function () { return true; }
});
Object.defineProperty(window, "external", { value: external, configurable: false, writable: false });
})();
)JS";
  return script;
}

}  // namespace nimbrel
