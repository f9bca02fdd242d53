// What a page hands the program and what the program hands a page: a page's call into
// window.external (a method name and a JSON argument list), a res:// URL it asks for, and any
// text the program writes into a page as a script string literal. The first line of the input is
// the name or URL, the rest the arguments' JSON text or the literal's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helpers/HTMLHomepageHelpers.h"
#include "products/nimbrel/view/NBLExternalTypeLib.h"
#include "products/nimbrel/view/NBLResProtocol.h"

namespace {

// A literal never holds a raw line break, an unescaped quote or "</".
void CheckLiteral(std::string_view text) {
  std::string literal = nimbrel::ScriptStringLiteral(text);
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') std::abort();
  bool escaped = false;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '\r' || c == '\n') std::abort();
    if (!escaped && c == '"') std::abort();
    if (c == '<' && literal[i + 1] == '/') std::abort();
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0 || literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      std::abort();
    }
    escaped = !escaped && c == '\\';
  }
  if (escaped) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string_view first = input.substr(0, cut);
  std::string_view rest =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  auto args = nlohmann::json::parse(rest, nullptr, false);
  std::string why;
  for (const auto* intf :
       {&nimbrel::NBLViewExternalInterface(), &nimbrel::VKTToasterExternalInterface()}) {
    if (auto call = nimbrel::BindExternalCall(*intf, first, args, why)) {
      for (size_t i = 0; i < call->Args.size(); ++i) {
        (void)call->StringArg(i);
        (void)call->IntArg(i);
      }
    }
  }
  if (auto url = nimbrel::ParseResURL(first)) {
    if (url->Name.empty() || url->Module.empty()) std::abort();
    (void)nimbrel::ResMimeType(url->Name);
  }
  (void)nimbrel::EngineURLText(first);
  CheckLiteral(input);
  (void)nimbrel::FormatPageFunctionCall("ProcessMessage", {std::string(rest), 1, true});
  return 0;
}
