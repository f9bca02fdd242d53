// The brand and the model a program file carries in its "PARTNER.XML" resource (type "XML"):
// a UTF-8 document whose root "BrandInfo" holds "BrandID" and "Model". A module without the
// resource has the default brand and model 0.
//
// The writing side (a branding tool's; the installer never calls it) writes resources into
// program files of the machine: a copy of the source file with the resource set goes to the
// target through a temporary file and a rename (a link of the target's name is replaced, never
// followed). The files it can write into are PE images that hold only resources, as the
// machine's programs are; another file is refused and logged. Its lines go to Common.log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"

namespace nimbrel {

//! What a brand resource says; unset parts keep their defaults.
struct TBrandInfo {
  std::string brandID;  //!< empty when the document names none
  int model = 0;
};

//! Reads a brand document. The brand is the text of the first "BrandID" child (names compared
//! ignoring case) of a root named "BrandInfo", trimmed; the model the number in the root's
//! "Model" child whatever the root's name (0 when it is not a number). Malformed bytes give an
//! empty brand and model 0.
TBrandInfo ParseBrandInfo(std::string_view xml);

//! One resource of a branding request: an XML resource made from "name=value" pairs joined by
//! ";" (ResourceData), or the bytes of a file (ResSourceTemp).
struct TBrandResourceInfo {
  bool isXML = false;
  std::string resourceName;
  std::string resourceType;
  std::string resourceData;
  std::string resSourceTemp;
};

//! One program to brand: Source copied to Target with its resources set, when Active.
struct TFileBrandInfo {
  std::string brandName;
  bool active = false;
  std::string source;
  std::string target;
  std::vector<TBrandResourceInfo> resources;
};

//! The items of a branding configuration (root "FileBrandRequest", one "FileBrandInfo" per
//! program, its resources in "ResourceInfo"); nullopt when the bytes are no such document.
//! "Active" is true for "true", "1", "yes" or "-1" (case ignored).
std::optional<std::vector<TFileBrandInfo>> ParseFileBrandRequest(std::string_view xml);

//! The bytes of a PE image that holds only resources with one resource set: every language of
//! that type and name is replaced by the new bytes (in the first replaced one's language, else
//! US English), every other resource and the image's kind are kept. nullopt, with the reason,
//! when the bytes are no such image.
std::optional<std::string> SetImageResource(std::string_view image, std::string_view type,
                                            std::string_view name, std::string_view bytes,
                                            std::string& reason);

class TtalvoResourceBrander {
 public:
  TtalvoResourceBrander() = delete;
  //! The module's brand, or the default brand (logged to Common.log).
  static std::string GetFileResourceBrand(const platform::ResourceTable& module);
  //! The module's model, 0 without a brand resource.
  static int GetFileResourceModel(const platform::ResourceTable& module);

  // ---- The writing side (Windows paths of the machine) ----------------------------------------
  //! A "BrandInfo" document (version 1.0, UTF-8) with one element per "name=value" pair of
  //! values split at delimiter; empty (and logged) when a name is no XML name.
  static std::string MakeResValXML(std::string_view values, std::string_view delimiter);
  //! Copies sourceFile to targetFile with the resource (type, name) set to the bytes of
  //! dataFile.
  static bool AddFileResource(std::string_view sourceFile, std::string_view targetFile,
                              std::string_view resourceType, std::string_view resourceName,
                              std::string_view dataFile);
  //! Processes a branding configuration file item by item; false when it cannot be loaded or
  //! an item failed.
  static bool AddFileResources(std::string_view configFile);
  //! "PARTNER.XML" (type "XML") made by MakeResValXML(values, delimiter).
  static bool AddFileResourceBrand(std::string_view sourceFile, std::string_view targetFile,
                                   std::string_view values, std::string_view delimiter);
  //! The same for each source, target and values (false when one failed).
  static bool AddFileResourceBrands(const std::vector<std::string>& sourceFiles,
                                    const std::vector<std::string>& targetFiles,
                                    const std::vector<std::string>& values,
                                    std::string_view delimiter);
  //! mainExe's bytes as the RCDATA resource "MAINFILEEXE".
  static bool AddFileResourceMainEXE(std::string_view sourceFile, std::string_view targetFile,
                                     std::string_view mainExe);
  //! The same for each source, target and program (false when one failed).
  static bool AddFileResourceMainEXEs(const std::vector<std::string>& sourceFiles,
                                      const std::vector<std::string>& targetFiles,
                                      const std::vector<std::string>& mainExes);

 private:
  static bool AddFileResourceData(std::string_view sourceFile, std::string_view targetFile,
                                  std::string_view resourceType, std::string_view resourceName,
                                  std::string_view data);
};

}  // namespace nimbrel
