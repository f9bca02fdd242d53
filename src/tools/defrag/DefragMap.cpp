/*
 * Paints single cells of a platter picture, using a second, hidden picture as a stencil. The
 * constructor draws the stencil and copies the seed table; SetImage then draws the platter into
 * the caller's picture, and until it has been given one MarkCluster does nothing. MarkCluster
 * fills a cell on the stencil, copies the filled pixels in the colour of the kind and clears the
 * stencil again, so that each call starts from plain black and white. Seeds, outlines and the scan
 * window depend on one another, so a change to the ring or border geometry needs matching seeds.
 */
#include "tools/defrag/DefragMap.h"

#include <stdexcept>

#include "platform/resources.h"
#include "resources/tools_defrag.h"

namespace nimbrel {

// Case matters: 'D' is fragmented but 'd' is contiguous, while H, M and P are system in both
// cases. A character not listed counts as free, and ctRead, ctWrite and ctFail are never returned,
// so a caller has to choose those itself.
TClusterType ClusterTypeOfMapChar(char16_t c) {
  switch (c) {
    case u'D':
    case u'F':
      return TClusterType::ctFragmented;
    case u'H':
    case u'M':
    case u'P':
    case u'h':
    case u'm':
    case u'p':
    case u'x':
      return TClusterType::ctSystem;
    case u'd':
    case u'f':
      return TClusterType::ctContiguous;
    default:
      return TClusterType::ctFree;
  }
}

namespace {

// One pixel of the top row of each cell of the drawing below, cell = ring x 28 + sector, the
// sectors counted clockwise from the one just above the left half of the horizontal diameter.
constexpr TACluster kSeeds = {{
    {44, 91},   {55, 73},   {72, 57},   {98, 43},   {128, 32},  {163, 25},  {191, 23},  {208, 23},
    {236, 25},  {271, 32},  {303, 44},  {327, 57},  {343, 74},  {353, 92},  {354, 110}, {349, 127},
    {337, 144}, {319, 159}, {296, 172}, {264, 183}, {230, 189}, {169, 189}, {135, 183}, {104, 173},
    {80, 159},  {62, 144},  {50, 127},  {41, 110},  {55, 93},   {63, 76},   {79, 61},   {104, 46},
    {133, 36},  {165, 30},  {191, 28},  {208, 28},  {234, 30},  {268, 37},  {297, 48},  {320, 61},
    {336, 76},  {344, 93},  {345, 110}, {340, 126}, {329, 142}, {312, 156}, {290, 168}, {261, 178},
    {228, 184}, {171, 184}, {140, 179}, {110, 169}, {87, 156},  {70, 142},  {59, 126},  {53, 110},
    {63, 94},   {72, 78},   {86, 64},   {110, 50},  {136, 41},  {166, 35},  {191, 33},  {208, 33},
    {233, 35},  {263, 41},  {291, 52},  {313, 64},  {327, 78},  {336, 94},  {336, 110}, {331, 125},
    {321, 140}, {305, 153}, {283, 165}, {256, 174}, {227, 179}, {177, 180}, {143, 174}, {116, 165},
    {94, 153},  {78, 140},  {68, 125},  {62, 110},  {72, 95},   {80, 80},   {94, 67},   {115, 54},
    {141, 45},  {168, 40},  {191, 38},  {208, 38},  {231, 40},  {260, 46},  {286, 55},  {305, 67},
    {319, 80},  {327, 95},  {327, 110}, {323, 124}, {312, 138}, {297, 150}, {278, 161}, {253, 169},
    {220, 175}, {179, 175}, {148, 170}, {121, 161}, {102, 150}, {87, 138},  {76, 124},  {71, 110},
    {81, 96},   {88, 82},   {101, 69},  {121, 58},  {144, 50},  {169, 45},  {192, 43},  {207, 43},
    {230, 45},  {255, 50},  {279, 59},  {298, 70},  {311, 82},  {318, 96},  {318, 110}, {314, 123},
    {304, 136}, {290, 147}, {272, 157}, {248, 165}, {219, 170}, {180, 170}, {151, 165}, {127, 157},
    {109, 147}, {95, 136},  {85, 123},  {80, 110},  {89, 97},   {96, 84},   {108, 72},  {127, 62},
    {149, 54},  {175, 49},  {192, 48},  {207, 48},  {228, 50},  {250, 54},  {274, 63},  {291, 73},
    {303, 84},  {310, 97},  {309, 110}, {305, 122}, {296, 134}, {283, 144}, {266, 153}, {245, 160},
    {218, 165}, {181, 165}, {156, 161}, {133, 153}, {116, 144}, {103, 134}, {94, 122},  {89, 110},
    {98, 98},   {104, 86},  {116, 76},  {133, 66},  {152, 59},  {176, 54},  {192, 53},  {207, 53},
    {223, 54},  {247, 59},  {268, 67},  {283, 76},  {295, 86},  {301, 98},  {300, 110}, {296, 121},
    {288, 132}, {276, 141}, {261, 149}, {240, 156}, {216, 160}, {183, 160}, {159, 156}, {139, 150},
    {123, 142}, {111, 132}, {103, 121}, {98, 110},  {107, 99},  {112, 88},  {123, 78},  {139, 69},
    {157, 63},  {178, 59},  {193, 58},  {206, 58},  {221, 59},  {242, 63},  {262, 70},  {276, 79},
    {287, 88},  {292, 99},  {291, 110}, {287, 120}, {280, 130}, {269, 138}, {254, 146}, {235, 152},
    {215, 155}, {184, 155}, {164, 152}, {145, 146}, {130, 139}, {119, 130}, {112, 120}, {107, 110},
    {115, 100}, {120, 90},  {130, 81},  {145, 73},  {160, 68},  {179, 64},  {193, 63},  {206, 63},
    {220, 64},  {239, 68},  {256, 74},  {269, 82},  {279, 90},  {284, 100}, {282, 110}, {279, 119},
    {272, 128}, {261, 135}, {249, 142}, {232, 147}, {214, 150}, {185, 150}, {167, 147}, {150, 142},
    {138, 135}, {127, 128}, {120, 119}, {116, 110}, {124, 101}, {128, 92},  {137, 84},  {150, 77},
    {165, 72},  {181, 69},  {193, 68},  {206, 68},  {218, 69},  {234, 72},  {250, 78},  {261, 85},
    {271, 92},  {275, 101}, {273, 110}, {270, 118}, {264, 126}, {254, 132}, {243, 138}, {227, 143},
    {212, 145}, {187, 145}, {172, 143}, {156, 138}, {145, 133}, {135, 126}, {129, 118}, {125, 110},
    {133, 102}, {137, 94},  {144, 87},  {156, 81},  {168, 77},  {182, 74},  {194, 73},  {205, 73},
    {217, 74},  {231, 77},  {244, 82},  {255, 87},  {261, 95},  {266, 102}, {264, 110}, {261, 117},
    {254, 123}, {247, 129}, {237, 134}, {224, 138}, {211, 140}, {188, 140}, {175, 138}, {163, 135},
    {152, 130}, {144, 124}, {138, 117}, {134, 110}, {142, 103}, {145, 96},  {152, 90},  {162, 85},
    {173, 81},  {184, 79},  {194, 78},  {205, 78},  {215, 79},  {226, 81},  {238, 86},  {247, 91},
    {253, 97},  {257, 103}, {255, 110}, {253, 116}, {246, 121}, {240, 126}, {231, 130}, {219, 134},
    {210, 135}, {194, 136}, {180, 134}, {168, 131}, {159, 127}, {152, 122}, {146, 116}, {143, 110},
    {151, 104}, {153, 98},  {159, 93},  {167, 89},  {176, 86},  {186, 84},  {195, 83},  {205, 83},
    {213, 84},  {223, 86},  {232, 89},  {240, 94},  {245, 99},  {248, 104}, {246, 110}, {244, 115},
    {238, 119}, {232, 123}, {225, 127}, {216, 129}, {204, 131}, {195, 131}, {183, 129}, {174, 127},
    {166, 124}, {160, 120}, {155, 115}, {152, 110}, {159, 105}, {161, 100}, {166, 96},  {173, 93},
    {181, 90},  {191, 88},  {196, 88},  {204, 88},  {212, 89},  {218, 90},  {226, 93},  {233, 96},
    {236, 101}, {239, 105}, {237, 110}, {235, 114}, {229, 117}, {225, 120}, {219, 123}, {210, 125},
    {203, 126}, {196, 126}, {189, 125}, {180, 123}, {174, 121}, {170, 117}, {164, 114}, {159, 110},
}};

// The middle of the outer box: (40 + 360) / 2 = 200 and (22 + 196) / 2 = 109.
constexpr int32_t kCentreX = 200, kCentreY = 109;

// The ends of the 28 sector borders on the outer ellipse, drawn from the centre.
constexpr int32_t kBorderEnds[kDefragMapSectors][2] = {
    {40, 109},  {360, 109}, {200, 22},  {200, 196}, {44, 127},  {55, 145},  {73, 161},
    {98, 175},  {130, 187}, {166, 193}, {356, 127}, {345, 145}, {327, 161}, {302, 175},
    {270, 187}, {234, 193}, {356, 91},  {345, 73},  {327, 57},  {303, 43},  {271, 30},
    {234, 24},  {44, 91},   {55, 73},   {73, 57},   {98, 41},   {129, 30},  {166, 24}};

constexpr int32_t kOutlineTouchUps[][2] = {{131, 31}, {132, 31}, {132, 32}, {233, 189}};

// Ellipse k: the outer box (x 40 .. 360, y 22 .. 196) shrunk by 9k pixels left and right and
// 5k pixels at the top and bottom.
void RingEllipse(TDefragPicture& p, int32_t k, TDefragColor pen, TDefragColor brush) {
  // k = 1 gives the box x 49 .. 351, y 27 .. 191, and k = 15 gives x 175 .. 225, y 97 .. 121. From
  // k = 18 on the box is inverted (202 .. 198) and Ellipse draws nothing.
  p.Ellipse(40 + 9 * k, 22 + 5 * k, 360 - 9 * k, 196 - 5 * k, pen, brush);
}

}  // namespace

const TACluster& DefragMapSeeds() { return kSeeds; }

TDefragPicture DrawDefragMapOutlines() {
  using namespace defragcolor;
  TDefragPicture p = MakeDefragPicture(kDefragMapWidth, kDefragMapHeight, White);
  // Runs from the outside in: each ellipse fills its inside white, so a larger one drawn later
  // would wipe out the smaller ones. The sector borders come after them for the same reason.
  for (int32_t k = 0; k <= 15; ++k) RingEllipse(p, k, Black, White);
  for (const auto& end : kBorderEnds) p.Line(kCentreX, kCentreY, end[0], end[1], Black);
  RingEllipse(p, 15, White, White);  // the hub, without borders
  // Touch-ups: the far corners of two cells of the outer ring reach one or two pixels beyond
  // the window MarkCluster scans from their seeds; they become border.
  for (const auto& px : kOutlineTouchUps) p.SetPixel(px[0], px[1], Black);
  return p;
}

// The owner is only tested, not stored. FBitmap is a plain background here; the platter appears in
// it when SetImage is called with a picture.
TDefragMap::TDefragMap(const void* owner) {
  if (owner == nullptr) throw std::invalid_argument("Invalid owner");
  FBitmap.SetSize(kDefragMapWidth, kDefragMapHeight, BackgroundColor);
  DrawWorkingPicture();
  FClusterMap = kSeeds;
}

void TDefragMap::DrawWorkingPicture() { FMap = DrawDefragMapOutlines(); }

// The map keeps the bare pointer, so the picture must outlive its use here or be detached with
// nullptr. Setting a picture, even the same one again, overwrites its size and pixels and so loses
// the cells marked before. OnRefresh is not called.
void TDefragMap::SetImage(TDefragPicture* image) {
  FImage = image;
  if (FImage == nullptr) return;
  DrawPlatter();
  *FImage = FBitmap;
}

void TDefragMap::DrawPlatter() {
  using namespace defragcolor;
  // Starts from an empty picture in the present BackgroundColor, so a changed colour takes effect
  // with the next SetImage.
  FBitmap.SetSize(kDefragMapWidth, kDefragMapHeight, BackgroundColor);
  for (int32_t k = 0; k <= 15; ++k) RingEllipse(FBitmap, k, Black, White);
  // Drawing ellipse 14 again covers ellipse 15, which lies wholly inside it, and leaves a blank
  // hub within the 14 rings. Unlike the stencil, the platter gets no sector borders.
  RingEllipse(FBitmap, 14, Black, White);
  TDefragPicture shadow;
  if (const auto bytes = resources::tools_defrag().find("BITMAP", "CYLINDERSHADOW"))
    shadow.LoadFromBmp(*bytes);
  // Fuchsia pixels of the shadow picture are skipped, so the platter shows through there. If its
  // bytes can't be loaded, the picture has size 0 x 0 and nothing is drawn.
  FBitmap.Draw(30, 1, shadow, Fuchsia);
}

TDefragColor TDefragMap::ColorOf(TClusterType clusterType) const {
  switch (clusterType) {
    case TClusterType::ctSystem:
      return SysColor;
    case TClusterType::ctFragmented:
      return FragColor;
    case TClusterType::ctContiguous:
      return ContColor;
    case TClusterType::ctRead:
      return ReadColor;
    case TClusterType::ctWrite:
      return WriteColor;
    // ctFail has no colour of its own and is painted like a free cell.
    case TClusterType::ctFree:
    case TClusterType::ctFail:
      break;
  }
  return FreeColor;
}

// Without an image, or with a cell number out of range, the call returns before the refresh too,
// even when doRefresh is true.
void TDefragMap::MarkCluster(int32_t cluster, TClusterType clusterType, bool doRefresh) {
  if (cluster < 0 || cluster >= kDefragMapCells || FImage == nullptr) return;
  using namespace defragcolor;
  const TDefragColor color = ColorOf(clusterType);
  const TClusterRec seed = FClusterMap[static_cast<size_t>(cluster)];
  // Purple marks the cell's pixels for the scan below, and the black outlines stop the fill. Cell
  // 30, for example, is ring 1, sector 2, and is filled from (79, 61).
  FMap.FloodFill(seed.x, seed.y, Black, Purple);
  // The scan goes only downwards, so the seed must lie in the cell's topmost row; rows above it
  // would keep their old colour.
  for (int32_t y = seed.y; y < FMap.Height; ++y) {
    bool any = false;
    // The window of 66 columns may reach into neighbouring cells, which does no harm because they
    // are white on the stencil. Pixels of the cell outside the window would stay unpainted.
    for (int32_t x = seed.x - 30; x <= seed.x + 35; ++x) {
      if (FMap.Pixel(x, y) != Purple || !FMap.Contains(x, y)) continue;
      any = true;
      FImage->SetPixel(x, y, color);
    }
    // The filled pixels are connected, so the first row without any lies below the cell.
    if (!any) break;
  }
  // Turns the purple back to white. If it stayed, a later call for a neighbouring cell could find
  // these pixels in its window and paint them in the wrong colour.
  FMap.FloodFill(seed.x, seed.y, Black, White);
  if (doRefresh) Refresh();
}

// The marks are already in the picture by now; this only announces them, so a group of cells can
// be marked with doRefresh false and shown by one call. Without a callback nothing happens.
void TDefragMap::Refresh() {
  if (OnRefresh) OnRefresh();
}

}  // namespace nimbrel
