/*
 * Loads and saves XML in plain or enciphered form. Loading picks the form by the signature in the
 * bytes, saving by whether Password is set. Text is UTF-8 in the document and code page 1252 under
 * the cipher, so the two byte methods convert between them, and the file methods build on those.
 * The functions at the end read child elements of a loaded document.
 */
#include "tools/common/talvoXMLDoc.h"

#include <sstream>

#include "platform/files.h"
#include "platform/text.h"
#include "tools/common/talvoXMLCipher.h"

namespace nimbrel {

namespace {
// Enciphered documents carry their text in the Western code page, whichever machine reads them:
// the program's own tables are written that way at build time.
constexpr uint32_t kDocumentCodePage = 1252;
uint32_t codePage() { return kDocumentCodePage; }
}  // namespace

bool TXMLDocument2::LoadFromBytes(std::string_view bytes) {
  // Clearing first means that bytes which fail to load leave an empty document, not the earlier
  // one.
  Doc.reset();
  std::string text;
  if (HasXMLDocumentSignature(bytes)) {
    std::optional<std::string> plain;
    try {
      plain = DecipherXMLDocument(bytes, Password);
    } catch (const std::exception&) {
      return false;
    }
    if (!plain) return false;
    text = platform::fromAnsi(*plain, codePage());
  } else {
    text = std::string(bytes);
  }
  // Both branches yield UTF-8, so the encoding is stated and not detected. parse_declaration keeps
  // the document's own XML declaration, which saving then writes back.
  auto result = Doc.load_buffer(text.data(), text.size(),
                                pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  if (!result || !Doc.document_element()) {
    Doc.reset();
    return false;
  }
  return true;
}

bool TXMLDocument2::LoadFromFile(std::string_view fileName) {
  std::error_code ec;
  auto bytes = platform::readWholeFile(fileName, ec);
  // An unreadable file returns before LoadFromBytes, so the earlier document stays loaded.
  if (!bytes) return false;
  return LoadFromBytes(*bytes);
}

std::string TXMLDocument2::XML() const {
  std::ostringstream out;
  Doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

std::string TXMLDocument2::SaveToBytes() const {
  std::string text = XML();
  if (Password.empty()) return text;
  return EncipherXMLDocument(platform::toAnsi(text, codePage()), Password);
}

bool TXMLDocument2::SaveToFile(std::string_view fileName) const {
  return !platform::writeWholeFile(fileName, SaveToBytes());
}

bool ReadNodeText(const pugi::xml_node& node, std::string_view name, std::string& text) {
  if (!node) return false;
  pugi::xml_node child = node.child(std::string(name).c_str());
  if (!child) return false;
  // Only the first child counts: <a>x<b/>y</a> gives x, while <a><b/>y</a> gives false. The
  // default parse drops whitespace-only text, so such an element reads as empty.
  pugi::xml_node first = child.first_child();
  if (!first) {
    text.clear();
    return true;  // an empty element holds empty text
  }
  if (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata) {
    text = first.value();
    return true;
  }
  return false;
}

bool GetXMLChildText(const pugi::xml_node& node, std::string_view name, std::string& text) {
  std::string got;
  if (!ReadNodeText(node, name, got)) return false;
  text = std::move(got);
  return true;
}

// The first match in document order wins; without one the result is an empty node, which tests
// false.
pugi::xml_node FindChildNoCase(const pugi::xml_node& node, std::string_view name) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element && platform::iequals(child.name(), name)) return child;
  }
  return {};
}

}  // namespace nimbrel
