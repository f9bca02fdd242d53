/*
 * Reads brand and model out of a module's XML resource, and writes such resources into copies of
 * program files. Reading goes from the resource table through ParseBrandInfo, which falls back to
 * defaults instead of failing. The writing methods all narrow down to AddFileResourceData, which
 * reads the source, rebuilds the image in memory through SetImageResource and writes the target
 * last, so a failure before that step leaves the target untouched. AddFileResources drives this
 * from a configuration document, feeding the target of one step in as the source of the next. No
 * state is shared between calls; results travel in return values and the log.
 */
#include "products/ravelininstall/talvoResourceBrandingHelper.h"

#include <charconv>
#include <pugixml.hpp>
#include <sstream>

#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/pe/pe_image.h"
#include "platform/pe/pe_writer.h"
#include "platform/text.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLFileTools.h"

namespace nimbrel {

namespace {

constexpr const char* kLogPrefix = "TtalvoResourceBrander.GetFileResourceBrand : ";

// Both readers look the resource up here, so brand and model come from the same bytes. The view
// owns nothing; the callers parse it at once.
std::optional<std::string_view> brandResource(const platform::ResourceTable& module) {
  return module.find("XML", "PARTNER.XML");
}

void writerLog(std::string_view routine, std::string_view text) {
  LogLine("TtalvoResourceBrander." + std::string(routine) + " : " + std::string(text));
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

//! An XML element name of the plain kind: a letter or "_" first, then letters, digits, "_",
//! "-" and ".".
bool plainXmlName(std::string_view name) {
  // Letters are tested by ASCII range, so the locale has no say. "Model2" passes; "2Model", "a:b"
  // and names with accented letters do not.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // The empty test must come first, since front() on an empty view is undefined.
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

bool activeText(std::string_view text) {
  // Everything else counts as false, also the empty text childText gives for a missing element, so
  // an item without "Active" stays inactive.
  const std::string_view t = platform::trimText(text);
  return platform::iequals(t, "true") || t == "1" || t == "-1" || platform::iequals(t, "yes");
}

// The first match ends the search even when its text is empty; a missing element and an empty one
// look the same to the caller. The text is copied, so it outlives the document.
std::string childText(const pugi::xml_node& node, const char* name) {
  for (const pugi::xml_node child : node.children())
    if (child.type() == pugi::node_element && platform::iequals(child.name(), name))
      return child.text().as_string();
  return {};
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
      // The first "BrandID" decides even when it is blank; a later one is not consulted.
      break;
    }
  }
  // A missing "Model" gives a null node, whose text is empty; the conversion below then fails and
  // the model stays 0.
  const std::string model(platform::trimText(root.child("Model").text().as_string()));
  int number = 0;
  const auto [end, ec] = std::from_chars(model.data(), model.data() + model.size(), number);
  // The whole text must be the number: "2" gives 2, while "2a" stops at the "a", "+2" does not
  // start and "99999999999" overflows, and these three leave 0. The separate variable keeps a
  // partly read number out of info.
  if (ec == std::errc() && end == model.data() + model.size()) info.model = number;
  return info;
}

std::string TtalvoResourceBrander::GetFileResourceBrand(const platform::ResourceTable& module) {
  // The default is set first and replaced only by a brand that is not empty, so a missing
  // resource, malformed bytes and a blank "BrandID" all end in the same answer.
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
  // A 0 may mean no resource, no readable number or a model of 0; the caller cannot tell these
  // apart.
  auto bytes = brandResource(module);
  return bytes ? ParseBrandInfo(*bytes).model : 0;
}

// ---- The writing side --------------------------------------------------------------------------

std::optional<std::vector<TFileBrandInfo>> ParseFileBrandRequest(std::string_view xml) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return std::nullopt;
  const pugi::xml_node root = document.document_element();
  // A wrong root is an error, but a right root without items gives an empty list, which
  // AddFileResources counts as success.
  if (!root || !platform::iequals(root.name(), "FileBrandRequest")) return std::nullopt;
  std::vector<TFileBrandInfo> items;
  for (const pugi::xml_node node : root.children()) {
    if (node.type() != pugi::node_element || !platform::iequals(node.name(), "FileBrandInfo"))
      continue;
    TFileBrandInfo item;
    item.brandName = childText(node, "BrandName");
    item.active = activeText(childText(node, "Active"));
    item.source = std::string(platform::trimText(childText(node, "Source")));
    item.target = std::string(platform::trimText(childText(node, "Target")));
    for (const pugi::xml_node list : node.children()) {
      // Several "ResourceInfo" elements add to the same item. Document order is kept, and
      // AddFileResources applies the resources in that order.
      if (list.type() != pugi::node_element || !platform::iequals(list.name(), "ResourceInfo"))
        continue;
      // The list holds one element per resource; a list with the fields itself is one resource.
      auto add = [&item](const pugi::xml_node& r) {
        TBrandResourceInfo info;
        info.isXML = activeText(childText(r, "IsXML"));
        info.resourceName = std::string(platform::trimText(childText(r, "ResourceName")));
        info.resourceType = std::string(platform::trimText(childText(r, "ResourceType")));
        // Not trimmed, unlike its neighbours: spaces inside a value are kept by MakeResValXML as
        // well.
        info.resourceData = childText(r, "ResourceData");
        info.resSourceTemp = std::string(platform::trimText(childText(r, "ResSourceTemp")));
        item.resources.push_back(std::move(info));
      };
      // Without this test each field of a single-resource list would be taken for a resource of
      // its own, with all its fields empty.
      if (list.child("ResourceName") || list.child("IsXML")) {
        add(list);
        continue;
      }
      for (const pugi::xml_node r : list.children())
        if (r.type() == pugi::node_element) add(r);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::string> SetImageResource(std::string_view image, std::string_view type,
                                            std::string_view name, std::string_view bytes,
                                            std::string& reason) {
  using namespace platform::pe;
  std::string error;
  const auto pe = PeImage::parse(bufferSource(std::string(image)), &error);
  if (!pe) {
    reason = "The file is no program file (" + error + ")";
    return std::nullopt;
  }
  // The rebuilt image is made from the resource list alone, so code or data in another section
  // would be lost; one such section refuses the file.
  for (const Section& section : pe->sections()) {
    if (section.name != ".rsrc") {
      reason = "The file holds more than resources (section " + section.name + ")";
      return std::nullopt;
    }
  }
  const ResourceId newType = ResourceId::parse(type, true);
  const ResourceId newName = ResourceId::parse(name, false);
  std::optional<uint16_t> language;
  std::vector<ResourceData> resources;
  for (const ResourceEntry& entry : pe->resources()) {
    if (entry.type.matches(newType) && entry.name.matches(newName)) {
      // A matching entry is dropped by not being collected. With matches in 0x0407 and then
      // 0x0409, both go and the new resource takes 0x0407.
      if (!language) language = entry.language;
      continue;
    }
    auto data = pe->resourceData(entry);
    // One unreadable resource fails the whole call, as going on would silently drop it from the
    // result.
    if (!data) {
      reason = "A resource lies outside the file";
      return std::nullopt;
    }
    resources.push_back({entry.type, entry.name, entry.language, std::move(*data)});
  }
  // Added once after the loop, so replacing a resource and adding a new one take the same path.
  resources.push_back({newType, newName, language.value_or(0x0409), std::string(bytes)});
  ResourceDllOptions options;
  options.pe32plus = pe->is64();
  // Characteristics 0x2102 have the bit set and give a DLL; 0x0102 gives a program.
  options.program = (pe->characteristics() & 0x2000) == 0;  // not IMAGE_FILE_DLL
  options.timeDateStamp = pe->timeDateStamp();
  return buildResourceDll(resources, std::nullopt, options);
}

std::string TtalvoResourceBrander::MakeResValXML(std::string_view values,
                                                 std::string_view delimiter) {
  constexpr std::string_view kRoutine = "MakeResValXML";
  writerLog(kRoutine,
            "Parsing " + inQuotes(values) + " to XML.  Delimiter = " + std::string(delimiter));
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = document.append_child("BrandInfo");
  std::vector<std::string_view> parts;
  // An empty delimiter would be found at every position and advance by zero, so the loop below
  // would never end; the whole text is one pair instead.
  if (delimiter.empty()) {
    parts.push_back(values);
  } else {
    for (size_t at = 0;;) {
      const size_t next = values.find(delimiter, at);
      // "a=1;b=2" split at ";": the first find gives 3 and the part "a=1", the next search starts
      // at 4, finds nothing and takes the rest, "b=2". A trailing ";" leaves an empty part,
      // skipped below.
      parts.push_back(values.substr(at, next == std::string_view::npos ? next : next - at));
      if (next == std::string_view::npos) break;
      at = next + delimiter.size();
    }
  }
  for (const std::string_view part : parts) {
    if (platform::trimText(part).empty()) continue;
    // Only the first "=" splits, so "Key=a=b" gives the value "a=b". Without any "=" the whole
    // part is the name and the value is empty. The name is trimmed, the value is not.
    const size_t eq = part.find('=');
    const std::string element(platform::trimText(part.substr(0, eq)));
    const std::string value(eq == std::string_view::npos ? std::string_view()
                                                         : part.substr(eq + 1));
    // pugixml writes element names unchecked, so a bad one would make a document that no parser
    // reads back. One bad name discards all pairs; the empty string tells the caller.
    if (!plainXmlName(element)) {
      writerLog(kRoutine,
                "An error occurred creating resource XML.  Error in Class EXMLDocError.  " +
                    inQuotes(element) + " is no element name.");
      return {};
    }
    writerLog(kRoutine, "Adding new XML Element " + inQuotes(element) + " to document.");
    writerLog(kRoutine, "Setting value of XML Element " + inQuotes(element) + " to " + value + ".");
    // Markup characters in the value are escaped when the document is saved. A repeated name makes
    // a second element.
    root.append_child(element.c_str()).text().set(value.c_str());
  }
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

bool TtalvoResourceBrander::AddFileResourceData(std::string_view sourceFile,
                                                std::string_view targetFile,
                                                std::string_view resourceType,
                                                std::string_view resourceName,
                                                std::string_view data) {
  constexpr std::string_view kRoutine = "AddFileResource";
  if (!platform::fileExists(sourceFile)) {
    writerLog(kRoutine, "Resource source file " + std::string(sourceFile) + " does not exist");
    return false;
  }
  // Empty data is refused, so this path cannot be used to blank a resource.
  if (data.empty()) {
    writerLog(kRoutine, "Resource data length is zero");
    return false;
  }
  // The copy the log speaks of is held in memory; targetFile is first touched by WriteFileBelow.
  // As the source is read completely before that, both paths may name the same file, which
  // AddFileResources relies on.
  writerLog(kRoutine, "Attempting to copy Resource source file " + std::string(sourceFile) +
                          " to temp resource file " + std::string(targetFile) + ".");
  std::error_code ec;
  const auto source = platform::readWholeFile(sourceFile, ec);
  if (!source) {
    writerLog(kRoutine, "Failed to copy source file " + std::string(sourceFile) + " to temp file " +
                            std::string(targetFile) + ".  " + ec.message() + ".");
    return false;
  }
  writerLog(kRoutine, "Successfully copied resource source file " + std::string(sourceFile) +
                          " to temp resource file " + std::string(targetFile) + ".");
  std::string reason;
  const auto updated = SetImageResource(*source, resourceType, resourceName, data, reason);
  if (!updated) {
    writerLog(kRoutine, "Failed to get a handle to temp resource file " + std::string(targetFile) +
                            ".  " + reason);
    return false;
  }
  // An error_code is true when it holds an error, so this branch is the failure.
  if (const std::error_code written = WriteFileBelow(targetFile, *updated)) {
    writerLog(kRoutine, "Call to EndUpdateResource failed for file " + std::string(targetFile) +
                            ".  " + written.message());
    return false;
  }
  return true;
}

bool TtalvoResourceBrander::AddFileResource(std::string_view sourceFile,
                                            std::string_view targetFile,
                                            std::string_view resourceType,
                                            std::string_view resourceName,
                                            std::string_view dataFile) {
  if (!platform::fileExists(sourceFile)) {
    writerLog("AddFileResource",
              "Resource source file " + std::string(sourceFile) + " does not exist");
    return false;
  }
  std::error_code ec;
  // A missing data file and an unreadable one both end as nullopt and log the same line. An empty
  // file passes here and is refused in AddFileResourceData.
  const auto data =
      platform::fileExists(dataFile) ? platform::readWholeFile(dataFile, ec) : std::nullopt;
  if (!data) {
    writerLog("AddFileResource", "Resource data file " + std::string(dataFile) + " does not exist");
    return false;
  }
  return AddFileResourceData(sourceFile, targetFile, resourceType, resourceName, *data);
}

bool TtalvoResourceBrander::AddFileResourceBrand(std::string_view sourceFile,
                                                 std::string_view targetFile,
                                                 std::string_view values,
                                                 std::string_view delimiter) {
  const std::string xml = MakeResValXML(values, delimiter);
  // An empty document means MakeResValXML failed and has logged why; nothing is written then.
  return !xml.empty() && AddFileResourceData(sourceFile, targetFile, "XML", "PARTNER.XML", xml);
}

bool TtalvoResourceBrander::AddFileResourceBrands(const std::vector<std::string>& sourceFiles,
                                                  const std::vector<std::string>& targetFiles,
                                                  const std::vector<std::string>& values,
                                                  std::string_view delimiter) {
  // The lists are paired by index, so unequal lengths fail before any file is touched. The loop
  // stops at the first failure; targets written before it keep their brand. Three empty lists give
  // true.
  bool all = sourceFiles.size() == targetFiles.size() && sourceFiles.size() == values.size();
  for (size_t i = 0; all && i < sourceFiles.size(); ++i)
    all = AddFileResourceBrand(sourceFiles[i], targetFiles[i], values[i], delimiter) && all;
  return all;
}

bool TtalvoResourceBrander::AddFileResourceMainEXE(std::string_view sourceFile,
                                                   std::string_view targetFile,
                                                   std::string_view mainExe) {
  return AddFileResource(sourceFile, targetFile, "RCDATA", "MAINFILEEXE", mainExe);
}

bool TtalvoResourceBrander::AddFileResourceMainEXEs(const std::vector<std::string>& sourceFiles,
                                                    const std::vector<std::string>& targetFiles,
                                                    const std::vector<std::string>& mainExes) {
  bool all = sourceFiles.size() == targetFiles.size() && sourceFiles.size() == mainExes.size();
  // Stops at the first failure like AddFileResourceBrands, leaving the earlier targets written.
  for (size_t i = 0; all && i < sourceFiles.size(); ++i)
    all = AddFileResourceMainEXE(sourceFiles[i], targetFiles[i], mainExes[i]) && all;
  return all;
}

bool TtalvoResourceBrander::AddFileResources(std::string_view configFile) {
  constexpr std::string_view kRoutine = "AddFileResources";
  std::error_code ec;
  const auto text = platform::readWholeFile(configFile, ec);
  const auto items = text ? ParseFileBrandRequest(*text) : std::nullopt;
  // Two failures meet here: text is empty when the file could not be read, and set when it was
  // read but is no branding request; the log line picks its ending by that.
  if (!items) {
    writerLog(kRoutine, "Failed to load the configuration file " + inQuotes(configFile) +
                            " successfully.  Error in Class EXMLDocError.  " +
                            (text ? std::string("The file is no branding configuration.")
                                  : ec.message() + "."));
    return false;
  }
  bool all = true;
  for (size_t i = 0; i < items->size(); ++i) {
    const TFileBrandInfo& item = (*items)[i];
    writerLog(kRoutine, "Processing Brand Item #" + std::to_string(i + 1) + " of " +
                            std::to_string(items->size()) + " (" + item.brandName + ")...");
    // An inactive item is logged and skipped without counting as a failure.
    if (!item.active) continue;
    // The target is replaced by the rename of the file written; it stays until then.
    if (platform::fileExists(item.target))
      writerLog(kRoutine, "Target File " + inQuotes(item.target) + " exists, removing it here.");
    // An active item without resources counts as failed, and its source is not copied.
    bool done = !item.resources.empty();
    // The first failing resource ends the item; the target then holds the resources set before it.
    for (size_t j = 0; done && j < item.resources.size(); ++j) {
      const TBrandResourceInfo& r = item.resources[j];
      writerLog(kRoutine, "Processing Brand Resource Item #" + std::to_string(j + 1) + " of " +
                              std::to_string(item.resources.size()) + " (" + r.resourceName +
                              ")...");
      // The first resource goes into a copy of the source, the next ones into the target.
      const std::string& from = j == 0 ? item.source : item.target;
      if (r.isXML) {
        // The delimiter is fixed, so a value in the configuration cannot contain ";".
        const std::string xml = MakeResValXML(r.resourceData, ";");
        done = !xml.empty() &&
               AddFileResourceData(from, item.target, r.resourceType, r.resourceName, xml);
      } else {
        done = AddFileResource(from, item.target, r.resourceType, r.resourceName, r.resSourceTemp);
      }
    }
    if (done) writerLog(kRoutine, "EXE resource insert completed successfully.");
    // A failed item makes the result false but does not stop the items after it, unlike in the
    // list methods above.
    all = all && done;
  }
  return all;
}

}  // namespace nimbrel
