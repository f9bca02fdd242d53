/*
 * Finds the proxy for a scheme in the current user's internet settings. GetProxySettings drives
 * the search: ReadInternetProxyList fetches the raw text, SplitProxyList cuts it into entries, and
 * ParseProxyEntry takes each apart until one fits the scheme. A malformed port travels as an
 * exception from parsePort up to GetProxySettings, which turns it into a plain false.
 */
#include "helpers/talvoIEProxy.h"

#include <charconv>
#include <exception>
#include <stdexcept>

#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The number must fill the whole trimmed text: " 8080 " gives 8080, while "80a" throws because
// parsing stops before the end. Empty text, "-1" and "65536" throw as well.
int parsePort(std::string_view text) {
  int value = 0;
  text = platform::trimText(text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 65535) {
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

// A registry value as text: REG_SZ / REG_EXPAND_SZ data is UTF-16LE with a terminating null.
std::optional<std::string> textValue(const platform::RegValue& v) {
  if (v.type != platform::regtype::Sz && v.type != platform::regtype::ExpandSz) return std::nullopt;
  // Masking the lowest bit drops an odd trailing byte, so 7 bytes are read as 6, which is three
  // whole UTF-16 units.
  std::string text = platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(v.data.data()),
                                             v.data.size() & ~size_t{1});
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<uint32_t> dwordValue(const platform::RegValue& v) {
  if (v.type != platform::regtype::Dword || v.data.size() != 4) return std::nullopt;
  // Going through unsigned char keeps a byte such as 0x80 from being sign-extended and flooding
  // the higher bits. The bytes are little-endian: 01 00 00 00 gives 1.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(v.data[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

}  // namespace

bool ParseProxyEntry(std::string_view entry, std::string& scheme, std::string& host, int& port) {
  scheme.clear();
  host.clear();
  port = 0;
  entry = platform::trimText(entry);
  if (!entry.empty() && entry.front() == '(') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == ')') entry.remove_suffix(1);
  // The second trim removes blanks that stood inside the brackets, so that "( <local> )" is still
  // recognised below.
  entry = platform::trimText(entry);
  if (platform::iequals(entry, "<local>")) return false;
  if (auto eq = entry.find('='); eq != std::string_view::npos) {
    scheme = std::string(entry.substr(0, eq));
    entry = entry.substr(eq + 1);
  }
  if (auto sep = entry.find("://"); sep != std::string_view::npos) {
    scheme = std::string(entry.substr(0, sep));
    entry = entry.substr(sep + 3);
  }
  if (auto colon = entry.find(':'); colon != std::string_view::npos) {
    host = std::string(entry.substr(0, colon));
    port = parsePort(entry.substr(colon + 1));
  } else {
    host = std::string(entry);
  }
  return !host.empty();
}

std::optional<std::string> ReadInternetProxyList() {
  using namespace platform;
  RegKeyHandle key;
  if (regOpenKey(HKEY_CURRENT_USER, kInternetSettingsKey, 0, keyaccess::Read, key.put()) !=
      regerr::Success) {
    return std::nullopt;
  }
  RegValue enable;
  RegValue server;
  if (regQueryValue(key.get(), "ProxyEnable", enable) != regerr::Success) return std::nullopt;
  // A ProxyEnable that is not a four-byte DWORD is treated as 0, meaning a direct connection.
  if (dwordValue(enable).value_or(0) != 1) return std::nullopt;
  if (regQueryValue(key.get(), "ProxyServer", server) != regerr::Success) return std::nullopt;
  auto text = textValue(server);
  if (!text || platform::trimText(*text).empty()) return std::nullopt;
  return text;
}

// Separators in a row yield no empty entries: "a:80, b:81" gives "a:80" and "b:81", as the blank
// after the comma finds nothing collected. The clear is needed because a moved-from string has
// unspecified contents.
std::vector<std::string> SplitProxyList(std::string_view list) {
  std::vector<std::string> entries;
  std::string current;
  for (char ch : list) {
    if (ch == ' ' || ch == ',') {
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
    } else {
      current += ch;
    }
  }
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

bool GetProxySettings(std::string& host, int& port, std::string_view scheme) {
  host.clear();
  // A port of -1 means no proxy was found, whereas a matching entry that names no port leaves 0.
  port = -1;
  bool impersonated = ImpersonateConsoleUser();
  bool found = false;
  try {
    if (auto list = ReadInternetProxyList()) {
      std::vector<std::string> entries = SplitProxyList(*list);
      std::string joined;
      for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
      Assert(false, "!-> Proxy list  " + joined);
      // List order decides, so an entry without a scheme placed first wins over a later exact
      // match. A bad port in an earlier entry ends the search even if a later entry would fit.
      for (const auto& entry : entries) {
        std::string entryScheme;
        std::string entryHost;
        int entryPort = 0;
        if (ParseProxyEntry(entry, entryScheme, entryHost, entryPort) &&
            (entryScheme.empty() || platform::iequals(entryScheme, scheme))) {
          host = entryHost;
          port = entryPort;
          Assert(false, "!-> Proxy detected " + host + ":" + std::to_string(port));
          found = true;
          break;
        }
      }
    } else {
      Assert(false, "!-> No proxy. Direct connection");
    }
  } catch (const std::exception& e) {
    Assert(false, std::string("!-->GetProxySettings - exception ") + e.what());
    // The outputs may already hold a match if the exception came after they were assigned, so they
    // are put back to the not-found values.
    host.clear();
    port = -1;
    found = false;
  }
  // The catch above does not rethrow, so this point is reached after a handled exception as well
  // as after a normal search.
  if (impersonated) RevertToSelf();
  return found;
}

bool ImpersonateConsoleUser() { return platform::Machine::current()->state().runningAsSystem; }

void RevertToSelf() {}

}  // namespace nimbrel
