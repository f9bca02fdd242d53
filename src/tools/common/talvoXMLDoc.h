// TXMLDocument2: an XML document (pugixml) that also reads and writes the enciphered form of
// talvoXMLCipher.h.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace nimbrel {

class TXMLDocument2 {
 public:
  explicit TXMLDocument2(std::string password = {}) : Password(std::move(password)) {}

  std::string Password;
  pugi::xml_document Doc;
  pugi::xml_node DocumentElement() const { return Doc.document_element(); }

  //! Loads bytes: the enciphered form when they start with the signature (deciphered with
  //! Password), else plain XML. False when the result is not well-formed XML.
  bool LoadFromBytes(std::string_view bytes);
  //! Loads a file given by its Windows path; false when missing or not XML.
  bool LoadFromFile(std::string_view fileName);
  //! The document's text: enciphered when a password is set, else plain XML.
  std::string SaveToBytes() const;
  bool SaveToFile(std::string_view fileName) const;
  //! The document's XML text.
  std::string XML() const;
};

//! The text of the child element name of node: its own text, or its first CDATA section's.
//! False when the child is missing or holds neither.
bool ReadNodeText(const pugi::xml_node& node, std::string_view name, std::string& text);
//! As ReadNodeText; text is left unchanged when the child is missing.
bool GetXMLChildText(const pugi::xml_node& node, std::string_view name, std::string& text);

//! The first child element whose name equals name without regard to case.
pugi::xml_node FindChildNoCase(const pugi::xml_node& node, std::string_view name);

}  // namespace nimbrel
