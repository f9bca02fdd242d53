/*
 * Answers what rights the current user has and supplies the program's file icons. InitSystemTools,
 * called from InitSystemInfo, caches the system-account answer once the version is known. For
 * icons, a path becomes an index through its attributes and extension, SystemImageListIcon paints
 * the picture for that index, and IconFileBytes turns a picture into the bytes of an .ico file.
 * The index is the link between choosing and painting, so both sides must keep the same numbering.
 */
#include "helpers/talvoSystemTools.h"

#include <atomic>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {
std::atomic<bool> gRunningAsSystemAccount{false};
}  // namespace

bool RunningAsSystemAccount() { return gRunningAsSystemAccount.load(); }

void InitSystemTools() { gRunningAsSystemAccount = IsSystemAccount(); }

bool HasAdminRights() {
  // The Windows 9x family has no administrator accounts, so everyone passes. osUnknown sorts below
  // osWinNT351 as well, so InitSystemInfo has to run before IsUserAdmin is consulted.
  if (GetOSVersion() < TOSVersion::osWinNT351) return true;
  return IsUserAdmin();
}

bool IsUserAdmin() {
  // A machine that cannot be read counts as not an administrator.
  try {
    return platform::Machine::current()->state().isAdmin;
  } catch (const std::exception&) {
    return false;
  }
}

bool IsSystemAccount() {
  const platform::MachineState state = platform::Machine::current()->state();
  if (IsVistaOrLater()) return state.runningAsSystem;
  // The well-known SIDs of Local System and Local Service.
  return platform::iequals(state.userSid, "S-1-5-18") ||
         platform::iequals(state.userSid, "S-1-5-19");
}

bool MakeNullDaclSecurityAttributes(TSecurityAttributes& attributes,
                                    TSecurityDescriptor& descriptor) {
  descriptor = TSecurityDescriptor{true, true, true};
  attributes.nLength = 12;
  // Points at the caller's descriptor, which must therefore outlive attributes.
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = true;
  return true;
}

void AssignSystemImageList(TSystemImageListRef& list, bool large) {
  Assert(list.shareImages, "Assertion failure");
  list.handle = large ? kLargeSystemImageList : kSmallSystemImageList;
  list.large = large;
  if (list.handle == 0) throw EInvalidSysImageListHandle();
}

int GetFileIconIndexByAttributes(std::string_view path, uint32_t attributes) {
  if ((attributes & platform::fileattr::Directory) != 0) return kIconFolder;
  const std::string name = platform::winFileName(path);
  const size_t dot = name.rfind('.');
  // A name without a dot, or with nothing after the last one, counts as a plain document.
  if (dot == std::string::npos || dot + 1 == name.size()) return kIconDocument;
  const std::string ext = platform::toUpper(name.substr(dot));
  if (ext == ".EXE" || ext == ".COM") return kIconProgram;
  // FNV-1a of the upper-cased extension: the same index for the same type in every run.
  uint32_t hash = 2166136261u;
  for (char c : ext) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  // Gives 5 to 4100, the range SystemImageListIcon colours by type. Different extensions can share
  // an index.
  return 5 + static_cast<int>(hash % 4096u);
}

// A path that does not exist is treated as an ordinary file here, while GetFileSysIconIndex gives
// -1 for it.
int GetFileIconIndex(std::string_view path) {
  const uint32_t attributes =
      platform::directoryExists(path) ? platform::fileattr::Directory : platform::fileattr::Normal;
  return GetFileIconIndexByAttributes(path, attributes);
}

int GetFileSysIconIndex(std::string_view path) {
  if (platform::directoryExists(path)) {
    return GetFileIconIndexByAttributes(path, platform::fileattr::Directory);
  }
  if (!platform::fileExists(path)) return -1;
  return GetFileIconIndexByAttributes(path, platform::fileattr::Normal);
}

// ---- The stand-in list's pictures -------------------------------------------------------------

namespace {

// Draws on a 16 x 16 grid, each unit scale x scale pixels.
class IconPainter {
 public:
  explicit IconPainter(int32_t size)
      : icon_{size,
              std::vector<uint32_t>(static_cast<size_t>(size) * static_cast<size_t>(size), 0u)} {}
  //! Fills the units [x0, x1) x [y0, y1).
  void fill(int x0, int y0, int x1, int y1, uint32_t color) {
    // A 32-pixel icon has a scale of 2. Nothing is clipped, so units must stay within 0 to 16.
    const int scale = icon_.size / 16;
    for (int y = y0 * scale; y < y1 * scale; ++y) {
      for (int x = x0 * scale; x < x1 * scale; ++x) {
        icon_.pixels[static_cast<size_t>(y) * static_cast<size_t>(icon_.size) +
                     static_cast<size_t>(x)] = color;
      }
    }
  }
  //! A filled rectangle with a one-unit border.
  void box(int x0, int y0, int x1, int y1, uint32_t border, uint32_t inside) {
    fill(x0, y0, x1, y1, border);
    fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, inside);
  }
  // Moves the pixels out, so nothing may be drawn afterwards.
  TIconImage take() { return std::move(icon_); }

