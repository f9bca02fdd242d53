/*
 * Reads and writes a list of file types held as XML elements, straight on the pugixml nodes with
 * no copy of its own. GetSECOPT_EXEFTYPES checks the root and wraps it, the wrapper finds entries
 * by position, and an entry reads or sets its attributes. The wrappers hold only node handles, so
 * the xml_document must outlive them.
 */
#include "tools/security/talvoSecurityOptimizerSchema_ExeFType.h"

#include "platform/text.h"

namespace nimbrel {

namespace {
constexpr const char* kEntry = "SECOPT_EXEFTYPE";
}  // namespace

std::string TXMLSECOPT_EXEFTYPEType::Get_ext() const {
  const pugi::xml_attribute ext = FNode.attribute("ext");
  if (!ext) throw EXMLSchemaError("The file type has no \"ext\" attribute");
  return ext.value();
}

bool TXMLSECOPT_EXEFTYPEType::Get_checked() const {
  const pugi::xml_attribute checked = FNode.attribute("checked");
  if (!checked) throw EXMLSchemaError("The file type has no \"checked\" attribute");
  const std::string_view text = platform::trimText(checked.value());
  // Text is trimmed first, so " TRUE " reads as true, while "yes" or an empty value raises the
  // error below.
  if (platform::iequals(text, "true") || text == "1") return true;
  if (platform::iequals(text, "false") || text == "0") return false;
  throw EXMLSchemaError("\"" + std::string(text) + "\" is not a valid Boolean value");
}

void TXMLSECOPT_EXEFTYPEType::Set_ext(const std::string& value) {
  pugi::xml_attribute ext = FNode.attribute("ext");
  if (!ext) ext = FNode.append_attribute("ext");
  ext.set_value(value.c_str());
}

void TXMLSECOPT_EXEFTYPEType::Set_checked(bool value) {
  pugi::xml_attribute checked = FNode.attribute("checked");
  if (!checked) checked = FNode.append_attribute("checked");
  checked.set_value(value ? "true" : "false");
}

int32_t TXMLSECOPT_EXEFTYPESType::Count() const {
  int32_t n = 0;
  for (pugi::xml_node entry = FRoot.child(kEntry); entry; entry = entry.next_sibling(kEntry)) ++n;
  return n;
}

// Walks the siblings from the first on each call, so a loop over all indexes takes quadratic time.
// A negative index matches nothing and raises the error too.
TXMLSECOPT_EXEFTYPEType TXMLSECOPT_EXEFTYPESType::Get_SECOPT_EXEFTYPE(int32_t index) const {
  int32_t i = 0;
  for (pugi::xml_node entry = FRoot.child(kEntry); entry; entry = entry.next_sibling(kEntry)) {
    if (i++ == index) return TXMLSECOPT_EXEFTYPEType(entry);
  }
  throw EXMLSchemaError("List index out of bounds (" + std::to_string(index) + ")");
}

TXMLSECOPT_EXEFTYPESType GetSECOPT_EXEFTYPES(const pugi::xml_document& document) {
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "SECOPT_EXEFTYPES")
    throw EXMLSchemaError("The document element is not SECOPT_EXEFTYPES");
  return TXMLSECOPT_EXEFTYPESType(root);
}

}  // namespace nimbrel
