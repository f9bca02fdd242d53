#include "tools/pccleanup/talvoMaintenanceXML.h"

#include <charconv>

#include "platform/text.h"
#include "resources/pccleanup.h"

namespace nimbrel {

namespace {

[[noreturn]] void castError(std::string_view text, const char* type) {
  throw std::invalid_argument("Could not convert variant of type (String) into type (" +
                              std::string(type) + "): \"" + std::string(text) + "\"");
}

//! Decimal text (blanks around it allowed) as an integer; empty text is 0.
int64_t toInteger(std::string_view text, const char* type) {
  text = platform::trimText(text);
  if (text.empty()) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) castError(text, type);
  return value;
}

}  // namespace

std::string_view BuiltInMaintenanceXML() {
  auto bytes = resources::pccleanup().find("RCDATA", "MAINTENANCEXML");
  return bytes.value_or(std::string_view());
}

std::string TXMLNodeBinding::Text(const char* attribute) const {
  return FNode.attribute(attribute).value();
}

int32_t TXMLNodeBinding::Integer(const char* attribute) const {
  const int64_t v = toInteger(FNode.attribute(attribute).value(), "Integer");
  if (v < INT32_MIN || v > INT32_MAX) castError(FNode.attribute(attribute).value(), "Integer");
  return static_cast<int32_t>(v);
}

bool TXMLNodeBinding::Boolean(const char* attribute) const {
  const std::string_view text = platform::trimText(FNode.attribute(attribute).value());
  if (platform::iequals(text, "True")) return true;
  if (platform::iequals(text, "False")) return false;
  return toInteger(text, "Boolean") != 0;
}

void TXMLNodeBinding::SetText(const char* attribute, std::string_view value) {
  if (!FNode) return;
  pugi::xml_attribute a = FNode.attribute(attribute);
  if (!a) a = FNode.append_attribute(attribute);
  a.set_value(std::string(value).c_str());
}

void TXMLNodeBinding::SetInteger(const char* attribute, int32_t value) {
  SetText(attribute, std::to_string(value));
}

void TXMLNodeBinding::SetBoolean(const char* attribute, bool value) {
  SetText(attribute, value ? "True" : "False");
}

std::optional<TXMLMaintenanceWizardType> GetMaintenanceWizard(const pugi::xml_document& doc) {
  pugi::xml_node root = doc.document_element();
  if (!root || std::string_view(root.name()) != "MaintenanceWizard" || root.attribute("xmlns")) {
    return std::nullopt;
  }
  return TXMLMaintenanceWizardType(root);
}

void LoadMaintenanceXML(pugi::xml_document& doc, std::string_view bytes) {
  pugi::xml_parse_result result =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw EXMLDocError(std::string(result.description()) + " at offset " +
                       std::to_string(result.offset));
  }
}

}  // namespace nimbrel
