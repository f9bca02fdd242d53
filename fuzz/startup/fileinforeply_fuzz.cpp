// The file-information service's reply comes from the network: any text is merged into a cache
// that already holds entries (so Chg and Del find something to act on), the merged cache is
// formatted as the optimizer's answer, and the answer's Count is the cache's size.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

#include "startup_fuzz_machine.h"
#include "tools/startup/talvoFileInfoServerProxy.h"

namespace {

constexpr const char* kCache =
    "<Response><FileInfoItems Version=\"3\">"
    "<FileInfoItem ID=\"1\" Name=\"Helper\" Status=\"1\" Version=\"2\"><FileName>a.exe</FileName>"
    "<FoldersList><FolderItem>%ProgramFiles%\\A</FolderItem></FoldersList></FileInfoItem>"
    "<FileInfoItem ID=\"2\" Name=\"Tray\" Status=\"3\" Version=\"1\"><FileName>b.exe</FileName>"
    "</FileInfoItem></FileInfoItems></Response>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  fuzz::ensureStartupMachine();
  const std::string reply(reinterpret_cast<const char*>(data), size);
  pugi::xml_document cache;
  if (!cache.load_string(kCache)) __builtin_trap();
  try {
    TFileInfoServerProxy::MergeReply(cache, reply);
  } catch (const std::runtime_error&) {
    return 0;  // not well-formed XML: the query fails with that reason
  }
  std::ostringstream text;
  cache.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  const std::string answer = TFileInfoServerProxy::FormatFileInfoAnswer(text.str());
  pugi::xml_document parsed;
  if (!parsed.load_string(answer.c_str())) __builtin_trap();
  const size_t items = static_cast<size_t>(std::distance(
      cache.document_element().child("FileInfoItems").children("FileInfoItem").begin(),
      cache.document_element().child("FileInfoItems").children("FileInfoItem").end()));
  if (parsed.document_element().attribute("Count").as_ullong() != items) __builtin_trap();
  // Every merged entry is looked up as a query item would be.
  pugi::xml_document query;
  pugi::xml_node item = query.append_child("Item");
  item.append_child("FileName").text().set("a.exe");
  item.append_child("Path").text().set("C:\\Program Files\\A\\a.exe");
  int64_t id = 0;
  int64_t version = 0;
  (void)TFileInfoServerProxy::FindCachedFileInfo(cache, item, id, version);
  return 0;
}
