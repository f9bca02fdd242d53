// Reaching into a page that a browser window has loaded: calling the page's script functions with
// arguments, changing style properties of its body, and building the URLs and escaped texts the
// pages expect ("res://" URLs of pages kept as resources of a library file).
//
// The browser itself is behind two small interfaces (IPageBrowser, IPageDocument) so that this
// unit stays free of any GUI toolkit: the view window implements them over its web engine, tests
// implement them with a recorder.
//
// Script calls are built as text. Every string argument becomes a script string literal with its
// content escaped (backslash, both quotes, CR, LF, the other control characters, U+2028, U+2029 and
// "</"), so no text handed to a page can end the literal, the script or an enclosing <script>
// element: the page function receives exactly the text it was given.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace nimbrel {

//! A script call into a page failed; what() is the script text or the function name.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The document of a loaded page.
class IPageDocument {
 public:
  virtual ~IPageDocument() = default;
  //! Hands script text to the page's window. False when the document has no window; a failure
  //! of the engine is an exception.
  virtual bool ExecScript(const std::string& code) = 0;
  //! Calls a method of the page's window with string arguments. False when the document has no
  //! window; the page lacking the method is no failure.
  virtual bool CallWindowMethod(const std::string& method,
                                const std::vector<std::string>& args) = 0;
  //! Sets a style property of the body ("overflowX", "borderStyle" ...). False when the page has
  //! no body.
  virtual bool SetBodyStyle(const std::string& property, const std::string& value) = 0;
};

//! A browser control that may hold a page.
class IPageBrowser {
 public:
  virtual ~IPageBrowser() = default;
  //! True while the control is being destroyed: nothing may be called into it.
  virtual bool Destroying() const = 0;
  //! The loaded page's document; nullptr when no page is loaded.
  virtual IPageDocument* Document() = 0;
  //! Processes pending window messages (the caller asked for pumping).
  virtual void PumpMessages() {}
};

//! One argument of a page function call.
struct TPageArg {
  std::variant<bool, int64_t, double, std::string> Value;

  TPageArg(bool value) : Value(value) {}  // NOLINT: implicit on purpose
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      TPageArg(T value)
      : Value(static_cast<int64_t>(value)) {}                              // NOLINT
  TPageArg(char value) : Value(std::string(1, value)) {}                   // NOLINT
  TPageArg(double value) : Value(value) {}                                 // NOLINT
  TPageArg(std::string value) : Value(std::move(value)) {}                 // NOLINT
  TPageArg(std::string_view value) : Value(std::string(value)) {}          // NOLINT
  TPageArg(const char* value) : Value(std::string(value ? value : "")) {}  // NOLINT
};
using TPageArgs = std::vector<TPageArg>;

//! Percent-escapes every UTF-8 byte except A-Z, a-z, 0-9 and ! $ ' ( ) * - . @ _ ("%2F" style,
//! upper-case digits).
std::string URLEscape(std::string_view text);
//! Space and LF become "+"; the characters " & + / : ; < = > ? \ become "%XX"; every other
//! character (non-ASCII ones, "%" and "#" included) stays as it is.
std::string URLEscapePlus(std::string_view text);

//! A resource named by text or by number.
using TResourceId = std::variant<std::string, uint32_t>;
//! "#<number>" for a number below 65536, else the name (a larger number as its decimal text).
std::string ResourceIdToText(const TResourceId& id);
//! "res://" + URLEscape(module) [+ "/" + URLEscape(type)] + "/" + URLEscape(name). The module is
//! the language variant of modulePath when one exists. resType 0 means no type. An empty name
//! raises std::invalid_argument.
std::string GetResourceURL(std::string_view modulePath, const TResourceId& resName,
                           const TResourceId& resType = uint32_t{0});

//! text as a double-quoted script string literal whose value is exactly text. Invalid UTF-8
//! bytes are kept as they are (the engine's decoder replaces them).
std::string ScriptStringLiteral(std::string_view text);

//! The script text of a call: name(arg,arg,...) without spaces. Booleans are true or false; every
//! other argument is a string literal of its text (numbers in decimal, floating point with the
//! program's decimal separator), so F(1, true, "x") gives F("1",true,"x").
std::string FormatPageFunctionCall(std::string_view functionName, const TPageArgs& args);

//! Calls a page function of the browser's loaded page. Nothing happens without a browser, while
//! it is being destroyed, or when no page is loaded. With pumpMessages, pending window messages
//! are processed afterwards. Raises ScriptError when the call fails.
void CallPageFunction(IPageBrowser* browser, bool pumpMessages, std::string_view functionName,
                      const TPageArgs& args = {});
//! Calls a page function of a document. The seven measurement functions the program once had
//! go through CallPageFunctionByRPC; every other name through ExecPageScript.
bool CallPageFunctionTyped(IPageDocument* document, std::string_view functionName,
                           const TPageArgs& args = {});
//! Runs script text; true when it was handed to the page. Any failure raises ScriptError whose
//! message is the code.
bool ExecPageScript(IPageDocument* document, const std::string& code);
//! Calls window.remoteProcedureCall(functionName, <arguments as a JSON array>). A missing method
//! is ignored; any other failure raises ScriptError with the function name. Always false.
bool CallPageFunctionByRPC(IPageDocument* document, std::string_view functionName,
                           const TPageArgs& args = {});
//! The JSON array of CallPageFunctionByRPC (numbers, Booleans and strings), compact.
std::string FormatRPCArguments(const TPageArgs& args);

//! Sets overflowX and overflowY of the page's body to value. Without a page: an assertion
//! failure "WB_HideScrollbars: Document must be loaded first".
void WB_HideScrollbars(IPageBrowser* browser, const std::string& value);
//! Sets borderStyle of the page's body to value; nothing without a page or body.
void WB_SetBodyStyle(IPageBrowser* browser, const std::string& value);

}  // namespace nimbrel
