// Services around registry keys for the result lists and the change-tracking facade: the display
// text of a registry location, showing a key in the registry editor, letting the current user
// change a protected key for the length of one change, and handing a key tree to the
// Administrators group.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/registry_types.h"

namespace nimbrel {

//! The root value meaning "no root" for BuildRegistryPathText.
constexpr platform::HKEY NO_ROOT_KEY = 0xFFFFFFFFu;

//! "<root name>\<key>\<value>": the root's long name (empty for a root not in the table, none
//! for NO_ROOT_KEY) and a backslash when the trimmed key is not empty; the whole trimmed; then
//! a backslash and the value (as given) when the trimmed value is not empty.
void BuildRegistryPathText(platform::HKEY root, std::string_view key, std::string_view value,
                           std::string& text);

//! Closes a running registry editor when closeRunning, stores "Computer\<keyText>" ("My
//! Computer\" before Vista) as its last key and starts it.
void OpenKeyInRegedit(std::string_view keyText, bool closeRunning);

//! Puts an allow entry for the current user with full access (inherited by subkeys and values)
//! first in the access list of the key named by a location text; true when it was written.
bool GrantRegistryKeyAccess(std::string_view keyPathText);
//! Removes the first entry of the key's access list when it belongs to the current user; true
//! when the list was written.
bool RevokeRegistryKeyAccess(std::string_view keyPathText);
//! Makes the Administrators group owner of the key and every key below it, with an allow entry
//! of full access (inherited) in each access list; true only when every key was handled.
bool RegTakeOwnership(platform::HKEY root, std::string_view keyPath);

}  // namespace nimbrel
