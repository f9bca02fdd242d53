// The binding of the file-type list (secopt_exeftype.xml) over pugixml: the root
// SECOPT_EXEFTYPES holds one SECOPT_EXEFTYPE element per file type, with the attributes "ext"
// (the extension, dot included) and "checked" (whether the type is examined by default).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace nimbrel {

//! A list file the binding cannot read (no root of that name, a missing attribute, a "checked"
//! that is no Boolean).
class EXMLSchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! One entry.
class TXMLSECOPT_EXEFTYPEType {
 public:
  explicit TXMLSECOPT_EXEFTYPEType(pugi::xml_node node) : FNode(node) {}
  //! The ext attribute; raises EXMLSchemaError when it is missing.
  std::string Get_ext() const;
  //! The checked attribute as a Boolean ("true"/"false", "1"/"0", any case); raises
  //! EXMLSchemaError when it is missing or none of these.
  bool Get_checked() const;
  void Set_ext(const std::string& value);
  void Set_checked(bool value);

 private:
  pugi::xml_node FNode;
};

//! The root: its SECOPT_EXEFTYPE children in document order.
class TXMLSECOPT_EXEFTYPESType {
 public:
  explicit TXMLSECOPT_EXEFTYPESType(pugi::xml_node root) : FRoot(root) {}
  int32_t Count() const;
  //! The entry at index; raises EXMLSchemaError outside 0 .. Count - 1.
  TXMLSECOPT_EXEFTYPEType Get_SECOPT_EXEFTYPE(int32_t index) const;

 private:
  pugi::xml_node FRoot;
};

//! The document's root through the binding; raises EXMLSchemaError when the document element is
//! not SECOPT_EXEFTYPES.
TXMLSECOPT_EXEFTYPESType GetSECOPT_EXEFTYPES(const pugi::xml_document& document);

}  // namespace nimbrel
