// The brand and the model a program file carries in its "PARTNER.XML" resource (type "XML"):
// a UTF-8 document whose root "BrandInfo" holds "BrandID" and "Model". A module without the
// resource has the default brand and model 0.
#pragma once

#include <string>
#include <string_view>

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

class TtalvoResourceBrander {
 public:
  TtalvoResourceBrander() = delete;
  //! The module's brand, or the default brand (logged to Common.log).
  static std::string GetFileResourceBrand(const platform::ResourceTable& module);
  //! The module's model, 0 without a brand resource.
  static int GetFileResourceModel(const platform::ResourceTable& module);
};

}  // namespace nimbrel
