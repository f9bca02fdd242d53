#include "products/nimbrel/view/NBLResProtocol.h"

#include <utility>

#include "platform/pe/module_resources.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, from left to right: %5C gives a backslash, while %255C gives the text %5C, because
// decoded characters are not read again. A % without two hex digits after it stays as it is. The
// control check sees the decoded byte, so %00 fails the whole part.
std::optional<std::string> Decode(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%' && i + 2 < part.size() && HexValue(part[i + 1]) >= 0 &&
        HexValue(part[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(part[i + 1]) * 16 + HexValue(part[i + 2]));
      i += 2;
    }
    // Without the cast, a UTF-8 byte of 0x80 or more would be negative where char is signed and be
    // refused as a control character.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
    out += c;
  }
  return out;
}

}  // namespace

std::optional<TResURL> ParseResURL(std::string_view url) {
  if (!platform::istartsWith(url, "res://")) return std::nullopt;
  std::string_view rest = url.substr(6);
  // The engine's form of the same URL has an empty host: res:///<module>/<name>.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  TResURL result;
  auto module = Decode(parts[0]);
  auto name = Decode(parts.back());
  if (!module || !name || module->empty() || name->empty()) return std::nullopt;
  // The module is not held to this, as its decoded Windows path needs backslashes.
  if (name->find_first_of("/\\") != std::string::npos) return std::nullopt;
  result.Module = std::move(*module);
  result.Name = std::move(*name);
  if (parts.size() == 3) {
    auto type = Decode(parts[1]);
    if (!type || type->empty() || type->find_first_of("/\\") != std::string::npos) {
      return std::nullopt;
    }
    result.Type = std::move(*type);
  }
  return result;
}

std::string EngineURLText(std::string_view url) {
  if (platform::istartsWith(url, "res://") && url.size() > 6 && url[6] != '/') {
    return "res:///" + std::string(url.substr(6));
  }
  return std::string(url);
}

std::string ResMimeType(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext =
      platform::toLowerAscii(dot == std::string_view::npos ? "" : name.substr(dot + 1));
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ttf") return "font/ttf";
  if (ext == "woff") return "font/woff";
  if (ext == "eot") return "application/vnd.ms-fontobject";
  if (ext == "xml") return "text/xml";
  return "application/octet-stream";
}

void TNBLResLibraries::Add(std::string windowsPath) {
  // A path that does not normalize is dropped without a report; the others are kept in the form
  // Holds compares.
  if (auto normal = platform::normalizeWinPath(windowsPath)) {
    libraries_.push_back(std::move(*normal));
  }
}

bool TNBLResLibraries::Holds(std::string_view windowsPath) const {
  auto normal = platform::normalizeWinPath(windowsPath);
  if (!normal) return false;
  for (const std::string& library : libraries_) {
    if (platform::iequals(library, *normal)) return true;
  }
  return false;
}

std::optional<std::string> TNBLResLibraries::Read(const TResURL& url) const {
  // The list is checked before the path is converted, so a module that was not added is never
  // opened.
  if (!Holds(url.Module)) return std::nullopt;
  auto path = platform::toLinuxPath(url.Module);
  if (!path) return std::nullopt;
  auto module = platform::pe::openResourceModule(*path);
  if (!module) return std::nullopt;
  return module->find(url.Type.empty() ? "23" : url.Type, url.Name);
}

}  // namespace nimbrel
