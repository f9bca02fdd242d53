/*
 * Offers resources through one interface, ModuleResources, from three sources: a single table, all
 * of the program's tables, or a parsed PE image. Types and names go through ResourceId in each of
 * them, so different spellings of one id can match. The two table-backed kinds share their search
 * and listing code and ignore the language; only the image lookup uses it. Found data is returned
 * as a string of its own.
 */
#include "platform/pe/module_resources.h"

namespace nimbrel::platform::pe {

namespace {

// Both sides must be parsed with the same isType, since a type and a name are read by different
// rules: "RCDATA" equals "#10" as a type.
bool sameId(std::string_view a, std::string_view b, bool isType) {
  return ResourceId::parse(a, isType).matches(ResourceId::parse(b, isType));
}

// Keeps a pointer to a table it does not own, so the table must outlive the module.
class EmbeddedModule final : public ModuleResources {
 public:
  explicit EmbeddedModule(const ResourceTable* table) : table_(table) {}

  std::optional<std::string> find(std::string_view type, std::string_view name,
                                  std::optional<uint16_t> /*language*/) const override {
    if (table_) return findIn(*table_, type, name);
    return std::nullopt;
  }

  std::vector<std::pair<std::string, std::string>> list() const override {
    std::vector<std::pair<std::string, std::string>> out;
    if (table_) append(*table_, out);
    return out;
  }

  // Scans in table order and the first match wins, so a later duplicate is not reached.
  static std::optional<std::string> findIn(const ResourceTable& t, std::string_view type,
                                           std::string_view name) {
    for (const auto& e : t.entries()) {
      if (sameId(e.type, type, true) && sameId(e.name, name, false)) return std::string(e.bytes);
    }
    return std::nullopt;
  }

  // Adds to out without clearing it, which lets ProgramModule gather several tables into one list.
  static void append(const ResourceTable& t,
                     std::vector<std::pair<std::string, std::string>>& out) {
    for (const auto& e : t.entries()) {
      out.emplace_back(ResourceId::parse(e.type, true).text(),
                       ResourceId::parse(e.name, false).text());
    }
  }

 private:
  const ResourceTable* table_;
};

class ProgramModule final : public ModuleResources {
 public:
  std::optional<std::string> find(std::string_view type, std::string_view name,
                                  std::optional<uint16_t> /*language*/) const override {
    // The direct lookup goes first; only when it fails is each table scanned with parsed ids.
    if (auto exact = findProgramResource(type, name)) return std::string(*exact);
    // The same resource asked for by number ("#10" for "RCDATA").
    for (const auto* t : programResourceTables()) {
      if (auto found = EmbeddedModule::findIn(*t, type, name)) return found;
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string, std::string>> list() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto* t : programResourceTables()) EmbeddedModule::append(*t, out);
    return out;
  }
};

class PeModule final : public ModuleResources {
 public:
  // Takes the image over, so the module depends on nothing the caller keeps.
  explicit PeModule(PeImage image) : image_(std::move(image)) {}

  std::optional<std::string> find(std::string_view type, std::string_view name,
                                  std::optional<uint16_t> language) const override {
    auto entry = image_.findResource(ResourceId::parse(type, true), ResourceId::parse(name, false),
                                     language);
    if (!entry) return std::nullopt;
    return image_.resourceData(*entry);
  }

  std::vector<std::pair<std::string, std::string>> list() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : image_.resources()) {
      std::pair<std::string, std::string> row{e.type.text(), e.name.text()};
      // Only neighbouring equal rows are merged, as when one resource is listed once per language:
      // A, A, B becomes A, B, but A, B, A would stay three rows.
      if (out.empty() || out.back() != row) out.push_back(std::move(row));
    }
    return out;
  }

 private:
  PeImage image_;
};

}  // namespace

// The caller keeps ownership of the table; passing a temporary would leave the module with a
// dangling pointer.
std::unique_ptr<ModuleResources> embeddedModule(const ResourceTable& table) {
  return std::make_unique<EmbeddedModule>(&table);
}

std::unique_ptr<ModuleResources> programModule() { return std::make_unique<ProgramModule>(); }

std::unique_ptr<ModuleResources> peModule(PeImage image) {
  return std::make_unique<PeModule>(std::move(image));
}

// Gives nullptr when the file does not parse as an image, so callers must test the result before
// using it.
std::unique_ptr<ModuleResources> openResourceModule(const std::filesystem::path& path) {
  auto image = PeImage::parseFile(path);
  if (!image) return nullptr;
  return peModule(std::move(*image));
}

}  // namespace nimbrel::platform::pe
