// Key security and the other facts a key has beside its hive cells (volatility), and the access
// check that registry opens go through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry/registry_types.h"

namespace nimbrel::platform {

//! Maps generic rights (GENERIC_READ ...) of a mask to the key rights they stand for.
uint32_t mapGenericKeyRights(uint32_t mask);

//! Who asks: the user's SID and the groups of the token.
struct RegAccessToken {
  std::string userSid;
  std::vector<std::string> groups;  // Everyone, Users, Administrators when admin, ...
  bool mayTakeOwnership = false;    // SeTakeOwnershipPrivilege (administrators)
  bool holds(std::string_view sid) const;
};

//! The rights of desired (generic rights mapped, view flags ignored) that sd grants the token:
//! the owner always gets READ_CONTROL and WRITE_DAC, a token that may take ownership gets
//! WRITE_OWNER, the access list is evaluated in order (a deny entry for a right not yet granted
//! refuses it). True when every right asked for is granted.
bool keyAccessAllowed(const RegKeySecurity& sd, const RegAccessToken& token, uint32_t desired);

//! The descriptor a new key gets below a parent: the parent's owner and group, and the parent's
//! container-inheritable entries marked inherited (no-propagate entries lose their inherit flags,
//! inherit-only entries become effective).
RegKeySecurity inheritSecurity(const RegKeySecurity& parent);

void to_json(nlohmann::json& j, const RegKeySecurity& s);
void from_json(const nlohmann::json& j, RegKeySecurity& s);

//! Per-key facts kept beside a tree: explicit security descriptors and volatile marks, keyed by
//! the key's path (compared case-insensitively).
class KeyMetadata {
 public:
  std::optional<RegKeySecurity> security(std::string_view path) const;
  void setSecurity(std::string_view path, const RegKeySecurity& security);
  bool isVolatile(std::string_view path) const;
  void setVolatile(std::string_view path);
  //! Forgets a deleted key and everything below it.
  void keyDeleted(std::string_view path);
  bool empty() const { return entries_.empty(); }

  nlohmann::json toJson() const;
  //! Reads what toJson wrote; malformed entries are skipped.
  static KeyMetadata fromJson(const nlohmann::json& j);

 private:
  struct Entry {
    std::string path;  // as first given
    std::optional<RegKeySecurity> security;
    bool isVolatile = false;
  };
  std::map<std::string, Entry> entries_;  // upper-cased path -> entry
};

}  // namespace nimbrel::platform
