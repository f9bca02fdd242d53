// The cluster map: a drive drawn as a stylised platter, an ellipse cut into 14 rings and 28
// sectors, 392 cells in all. The engine describes the volume in exactly 392 map chunks, so one
// chunk is one cell; the tool turns each chunk character into a cell kind and has the map paint
// that cell (MarkCluster) without repainting the picture, then refreshes it after a group.
//
// The map keeps a working picture of the cell outlines (black on white, never shown) and paints
// the cells of its image by flood-filling a cell from its seed on the working picture and copying
// the filled pixels, row by row downwards from the seed, into the image. Headless: the image is
// a TDefragPicture; a window shows it through OnRefresh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "tools/defrag/DefragPicture.h"

namespace nimbrel {

enum class TClusterType : uint8_t {
  ctFree,
  ctSystem,
  ctFragmented,
  ctContiguous,
  ctRead,
  ctWrite,
  ctFail
};

//! The cell kind of a character of the engine's map texts (D F fragmented; H M P h m p x
//! system; d f contiguous; else free).
TClusterType ClusterTypeOfMapChar(char16_t c);

struct TClusterRec {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const TClusterRec&) const = default;
};

constexpr int32_t kDefragMapCells = 392;
constexpr int32_t kDefragMapRings = 14;
constexpr int32_t kDefragMapSectors = 28;
constexpr int32_t kDefragMapWidth = 400;
constexpr int32_t kDefragMapHeight = 218;

using TACluster = std::array<TClusterRec, kDefragMapCells>;

//! The seed of each cell (cell = ring x 28 + sector): a pixel of the cell's topmost row on the
//! working picture.
const TACluster& DefragMapSeeds();

//! The colours of the platter (0x00BBGGRR).
namespace defragcolor {
constexpr TDefragColor BtnFace = DefragRGB(0xF0, 0xF0, 0xF0);
constexpr TDefragColor Gray = DefragRGB(128, 128, 128);
constexpr TDefragColor Lime = DefragRGB(0, 255, 0);
constexpr TDefragColor Red = DefragRGB(255, 0, 0);
constexpr TDefragColor Blue = DefragRGB(0, 0, 255);
constexpr TDefragColor Yellow = DefragRGB(255, 255, 0);
constexpr TDefragColor Black = DefragRGB(0, 0, 0);
constexpr TDefragColor White = DefragRGB(255, 255, 255);
constexpr TDefragColor Purple = DefragRGB(128, 0, 128);
constexpr TDefragColor Fuchsia = DefragRGB(255, 0, 255);
}  // namespace defragcolor

class TDefragMap {
 public:
  //! An owner is required: without one (nullptr) Create raises std::invalid_argument with
  //! "Invalid owner".
  explicit TDefragMap(const void* owner);
  TDefragMap(const TDefragMap&) = delete;
  TDefragMap& operator=(const TDefragMap&) = delete;

  //! The picture shown; nullptr until one is set.
  TDefragPicture* Image() const { return FImage; }
  //! Keeps the picture, sizes it to 400 x 218 and draws the platter into it.
  void SetImage(TDefragPicture* image);
  int32_t BitsPerPixel() const { return FBPP; }

  //! Paints one cell (0 .. 391; other numbers are ignored) in the colour of its kind; with
  //! doRefresh the image is refreshed too.
  void MarkCluster(int32_t cluster, TClusterType clusterType, bool doRefresh);
  //! Refreshes the image (calls OnRefresh).
  void Refresh();
  //! The colour MarkCluster paints a kind in.
  TDefragColor ColorOf(TClusterType clusterType) const;

  //! The working picture of the cell outlines and the platter as first drawn.
  const TDefragPicture& WorkingPicture() const { return FMap; }
  const TDefragPicture& Platter() const { return FBitmap; }
  const TACluster& ClusterMap() const { return FClusterMap; }

  // The colour properties only store their value (a change does not repaint).
  TDefragColor BackgroundColor = defragcolor::BtnFace;
  TDefragColor ShadowColor = defragcolor::Gray;
  TDefragColor FreeColor = defragcolor::Lime;
  TDefragColor FragColor = defragcolor::Red;
  TDefragColor ContColor = defragcolor::Blue;
  TDefragColor SysColor = defragcolor::Yellow;
  TDefragColor ReadColor = defragcolor::Black;
  TDefragColor WriteColor = defragcolor::Black;

  //! Called by Refresh: a window repaints the image from here.
  std::function<void()> OnRefresh;

 private:
  void DrawWorkingPicture();
  void DrawPlatter();

  TDefragPicture FMap;
  TDefragPicture FBitmap;
  TDefragPicture* FImage = nullptr;
  int32_t FBPP = 24;
  TACluster FClusterMap{};
};

//! The outline of the platter's working picture: every pixel black (cell borders) or white.
//! Used by the map and by the tests that check the seed table against the drawing.
TDefragPicture DrawDefragMapOutlines();

}  // namespace nimbrel
