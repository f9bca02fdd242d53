// Resources of the program: files embedded at build time (see cmake/NimbrelResources.cmake),
// looked up by type and name as Windows looks up a module's resources.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

struct EmbeddedResource {
  std::string_view type;   // "RCDATA", "TYPELIB", ...
  std::string_view name;   // "EMBEDDEDHTM", "1", ...
  std::string_view bytes;  // the file's bytes; a zero byte follows them in memory
};

//! One group of embedded resources.
class ResourceTable {
 public:
  ResourceTable(std::initializer_list<EmbeddedResource> entries) : entries_(entries) {}

  //! The resource of that type and name (compared without regard to case).
  std::optional<std::string_view> find(std::string_view type, std::string_view name) const;
  const std::vector<EmbeddedResource>& entries() const { return entries_; }

 private:
  std::vector<EmbeddedResource> entries_;
};

//! The program's own resources: the groups a program registers at start, searched in order.
void registerProgramResources(const ResourceTable& table);
std::optional<std::string_view> findProgramResource(std::string_view type, std::string_view name);
//! The registered groups, in registration order.
std::vector<const ResourceTable*> programResourceTables();

}  // namespace nimbrel::platform