 private:
  TIconImage icon_;
};

constexpr uint32_t kGrey = 0xFF7F7F7F;
constexpr uint32_t kLightGrey = 0xFFD4D4D4;
constexpr uint32_t kWhite = 0xFFFFFFFF;

// An extension's colour: the hue follows the icon's index, so one type keeps one colour.
uint32_t TypeColour(int index) {
  // 47 shares no factor with 360, so 360 indices in a row get 360 different hues. Index 5 gives
  // hue 235, sector 3 and rise 233, thus (0, 22, 255), darkened to (0, 15, 178).
  const int hue = (index * 47) % 360;
  const int sector = hue / 60;
  const int rise = (hue % 60) * 255 / 60;
  int r = 0, g = 0, b = 0;
  switch (sector) {
    case 0:
      r = 255, g = rise;
      break;
    case 1:
      r = 255 - rise, g = 255;
      break;
    case 2:
      g = 255, b = rise;
      break;
    case 3:
      g = 255 - rise, b = 255;
      break;
    case 4:
      r = rise, b = 255;
      break;
    default:
      r = 255, b = 255 - rise;
      break;
  }
  // Darkened to 70 %, so that white text lines stay visible on it.
  return 0xFF000000u | static_cast<uint32_t>(r * 7 / 10) << 16 |
         static_cast<uint32_t>(g * 7 / 10) << 8 | static_cast<uint32_t>(b * 7 / 10);
}

void Page(IconPainter& p) {
  p.box(3, 1, 13, 15, kGrey, kWhite);
  p.fill(10, 1, 13, 4, kLightGrey);  // the folded corner
  // Sets the corner unit back to transparent, so it has to follow the box.
  p.fill(12, 1, 13, 2, 0);
  for (int y = 5; y <= 11; y += 2) p.fill(5, y, 11, y + 1, kLightGrey);
}

}  // namespace

std::optional<TIconImage> SystemImageListIcon(uintptr_t list, int index) {
  if ((list != kSmallSystemImageList && list != kLargeSystemImageList) || index < 0 ||
      index >= kSystemImageListCount) {
    return std::nullopt;
  }
  IconPainter p(list == kLargeSystemImageList ? 32 : 16);
  if (index == kIconFolder) {
    p.fill(1, 3, 7, 5, 0xFFB8860B);  // the tab
    p.box(1, 4, 15, 14, 0xFFB8860B, 0xFFF2C94C);
  } else if (index == kIconProgram) {
    p.box(1, 2, 15, 14, 0xFF1F3F7F, kWhite);
    p.fill(2, 3, 14, 5, 0xFF2B5FB3);  // the title bar
    p.fill(3, 7, 8, 12, kLightGrey);
  } else {
    Page(p);
    // Other indices below 5 stay a bare page. The mask drops each channel's top bit for the
    // border: every hue has a channel at 178, which becomes 50, so the border is always darker
    // than the inside.
    if (index >= 5)
      p.box(4, 9, 12, 13, 0xFF000000u | (TypeColour(index) & 0x7F7F7F), TypeColour(index));
  }
  return p.take();
}

std::string IconFileBytes(const TIconImage& icon) {
  std::string out;
  auto u8 = [&out](uint32_t v) { out.push_back(static_cast<char>(v & 0xFF)); };
  auto u16 = [&u8](uint32_t v) { u8(v), u8(v >> 8); };
  auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const auto size = static_cast<uint32_t>(icon.size);
  // One bit per pixel, padded to 4 bytes: widths of 16 and 32 both need 4, and 48 needs 8.
  const uint32_t maskRow = ((size + 31) / 32) * 4;
  const uint32_t imageBytes = 40 + size * size * 4 + maskRow * size;
  // ICONDIR and its one ICONDIRENTRY; a size of 256 is written as 0.
  u16(0), u16(1), u16(1);
  u8(size >= 256 ? 0 : size), u8(size >= 256 ? 0 : size), u8(0), u8(0);
  u16(1), u16(32), u32(imageBytes), u32(6 + 16);
  // BITMAPINFOHEADER: twice the height (the colour rows, then the mask's).
  u32(40), u32(size), u32(size * 2), u16(1), u16(32), u32(0), u32(size * size * 4 + maskRow * size);
  u32(0), u32(0), u32(0), u32(0);
  for (uint32_t row = size; row-- > 0;) {  // bottom-up, BGRA
    // u32 writes the low byte first, so a 0xAARRGGBB pixel comes out as blue, green, red, alpha.
    for (uint32_t x = 0; x < size; ++x) u32(icon.pixels[row * size + x]);
  }
  // The mask must still be written, because imageBytes has counted it.
  out.append(static_cast<size_t>(maskRow) * size, '\0');  // the alpha channel says it all
  return out;
}

std::string GetWindowsDrive() {
  const std::string windows = GetWindowsFolder();
  // Expects a folder that starts with a drive letter and colon: C:\Windows gives C:\.
  return windows.substr(0, 2) + "\\";
}

}  // namespace nimbrel
