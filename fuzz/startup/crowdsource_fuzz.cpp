// The crowd-source archive is a resource of an outside data library: any bytes are taken as the
// archive, plain or under the Rijndael layer, with and without the archive's password, and the
// member that comes out is read as the crowd-source list.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/cipher/block_cipher.h"
#include "platform/cipher/key_digest.h"
#include "tools/startup/talvoCrowdSourceInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 1) {
    try {
      archive = platform::decipherBlocks(archive, platform::passPhraseKey("fuzz key", 16));
    } catch (const std::exception&) {
      return 0;
    }
  }
  TtalvoArchiveTool tool;
  try {
    tool.ExtractMember(archive, kCrowdSourceMember, (mode & 2) ? "fuzz password" : "");
  } catch (const EArchiveError&) {
    return 0;
  }
  if (!TtalvoArchiveTool::LooksLikeXML(tool.Stream())) return 0;
  pugi::xml_document doc;
  if (!doc.load_buffer(tool.Stream().data(), tool.Stream().size())) return 0;
  TCrowdSourceInfoList list;
  list.LoadFromDocument(doc);
  return 0;
}
