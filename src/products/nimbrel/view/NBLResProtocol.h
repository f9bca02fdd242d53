// "res://" URLs: a page kept as a resource of a library file, addressed as
// res://<URL-escaped module path>[/<type>]/<name> (GetResourceURL builds them). The host's scheme
// handler serves them from the page libraries it was given, and only from those: a URL naming any
// other file, or a resource the library does not hold, is answered "not found".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct TResURL {
  std::string Module;  //!< the module's path as written (a Windows path), percent-decoded
  std::string Type;    //!< "23", "#23", "HTML" ...; empty when the URL names no type
  std::string Name;    //!< the resource name, percent-decoded
};

//! Takes a res:// URL apart (the engine's form res:///<module>/... too); a query or fragment is
//! dropped. nullopt for another scheme, an empty
//! module or name, more than one type part, or a part that decodes to a text holding "/" or a
//! control character.
std::optional<TResURL> ParseResURL(std::string_view url);

//! The URL text the web engine takes for a URL of the program: res://<module>/... becomes
//! res:///<module>/... (an escaped Windows path is no host name); other URLs stay as they are.
std::string EngineURLText(std::string_view url);

//! The MIME type of a resource by its name's extension (text/html for .HTM and .HTML, ...);
//! application/octet-stream for others.
std::string ResMimeType(std::string_view name);

//! The page libraries a host serves: Windows paths of the machine, compared without regard to
//! case. Answers the bytes of a resource, or nullopt.
class TNBLResLibraries {
 public:
  void Add(std::string windowsPath);
  bool Holds(std::string_view windowsPath) const;
  //! The bytes of the resource a res:// URL names (type RT_HTML, 23, when it names none).
  std::optional<std::string> Read(const TResURL& url) const;

 private:
  std::vector<std::string> libraries_;
};

}  // namespace nimbrel
