/*
 * Turns values into URL and script text and calls functions of a page shown in a browser. A call
 * goes from CallPageFunction to CallPageFunctionTyped, which sends the names in kRPCFunctions to
 * the page's remoteProcedureCall with a JSON array and runs other names as a script call built by
 * FormatPageFunctionCall. Both ways replace an exception from the document with ScriptError. Apart
 * from this, GetResourceURL builds addresses of module resources, and the two WB_ functions set
 * styles of the page body.
 */
#include "helpers/HTMLHomepageHelpers.h"

#include <array>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvologgingtools.h"

namespace nimbrel {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendPercent(std::string& out, unsigned value) {
  out += '%';
  if (value > 0xFF) {
    // URLEscapePlus writes at least two digits: a code point beyond 0xFF keeps all of them.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", value);
    out += buffer;
    return;
  }
  // The high half of the byte comes first: '&' is 0x26 and gives %26.
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

bool KeptByURLEscape(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '@':
    case '_':
      return true;
    // Bytes from 0x80 up end here too, so a UTF-8 character is escaped byte by byte: é becomes
    // %C3%A9.
    default:
      return false;
  }
}

//! The names that once went through the page's RPC entry point.
constexpr std::array<std::string_view, 7> kRPCFunctions = {
    "setCoreUsageCoreValues", "setResponsiveness", "setSpeedValues",   "setFragmentsPrevented",
    "setLagsPrevented",       "setFlurrickValues", "setCPUDescripiton"};

std::string DecimalText(double value) {
  char buffer[64];
  // Fifteen significant digits hide binary rounding (0.1 + 0.2 gives 0.3); the separator then
  // follows the thread's locale, so 2.5 reads 2,5 where a comma is used.
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::string text = buffer;
  char separator = FormatSettingsForLocale(GetThreadLocale()).DecimalSeparator;
  for (char& c : text) {
    if (c == '.') c = separator;
  }
  return text;
}

std::string ArgText(const TPageArg& arg) {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return DecimalText(v); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, arg.Value);
}

}  // namespace

std::string URLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be negative from 0x80 up and would reach AppendPercent as a huge number.
    auto c = static_cast<unsigned char>(ch);
    if (KeptByURLEscape(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string URLEscapePlus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case ' ':
      case '\n':
        // Space and line feed share one sign, so a reader cannot tell them apart: "a b&c" becomes
        // "a+b%26c".
        out += '+';
        break;
      case '"':
      case '&':
      case '+':
      case '/':
      case ':':
      case ';':
      case '<':
      case '=':
      case '>':
      case '?':
      case '\\':
        AppendPercent(out, static_cast<unsigned char>(ch));
        break;
      default:
        out += ch;  // non-ASCII characters stay as they are: their UTF-8 bytes pass unchanged
        break;
    }
  }
  return out;
}

std::string ResourceIdToText(const TResourceId& id) {
  if (const auto* number = std::get_if<uint32_t>(&id)) {
    // The # marks a number below 65536 as an id, so 23 gives #23, which GetResourceURL then
    // escapes to %2323.
    if (*number < 65536) return "#" + std::to_string(*number);
    return std::to_string(*number);
  }
  return std::get<std::string>(id);
}

std::string GetResourceURL(std::string_view modulePath, const TResourceId& resName,
                           const TResourceId& resType) {
  if (const auto* name = std::get_if<std::string>(&resName); name && name->empty()) {
    throw std::invalid_argument("GetResourceURL: a resource name must be given");
  }
  std::string module = FindLocalizedFile(modulePath, 0, true);
  // Separators in the module path are escaped as well, so the first plain slash after it ends the
  // module part.
  std::string url = "res://" + URLEscape(module);
  const auto* typeNumber = std::get_if<uint32_t>(&resType);
  // Type number 0 and an empty type name both leave the type out, so the resource name follows the
  // module directly.
  if (!(typeNumber && *typeNumber == 0)) {
    std::string typeText = ResourceIdToText(resType);
    if (!typeText.empty()) url += "/" + URLEscape(typeText);
  }
  url += "/" + URLEscape(ResourceIdToText(resName));
  return url;
}

