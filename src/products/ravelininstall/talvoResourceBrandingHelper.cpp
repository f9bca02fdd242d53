#include "products/ravelininstall/talvoResourceBrandingHelper.h"

#include <charconv>
#include <pugixml.hpp>

#include "helpers/talvologgingtools.h"
#include "platform/text.h"
#include "products/ravelininstall/RVLDefinitions.h"

namespace nimbrel {

namespace {

constexpr const char* kLogPrefix = "TtalvoResourceBrander.GetFileResourceBrand : ";

std::optional<std::string_view> brandResource(const platform::ResourceTable& module) {
  return module.find("XML", "PARTNER.XML");
}

}  // namespace

TBrandInfo ParseBrandInfo(std::string_view xml) {
  TBrandInfo info;
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return info;
  const pugi::xml_node root = document.document_element();
  if (!root) return info;
  if (platform::iequals(root.name(), "BrandInfo")) {
    for (const pugi::xml_node child : root.children()) {
      if (child.type() != pugi::node_element || !platform::iequals(child.name(), "BrandID"))
        continue;
      info.brandID = std::string(platform::trimText(child.text().as_string()));
      break;
    }
  }
  const std::string model(platform::trimText(root.child("Model").text().as_string()));
  int number = 0;
  const auto [end, ec] = std::from_chars(model.data(), model.data() + model.size(), number);
  if (ec == std::errc() && end == model.data() + model.size()) info.model = number;
  return info;
}

std::string TtalvoResourceBrander::GetFileResourceBrand(const platform::ResourceTable& module) {
  std::string result = rvl::kDefaultBrandID;
  LogLine(std::string(kLogPrefix) + "Setting default result = " + result);
  LogLine(std::string(kLogPrefix) + "Opening resource stream.");
  if (auto bytes = brandResource(module)) {
    const TBrandInfo info = ParseBrandInfo(*bytes);
    if (!info.brandID.empty()) {
      LogLine(std::string(kLogPrefix) + "Setting result = " + info.brandID);
      result = info.brandID;
    }
  }
  LogLine(std::string(kLogPrefix) + "Result = " + result);
  return result;
}

int TtalvoResourceBrander::GetFileResourceModel(const platform::ResourceTable& module) {
  auto bytes = brandResource(module);
  return bytes ? ParseBrandInfo(*bytes).model : 0;
}

}  // namespace nimbrel
