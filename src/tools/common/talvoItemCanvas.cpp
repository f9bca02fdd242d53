/*
 * Brings bitmap bytes, with or without a file header, into the form of a whole BMP file and reads
 * the picture's size from it. The output is assigned only after the last check, so a failed call
 * leaves the caller's bitmap as it was.
 */
#include "tools/common/talvoItemCanvas.h"

#include <cstring>

namespace nimbrel {

namespace {

// Copies because the offset may be unaligned. It checks no bounds, so callers must first make sure
// that four bytes are there.
uint32_t u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

int32_t i32(std::string_view b, size_t at) { return static_cast<int32_t>(u32(b, at)); }

// Appends the low byte first, as BMP headers require: 54 becomes 36 00 00 00 in hexadecimal.
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

bool ItemBitmapFromBytes(std::string_view bytes, TItemBitmap& bitmap) {
  constexpr size_t kFileHeader = 14;
  std::string file;
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    file.assign(bytes);
  } else {
    // A resource's DIB: its info header, the colour table, the pixels. The pixels begin after
    // the header and the palette, which the file header's offset names.
    if (bytes.size() < 40) return false;
    const uint32_t headerSize = u32(bytes, 0);
    if (headerSize < 12 || headerSize > bytes.size()) return false;
    uint32_t colours = 0;
    if (headerSize >= 40) {
      const uint32_t bitCount = static_cast<uint16_t>(u32(bytes, 14) & 0xFFFF);
      colours = u32(bytes, 32);
      // A count of 0 at 8 bits or fewer means a full palette: 4 bits give 16 colours.
      if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
      if (u32(bytes, 16) == 3 && headerSize == 40) colours += 3;  // BI_BITFIELDS masks
    }
    if (colours > 256 + 3) return false;
    // A 40-byte header with 16 colours gives 14 + 40 + 64 = 118. The 64-bit sum cannot wrap.
    const uint64_t offset = kFileHeader + uint64_t{headerSize} + 4ull * colours;
    if (offset > kFileHeader + bytes.size()) return false;
    file = "BM";
    put32(file, static_cast<uint32_t>(kFileHeader + bytes.size()));
    put32(file, 0);
    put32(file, static_cast<uint32_t>(offset));
    file.append(bytes);
  }
  // Holds for both kinds of input and covers the header reads below, which end at byte 26 at the
  // latest.
  if (file.size() < kFileHeader + 12) return false;
  const uint32_t headerSize = u32(file, kFileHeader);
  const uint32_t pixels = u32(file, 10);
  if (headerSize < 12 || kFileHeader + uint64_t{headerSize} > file.size() || pixels > file.size()) {
    return false;
  }
  int32_t width = 0;
  int32_t height = 0;
  if (headerSize == 12) {  // BITMAPCOREHEADER
    width = static_cast<int32_t>(u32(file, kFileHeader + 4) & 0xFFFF);
    height = static_cast<int32_t>(u32(file, kFileHeader + 6) & 0xFFFF);
  } else {
    if (kFileHeader + 12 > file.size()) return false;
    width = i32(file, kFileHeader + 4);
    height = i32(file, kFileHeader + 8);
    // INT32_MIN has no positive counterpart, so it stays negative and the size check rejects it.
    if (height < 0 && height != INT32_MIN) height = -height;  // a top-down bitmap
  }
  if (width <= 0 || height <= 0) return false;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Bytes = std::move(file);
  return true;
}

}  // namespace nimbrel
