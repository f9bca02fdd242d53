/*
 * Attaches the shell's shared image list in one icon size and hands out single icons as pixels,
 * leaving the caller's buffer untouched when there is no icon.
 */
#include "tools/common/talvoSystemImageList.h"

#include <utility>

namespace nimbrel {

TtalvoSystemImageList::TtalvoSystemImageList(bool large) {
  ref_.shareImages = true;
  AssignSystemImageList(ref_, large);
}

bool TtalvoSystemImageList::GetImage(int32_t index, std::vector<uint32_t>& pixels) const {
  auto icon = SystemImageListIcon(ref_.handle, index);
  if (!icon) return false;
  pixels = std::move(icon->pixels);
  return true;
}

}  // namespace nimbrel
