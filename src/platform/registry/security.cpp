/*
 * Decides whether a token may open a key, derives a new key's security from its parent's, and
 * keeps per-key security and volatile marks beside the tree. Access checks first turn generic
 * rights into key rights, then walk the access list in order. KeyMetadata files its entries under
 * the upper-cased path, so lookups ignore case, while each entry remembers the spelling it was
 * first given. That spelling is what goes to JSON, and loading passes through the same setters,
 * which rebuild the upper-cased keys.
 */
#include "platform/registry/security.h"

#include "platform/text.h"

namespace nimbrel::platform {

uint32_t mapGenericKeyRights(uint32_t mask) {
  // Generic bits are removed before their specific rights are added, so none is left to compare:
  // GenericRead 0x80000000 becomes 0x00020019. MaximumAllowed is dropped with no replacement.
  uint32_t out = mask & ~(keyaccess::GenericAll | keyaccess::GenericRead | keyaccess::GenericWrite |
                          keyaccess::GenericExecute | keyaccess::MaximumAllowed);
  if (mask & keyaccess::GenericAll) out |= keyaccess::AllAccess;
  if (mask & keyaccess::GenericRead) out |= keyaccess::Read;
  if (mask & keyaccess::GenericWrite) out |= keyaccess::Write;
  if (mask & keyaccess::GenericExecute) out |= keyaccess::Read;
  return out;
}

bool RegAccessToken::holds(std::string_view sid) const {
  if (iequals(sid, userSid)) return true;
  for (const auto& g : groups)
    if (iequals(g, sid)) return true;
  return false;
}

bool keyAccessAllowed(const RegKeySecurity& sd, const RegAccessToken& token, uint32_t desired) {
  // The Wow64 bits and Synchronize are taken out of the request, so no ACE has to grant them.
  uint32_t wanted = mapGenericKeyRights(desired) & ~(keyaccess::Wow64Res | keyaccess::Synchronize);
  uint32_t granted = 0;
  // Owner rights are granted before the list is walked, so a later Deny entry cannot take
  // ReadControl or WriteDac from the owner.
  if (!sd.owner.empty() && token.holds(sd.owner))
    granted |= keyaccess::ReadControl | keyaccess::WriteDac;
  if (token.mayTakeOwnership) granted |= keyaccess::WriteOwner;
  for (const RegAce& ace : sd.dacl) {
    if ((wanted & ~granted) == 0) break;
    if (ace.flags & aceflag::InheritOnly) continue;
    if (!token.holds(ace.sid)) continue;
    uint32_t mask = mapGenericKeyRights(ace.mask);
    if (ace.type == acetype::Deny) {
      // A Deny counts only for wanted bits that nothing earlier granted, which makes list order
      // decisive. For a Read request, Deny 0x1 placed first refuses it; placed after an Allow of
      // Read it has no effect.
      if (mask & wanted & ~granted) return false;
    } else if (ace.type == acetype::Allow) {
      granted |= mask;
    }
  }
  // Every wanted bit must have been granted, so an empty list gives nothing beyond the owner and
  // take-ownership rights above.
  return (wanted & ~granted) == 0;
}

RegKeySecurity inheritSecurity(const RegKeySecurity& parent) {
  RegKeySecurity child;
  child.owner = parent.owner;
  child.group = parent.group;
  for (const RegAce& ace : parent.dacl) {
    // Keys are containers, so an entry marked only ObjectInherit does not pass down.
    if (!(ace.flags & aceflag::ContainerInherit)) continue;
    RegAce copy = ace;
    // InheritOnly is cleared so that an entry which did not apply to the parent takes effect on
    // the child: flags 0x0A become 0x12.
    copy.flags = static_cast<uint8_t>((ace.flags & ~aceflag::InheritOnly) | aceflag::Inherited);
    // The entry reaches this child but no deeper: parent flags 0x06 first become 0x16, then 0x10.
    if (ace.flags & aceflag::NoPropagateInherit)
      copy.flags =
          static_cast<uint8_t>(copy.flags & ~(aceflag::ContainerInherit | aceflag::ObjectInherit |
                                              aceflag::NoPropagateInherit));
    child.dacl.push_back(copy);
  }
  return child;
}

void to_json(nlohmann::json& j, const RegKeySecurity& s) {
  nlohmann::json aces = nlohmann::json::array();
  for (const RegAce& a : s.dacl)
    aces.push_back({{"type", a.type == acetype::Deny ? "deny" : "allow"},
                    {"flags", a.flags},
                    {"mask", a.mask},
                    {"sid", a.sid}});
  j = {{"owner", s.owner}, {"group", s.group}, {"dacl", aces}};
}

void from_json(const nlohmann::json& j, RegKeySecurity& s) {
  // Clears whatever the caller's object held, since entries are appended below. A missing field
  // takes its default, but one of the wrong JSON type throws.
  s = {};
  s.owner = j.value("owner", std::string());
  s.group = j.value("group", std::string());
  if (auto it = j.find("dacl"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      RegAce ace;
      ace.type = a.value("type", std::string("allow")) == "deny" ? acetype::Deny : acetype::Allow;
      ace.flags = a.value("flags", uint8_t{0});
      ace.mask = a.value("mask", uint32_t{0});
      ace.sid = a.value("sid", std::string());
      s.dacl.push_back(std::move(ace));
    }
  }
}

std::optional<RegKeySecurity> KeyMetadata::security(std::string_view path) const {
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(toUpper(path));
  if (it == entries_.end()) return std::nullopt;
  // Still empty when the entry exists only because the key was marked volatile.
  return it->second.security;
}

void KeyMetadata::setSecurity(std::string_view path, const RegKeySecurity& security) {
  Entry& e = entries_[toUpper(path)];
  if (e.path.empty()) e.path = std::string(path);
  e.security = security;
}

bool KeyMetadata::isVolatile(std::string_view path) const {
  if (entries_.empty()) return false;
  auto it = entries_.find(toUpper(path));
  return it != entries_.end() && it->second.isVolatile;
}

void KeyMetadata::setVolatile(std::string_view path) {
  Entry& e = entries_[toUpper(path)];
  if (e.path.empty()) e.path = std::string(path);
  e.isVolatile = true;
}

void KeyMetadata::keyDeleted(std::string_view path) {
  std::string upper = toUpper(path);
  // The trailing backslash limits the prefix match to real descendants: deleting A\B also drops
  // A\B\C but keeps A\BC.
  std::string below = upper + "\\";
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == upper || it->first.compare(0, below.size(), below) == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
}

nlohmann::json KeyMetadata::toJson() const {
  nlohmann::json keys = nlohmann::json::object();
  for (const auto& [upper, e] : entries_) {
    nlohmann::json entry = nlohmann::json::object();
    if (e.security) entry["security"] = *e.security;
    if (e.isVolatile) entry["volatile"] = true;
    keys[e.path] = entry;
  }
  return {{"keys", keys}};
}

KeyMetadata KeyMetadata::fromJson(const nlohmann::json& j) {
  KeyMetadata m;
  if (!j.is_object()) return m;
  auto keys = j.find("keys");
  if (keys == j.end() || !keys->is_object()) return m;
  for (const auto& [path, entry] : keys->items()) {
    if (!entry.is_object()) continue;
    // Caught per entry, so a field of the wrong type in one key does not stop the others from
    // loading.
    try {
      if (auto s = entry.find("security"); s != entry.end() && s->is_object())
        m.setSecurity(path, s->get<RegKeySecurity>());
      if (entry.value("volatile", false)) m.setVolatile(path);
    } catch (const nlohmann::json::exception&) {
      // a malformed entry is left out
    }
  }
  return m;
}

}  // namespace nimbrel::platform
