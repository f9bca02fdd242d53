// The toaster's height rule and its place in the work area's corner (kept apart from the window's
// unit, which sees the controls' own rectangle type).
#include <algorithm>

#include "helpers/talvoWindowTools.h"
#include "products/nimbrel/view/talvoNBLToasterForm.h"

namespace nimbrel {

int ToasterPanelHeight(int contentHeight, int screenHeight) {
  const int maxHeight = screenHeight / 3;
  return std::max(0, std::min(maxHeight, contentHeight));
}

QRect ToasterBounds(int clientWidth, int panelHeight) {
  TFormBounds bounds;
  bounds.width = clientWidth;
  bounds.height = kToasterTopHeight + panelHeight + kToasterBottomHeight;
  PositionToasterWindow(bounds, kToasterMargin, kToasterMargin);
  return QRect(bounds.left, bounds.top, bounds.width, bounds.height);
}

}  // namespace nimbrel