std::string ScriptStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      // The slash itself is added by the next pass; a script reads the escaped slash as a plain
      // one, so the text keeps its value.
      case '<':
        // "</script>" inside an inline script would end the element.
        out += (i + 1 < text.size() && text[i + 1] == '/') ? "<\\" : "<";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line inside older script engines' string literals.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two bytes after 0xE2 that the escape already covers; the loop steps over
          // 0xE2 itself.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
  }
  out += '"';
  return out;
}

std::string FormatPageFunctionCall(std::string_view functionName, const TPageArgs& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ',';
    // Only booleans go in bare; numbers are quoted like strings, which keeps a decimal comma from
    // splitting an argument: 2.5 and true give ("2,5",true) under a comma locale.
    if (const auto* b = std::get_if<bool>(&args[i].Value)) {
      joined += *b ? "true" : "false";
    } else {
      joined += ScriptStringLiteral(ArgText(args[i]));
    }
  }
  std::string code(functionName);
  code += '(';
  code += joined;
  code += ')';
  return code;
}

void CallPageFunction(IPageBrowser* browser, bool pumpMessages, std::string_view functionName,
                      const TPageArgs& args) {
  // A missing or closing browser, like a missing document, makes the call do nothing, without an
  // error.
  if (browser == nullptr || browser->Destroying()) return;
  IPageDocument* document = browser->Document();
  if (document == nullptr) return;
  CallPageFunctionTyped(document, functionName, args);
  if (pumpMessages) browser->PumpMessages();
}

bool CallPageFunctionTyped(IPageDocument* document, std::string_view functionName,
                           const TPageArgs& args) {
  for (std::string_view rpc : kRPCFunctions) {
    if (rpc == functionName) return CallPageFunctionByRPC(document, functionName, args);
  }
  return ExecPageScript(document, FormatPageFunctionCall(functionName, args));
}

bool ExecPageScript(IPageDocument* document, const std::string& code) {
  if (document == nullptr) return false;
  try {
    return document->ExecScript(code);
  } catch (...) {
    throw ScriptError(code);
  }
}

std::string FormatRPCArguments(const TPageArgs& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const TPageArg& arg : args) {
    // Each value keeps its JSON type here, free of the locale: true, 5 and 2.5 give [true,5,2.5].
    std::visit([&array](const auto& v) { array.push_back(v); }, arg.Value);
  }
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw instead.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool CallPageFunctionByRPC(IPageDocument* document, std::string_view functionName,
                           const TPageArgs& args) {
  if (document == nullptr) return false;
  try {
    document->CallWindowMethod("remoteProcedureCall",
                               {std::string(functionName), FormatRPCArguments(args)});
  } catch (...) {
    throw ScriptError(std::string(functionName));
  }
  // A call that went through also answers false; a failed one ends in ScriptError.
  return false;
}

void WB_HideScrollbars(IPageBrowser* browser, const std::string& value) {
  IPageDocument* document = browser != nullptr ? browser->Document() : nullptr;
  if (document == nullptr) {
    Assert(false, "WB_HideScrollbars: Document must be loaded first");
    return;
  }
  // Both axes take the given value, so "hidden" removes the bars and "auto" lets them return.
  document->SetBodyStyle("overflowX", value);
  document->SetBodyStyle("overflowY", value);
}

void WB_SetBodyStyle(IPageBrowser* browser, const std::string& value) {
  IPageDocument* document = browser != nullptr ? browser->Document() : nullptr;
  // Unlike in WB_HideScrollbars, a missing document is passed over without an assertion.
  if (document == nullptr) return;
  document->SetBodyStyle("borderStyle", value);
}

}  // namespace nimbrel
