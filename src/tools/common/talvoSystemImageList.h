// The shell's system image list of small or of large icons as the image list a collection hands
// its grid (Images, StateImages). It only shares the shell's images: freeing it leaves the
// system's list as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "helpers/talvoSystemTools.h"
#include "tools/common/talvoBaseCollections.h"

namespace nimbrel {

class TtalvoSystemImageList final : public IItemImageList {
 public:
  //! Attaches the list of large icons (32 pixels) or of small ones (16).
  explicit TtalvoSystemImageList(bool large);

  int32_t Width() const override { return ref_.large ? 32 : 16; }
  int32_t Height() const override { return Width(); }
  bool GetImage(int32_t index, std::vector<uint32_t>& pixels) const override;
  //! The list attached.
  const TSystemImageListRef& Ref() const { return ref_; }

 private:
  TSystemImageListRef ref_;
};

}  // namespace nimbrel
