/*
 * Checks how text and values become URLs, script literals and page calls, and how those calls
 * reach a page. The text functions are compared with exact strings. For the calls, a recording
 * browser hands out a recording document that stores scripts, method calls and styles instead of
 * running them, and the test reads them back. Flags on the two recorders imitate a missing page, a
 * browser being destroyed and a failing script engine. Records pile up within a test, so later
 * expectations include what earlier calls left.
 */
#include "helpers/HTMLHomepageHelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/talvologgingtools.h"

namespace nimbrel {
namespace {

// Escaping works on bytes, so a two-byte UTF-8 character gives two escapes. The Plus form differs:
// a space or a line feed becomes "+", while "%", "#" and non-ASCII bytes pass unchanged, which is
// why "100%" stays as it is.
TEST(URLEscapeTest, KeepsOnlyTheSafeCharacters) {
  EXPECT_EQ(URLEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(URLEscape("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(URLEscape("AZaz09!$'()*-.@_"), "AZaz09!$'()*-.@_");
  EXPECT_EQ(URLEscape(":%&+#?\\\n"), "%3A%25%26%2B%23%3F%5C%0A");
  EXPECT_EQ(URLEscapePlus("a b&c"), "a+b%26c");
  EXPECT_EQ(URLEscapePlus("100%"), "100%");
  EXPECT_EQ(URLEscapePlus("x\ny\"<>=;:/?\\#\xC3\xA9"), "x+y%22%3C%3E%3D%3B%3A%2F%3F%5C#\xC3\xA9");
}

TEST(ResourceURLTest, NamesNumbersAndModules) {
  EXPECT_EQ(ResourceIdToText(uint32_t{23}), "#23");
  // 70000 does not fit in 16 bits and comes back without the hash that marks 23.
  EXPECT_EQ(ResourceIdToText(uint32_t{70000}), "70000");
  EXPECT_EQ(ResourceIdToText(std::string("TOASTER.HTM")), "TOASTER.HTM");
  EXPECT_EQ(GetResourceURL("C:\\Data\\lib.dll", std::string("TOASTER.HTM")),
            "res://C%3A%5CData%5Clib.dll/TOASTER.HTM");
  // The third argument lands between module and name. Its text "#23" is escaped like the rest, so
  // the hash turns into %23 and the result reads %2323.
  EXPECT_EQ(GetResourceURL("C:\\Data\\lib.dll", std::string("LOGO.PNG"), uint32_t{23}),
            "res://C%3A%5CData%5Clib.dll/%2323/LOGO.PNG");
  EXPECT_THROW(GetResourceURL("C:\\lib.dll", std::string()), std::invalid_argument);
}

// Each string argument reaches the page function exactly: no text can end the literal, the
// script or an enclosing script element.
TEST(FormatPageFunctionCallTest, StringArgumentsAreEscapedLiterals) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // The explicit length of 5 keeps the NUL inside the text, where a plain literal would stop at
  // it. A slash is escaped only after "<", so "a<b" stays unchanged. U+2028 and U+2029 are escaped
  // because older JavaScript treats them as line ends, which would break the literal.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it\'s")"},
      {"C:\\Windows\\", R"("C:\\Windows\\")"},
      {"a\r\nb\tc", R"("a\r\nb\tc")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b\x7f", R"("\u001B\u007F")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"</script><script>alert(1)</script>", R"("<\/script><script>alert(1)<\/script>")"},
      {"a<b", R"("a<b")"},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"); alert(1); (\"", R"("\"); alert(1); (\"")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScriptStringLiteral(c.text), c.literal) << c.text;
    // The same literal must appear inside a whole call, so both functions have to escape alike.
    EXPECT_EQ(FormatPageFunctionCall("F", {c.text}), "F(" + c.literal + ")") << c.text;
  }
}

TEST(FormatPageFunctionCallTest, ArgumentKinds) {
  // Page calls pass numbers as quoted strings and leave booleans bare; the RPC form at the end of
  // this test keeps numbers bare too, inside a JSON array.
  EXPECT_EQ(FormatPageFunctionCall("F", {1, true, "x"}), R"(F("1",true,"x"))");
  EXPECT_EQ(FormatPageFunctionCall("F", {}), "F()");
  EXPECT_EQ(FormatPageFunctionCall("SetHeightHintsWidget", {300}),
            R"(SetHeightHintsWidget("300"))");
  EXPECT_EQ(FormatPageFunctionCall("F", {false, int64_t{-5}, 'c', 2.5}),
            R"(F(false,"-5","c","2.5"))");
  EXPECT_EQ(FormatRPCArguments({1, true, "x\"", 2.5}), R"([1,true,"x\"",2.5])");
}

// Stands in for a page. With fail set, scripts and method calls throw before anything is stored,
// so a failed call leaves no record; body styles ignore the flag.
class RecordingDocument : public IPageDocument {
 public:
  bool ExecScript(const std::string& code) override {
    if (fail) throw std::runtime_error("engine failure");
    scripts.push_back(code);
    return true;
  }
  bool CallWindowMethod(const std::string& method, const std::vector<std::string>& args) override {
    if (fail) throw std::runtime_error("engine failure");
    // Method and arguments go into one flat list, so a single call with two arguments adds three
    // entries.
    calls.push_back(method);
    for (const auto& a : args) calls.push_back(a);
    return true;
  }
  bool SetBodyStyle(const std::string& property, const std::string& value) override {
    styles.push_back(property + "=" + value);
    return true;
  }
  bool fail = false;
  std::vector<std::string> scripts, calls, styles;
};

class RecordingBrowser : public IPageBrowser {
 public:
  bool Destroying() const override { return destroying; }
  // Unloading only hides the document. Its records stay readable through the member, which lets a
  // test check that nothing was added.
  IPageDocument* Document() override { return loaded ? &document : nullptr; }
  void PumpMessages() override { ++pumps; }
  bool loaded = true;
  bool destroying = false;
  int pumps = 0;
  RecordingDocument document;
};

TEST(CallPageFunctionTest, RoutesAndGuards) {
  RecordingBrowser browser;
  CallPageFunction(&browser, false, "ProcessMessage", {R"({"type":8})"});
  ASSERT_EQ(browser.document.scripts.size(), 1u);
  EXPECT_EQ(browser.document.scripts[0], R"(ProcessMessage("{\"type\":8}"))");
  EXPECT_EQ(browser.pumps, 0);
  // The second argument asks for messages to be pumped: the count goes from 0 to 1 here, while the
  // call before left it alone.
  CallPageFunction(&browser, true, "DoStartInit");
  EXPECT_EQ(browser.document.scripts.back(), "DoStartInit()");
  EXPECT_EQ(browser.pumps, 1);

  // The measurement functions go through the RPC entry point.
  CallPageFunction(&browser, false, "setSpeedValues", {10, "fast"});
  // The function's name becomes the first argument and its own arguments travel as one JSON text.
  // No script is run for it, so the script count stays at 2.
  EXPECT_EQ(browser.document.calls,
            (std::vector<std::string>{"remoteProcedureCall", "setSpeedValues", R"([10,"fast"])"}));
  EXPECT_EQ(browser.document.scripts.size(), 2u);

  // No page, no browser, a browser being destroyed: nothing happens, nothing raises.
  browser.loaded = false;
  EXPECT_NO_THROW(CallPageFunction(&browser, false, "DoStartInit"));
  EXPECT_NO_THROW(CallPageFunction(nullptr, false, "DoStartInit"));
  // The page is loaded again so that the destroying flag alone has to stop the call.
  browser.loaded = true;
  browser.destroying = true;
  CallPageFunction(&browser, false, "DoStartInit");
  EXPECT_EQ(browser.document.scripts.size(), 2u);
}

// The engine's own exception must not get through: a ScriptError replaces it. Its text is the
// whole call on the script route, but only the function's name on the RPC route.
TEST(CallPageFunctionTest, FailuresBecomeScriptErrors) {
  RecordingBrowser browser;
  browser.document.fail = true;
  try {
    CallPageFunction(&browser, false, "F", {"x"});
    FAIL() << "no ScriptError";
  } catch (const ScriptError& e) {
    EXPECT_STREQ(e.what(), R"(F("x"))");
  }
  try {
    CallPageFunctionByRPC(&browser.document, "setLagsPrevented", {});
    FAIL() << "no ScriptError";
  } catch (const ScriptError& e) {
    EXPECT_STREQ(e.what(), "setLagsPrevented");
  }
  // A null document is answered with false, not with an exception.
  EXPECT_FALSE(ExecPageScript(nullptr, "x()"));
}

TEST(BodyStyleTest, ScrollbarsAndBorder) {
  RecordingBrowser browser;
  WB_HideScrollbars(&browser, "hidden");
  WB_SetBodyStyle(&browser, "none");
  EXPECT_EQ(browser.document.styles,
            (std::vector<std::string>{"overflowX=hidden", "overflowY=hidden", "borderStyle=none"}));
  browser.loaded = false;
  EXPECT_NO_THROW(WB_SetBodyStyle(&browser, "none"));
  // Without a page the two functions differ: setting the border style is silently skipped, while
  // hiding the scrollbars raises an assertion.
  EXPECT_THROW(WB_HideScrollbars(&browser, "hidden"), EAssertionFailed);
}

}  // namespace
}  // namespace nimbrel
