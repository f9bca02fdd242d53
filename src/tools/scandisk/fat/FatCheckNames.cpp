// Short names as the messages show them, their validity, and the long names that VFAT slots spell.
#include <stdexcept>

#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

namespace {

// Turns raw directory bytes into printable names and assembles long names from the slots that
// precede a short entry. LfnAddSlot takes slots in disk order, highest sequence number first, and
// LfnGet takes the short entry that ends them. Between the calls lfnSlot_ holds the state: -1 when
// nothing is collected, a positive number for the pieces still expected, 0 when the name is
// complete. Repairs are written through FsWrite at the positions kept in lfnOffsets_.
constexpr size_t kCharsPerSlot = 13;
// The 13 characters lie in three runs, broken by the attribute, reserved and checksum bytes at 11
// to 13 and by the start cluster field at 26.
constexpr int kSlotCharOffsets[kCharsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

void slotChars(const uint8_t* slot, char16_t* out) {
  for (size_t i = 0; i < kCharsPerSlot; ++i) {
    const int at = kSlotCharOffsets[i];
    // Characters are stored low byte first and may be unaligned, so they are put together byte by
    // byte.
    out[i] = static_cast<char16_t>(slot[at] | (slot[at + 1] << 8));
  }
}

std::string slotText(const uint8_t* slot) {
  char16_t chars[kCharsPerSlot];
  slotChars(slot, chars);
  return TFatCheck::ConvertUnicodeName(chars, kCharsPerSlot);
}

// Drops the padding spaces at the end but keeps inner ones. Bytes outside the printable ranges
// appear as three octal digits, so 0x85 becomes \205.
void renderPart(std::string& out, const uint8_t* bytes, size_t count) {
  size_t end = count;
  while (end > 0 && bytes[end - 1] == ' ') --end;
  for (size_t i = 0; i < end; ++i) {
    const uint8_t b = bytes[i];
    if ((b >= 32 && b <= 126) || b >= 160) {
      out += static_cast<char>(b);
    } else {
      out += FatFormat("\\{:o}{:o}{:o}", b >> 6, (b >> 3) & 7, b & 7);
    }
  }
}

}  // namespace

std::string TFatCheck::RenderShortName(const uint8_t* name) {
  std::string out;
  renderPart(out, name, 8);
  bool extension = false;
  // The dot appears when at least one extension byte is not a space.
  for (int i = 8; i < 11; ++i) extension = extension || name[i] != ' ';
  if (extension) {
    out += '.';
    renderPart(out, name + 8, 3);
  }
  return out;
}

// Stops at the first zero or after count characters. Characters outside the directly copied ranges
// become a colon and three digits that carry 4, 6 and 6 bits: U+20AC splits into 2, 2 and 44 and
// gives :22i. The result therefore stays in single bytes without losing the code.
std::string TFatCheck::ConvertUnicodeName(const char16_t* chars, size_t count) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-";
  std::string out;
  for (size_t i = 0; i < count && chars[i] != 0; ++i) {
    const char16_t c = chars[i];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
    } else {
      out += ':';
      out += kAlphabet[(c >> 12) & 0xF];
      out += kAlphabet[(c >> 6) & 0x3F];
      out += kAlphabet[c & 0x3F];
    }
  }
  return out;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. After 'A' the sum is 0x41;
// a following space gives 0x80 + 0x20 + 0x20 = 0xC0. It takes the 11 raw bytes with their padding,
// not the rendered name.
uint8_t TFatCheck::ShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

bool TFatCheck::BadName(const uint8_t* name) const {
  static constexpr std::string_view kBad = "*?<>|\\/:\"";
  int high = 0;
  for (int i = 0; i < 11; ++i) {
    const uint8_t b = name[i];
    if (b < 32 || b == 127) return true;
    if (kBad.find(static_cast<char>(b)) != std::string_view::npos) return true;
    if (b > 127) ++high;
  }
  // Base and extension are tested separately, as each is padded with spaces at its end. A
  // character after a space, as in 'AB C', makes the name bad.
  for (const auto& [from, to] : {std::pair{0, 8}, std::pair{8, 11}}) {
    bool space = false;
    for (int i = from; i < to; ++i) {
      if (name[i] == ' ') {
        space = true;
      } else if (space) {
        return true;
      }
    }
  }
  // More than 6 bytes above 127 count as bad in interactive runs, where the user can judge;
  // unattended runs accept them.
  return settings_.Interactive && high > 6;
}

void TFatCheck::LfnReset() {
  lfnSlot_ = -1;
  lfnUnicode_.clear();
  lfnOffsets_.clear();
}

// Takes a range of indexes into lfnOffsets_, with last included. The whole 32-byte slot is
// overwritten: the deleted mark, then zeros.
void TFatCheck::ClearLfnSlots(size_t first, size_t last) {
  uint8_t deleted[32] = {0xE5};
  for (size_t i = first; i <= last && i < lfnOffsets_.size(); ++i) {
    FsWrite(32, deleted, false, lfnOffsets_[i]);
  }
}

// Settles first whether the slot starts, continues or breaks a sequence, then its checksum, and
// stores its characters last. Paths that delete or ignore the slot return early; repaired slots go
// on to the common part at the end.
void TFatCheck::LfnAddSlot(const uint8_t* slot, int64_t position) {
  if (slot[11] != 0x0F) throw std::logic_error("LFNAddSlot called with non-LFN directory entry");
  // The low five bits are the piece number and 0x40 marks the first slot on disk. 0x43 starts a
  // name of three pieces.
  const int32_t number = slot[0] & 0x1F;
  const uint8_t checksum = slot[13];
  const auto startFrom = [&](int32_t sequence) {
    lfnSlot_ = sequence;
    lfnChecksum_ = checksum;
    // One extra zero ends a name that fills its last slot completely. Three pieces take 3 * 13 + 1
    // = 40 characters.
    lfnUnicode_.assign(static_cast<size_t>(sequence) * kCharsPerSlot + 1, 0);
    lfnOffsets_.clear();
  };
  const auto soFar = [&] { return ConvertUnicodeName(lfnUnicode_.data(), lfnUnicode_.size()); };
  const auto clearAll = [&] {
    if (!lfnOffsets_.empty()) ClearLfnSlots(0, lfnOffsets_.size() - 1);
    LfnReset();
  };
  bool started = (slot[0] & 0x40) != 0 && number > 0;
  if (started) {
    if (lfnSlot_ != -1) {
      FatWarning("A new long file name starts within an old one.");
      // The extra option is offered when number and checksum both fit the sequence in progress, so
      // answer 2 has a meaning only in that case.
      const bool concatenate = number == lfnSlot_ && checksum == lfnChecksum_;
      std::vector<std::string> options = {"Delete previous LFN", "Leave as is (no action)"};
      if (concatenate) {
        FatWarning(FatFormat(
            "It could be that the LFN start bit is wrong here. if '{}' seems to match '{}'.",
            slotText(slot), soFar()));
        options.emplace_back("Clear start bit and concatenate LFNs");
      }
      const int32_t answer =
          FatPrompt("A new long file name starts within an old one.", options, concatenate ? 1 : 0);
      if (answer == 0) {
        clearAll();
      } else if (answer == 2 && concatenate) {
        const uint8_t cleared = slot[0] & static_cast<uint8_t>(~0x40);
        FsWrite(1, &cleared, false, position);
      }
    }
    startFrom(number);
  } else if (lfnSlot_ <= 0 || number == 0) {
    // A fragment outside a sequence: no name is being collected, or the name is complete
    // (expecting number 0), or the slot itself claims to start one with number 0.
    const std::string text = FatFormat(
        "Long filename fragment '{}' found outside a LFN sequence. (Maybe the start bit is missing "
        "on the last fragment)",
        slotText(slot));
    FatWarning(text);
    const int32_t answer =
        FatPrompt(text, {"Delete fragment.", "Set start bit.", "Leave as is (no action)"}, 2);
    if (answer == 0) {
      uint8_t deleted[32] = {0xE5};
      FsWrite(32, deleted, false, position);
      LfnReset();
      return;
    }
    // Number 0 cannot start a sequence, so setting the start bit is refused for it.
    if (answer != 1 || number == 0) {
      LfnReset();
      return;
    }
    const uint8_t set = slot[0] | 0x40;
    FsWrite(1, &set, false, position);
    startFrom(number);
  } else if (number != lfnSlot_) {
    const std::string text = FatFormat(
        "Unexpected long filename sequence number ({} vs. expected {}).", number, lfnSlot_);
    FatWarning(text);
    const bool correct = checksum == lfnChecksum_;
    std::vector<std::string> options = {"Delete LFN.",
                                        "Leave it as it is. (and ignore LFN so far)"};
    if (correct) {
      FatWarning(FatFormat("It could be that just the number is wrong if '{}' seems to match '{}'.",
                           slotText(slot), soFar()));
      options.emplace_back("Correct sequence number");
    }
    const int32_t answer = FatPrompt(text, options, 0);
    if (answer == 0) {
      // The current slot is not in the list yet; adding it makes clearAll delete it along with the
      // earlier ones.
      lfnOffsets_.push_back(position);
      clearAll();
      return;
    }
    if (answer != 2 || !correct) {
      LfnReset();
      return;
    }
    // Keeps the upper three bits and replaces the number: 0x05 becomes 0x02 when 2 was expected.
    const uint8_t renumbered = static_cast<uint8_t>((slot[0] & 0xE0) | (lfnSlot_ & 0x1F));
    FsWrite(1, &renumbered, false, position);
  }
  // A slot that has just started a sequence supplied lfnChecksum_ itself, so this can fail only
  // for later slots.
  if (checksum != lfnChecksum_) {
    const std::string text =
        FatFormat("Checksum in long filename part wrong ({:02x} vs. expected {:02x})", checksum,
                  lfnChecksum_);
    FatWarning(text);
    const int32_t answer =
        FatPrompt(text, {"Delete LFN.", "Leave as is (no action)", "Correct checksum."}, 1);
    if (answer == 0) {
      lfnOffsets_.push_back(position);
      clearAll();
      return;
    }
    if (answer == 2) FsWrite(1, &lfnChecksum_, false, position + 13);
  }
  // The decrement comes before the copy because numbers count from 1 and the buffer from 0. Piece
  // 3 goes to character 26, and after piece 1 the state is 0, complete.
  lfnSlot_ -= 1;
  slotChars(slot, lfnUnicode_.data() + static_cast<size_t>(lfnSlot_) * kCharsPerSlot);
  lfnOffsets_.push_back(position);
  if (slot[12] != 0) {
    const std::string text =
        FatFormat("Reserved field in VFAT long filename slot is not 0 (but 0x{:02x}).", slot[12]);
    FatWarning(text);
    if (FatPrompt(text, {"Fix.", "Leave as is (no action)"}, 1) == 0) {
      const uint8_t zero = 0;
      FsWrite(1, &zero, false, position + 12);
    }
  }
  const uint16_t start = static_cast<uint16_t>(slot[26] | (slot[27] << 8));
  if (start != 0) {
    const std::string text =
        FatFormat("Start cluster field in VFAT long filename slot is not 0 (but 0x{:04x}).", start);
    FatWarning(text);
    if (FatPrompt(text, {"Fix.", "Leave as is (no action)"}, 1) == 0) {
      const uint8_t zero[2] = {};
      FsWrite(2, zero, false, position + 26);
    }
  }
}

// Call it for the entry that follows the slots. True means that name is set; false means that no
// long name belongs to the entry, and name is untouched. Either way nothing stays collected
// afterwards.
bool TFatCheck::LfnGet(const uint8_t* entry, std::string_view& name) {
  if (entry[11] == 0x0F) throw std::logic_error("LFNGet called with LFN directory entry");
  if (lfnSlot_ == -1) return false;
  const std::string shortName = RenderShortName(entry);
  const auto soFar = [&] { return ConvertUnicodeName(lfnUnicode_.data(), lfnUnicode_.size()); };
  const auto clearAll = [&] {
    if (!lfnOffsets_.empty()) ClearLfnSlots(0, lfnOffsets_.size() - 1);
    LfnReset();
  };
  if (lfnSlot_ != 0) {
    // The text starts at the collected part, since the missing pieces in front are zeros and would
    // end the conversion at once.
    const std::string text = FatFormat(
        "Unfinished long file name '{}'. (Start may have been overwritten by {})",
        ConvertUnicodeName(lfnUnicode_.data() + static_cast<size_t>(lfnSlot_) * kCharsPerSlot,
                           lfnUnicode_.size() - static_cast<size_t>(lfnSlot_) * kCharsPerSlot),
        shortName);
    FatWarning(text);
    const int32_t answer =
        FatPrompt(text,
                  {"Delete LFN.", "Leave as is (no action)",
                   FatFormat("Fix numbering (truncates long name and attaches it to short name {})",
                             shortName)},
                  1);
    if (answer == 0) {
      clearAll();
      return false;
    }
    if (answer != 2) {
      LfnReset();
      return false;
    }
    const size_t n = lfnOffsets_.size();
    for (size_t i = 0; i < n; ++i) {
      uint8_t number = 0;
      FsRead(1, &number, lfnOffsets_[i]);
      // Numbers the n slots from n down to 1 and puts the start bit on the first. If pieces 4 and
      // 3 of 4 were found, they become 2 with 0x40, and 1.
      number = static_cast<uint8_t>((number & 0xA0) | ((n - i) & 0x1F) | (i == 0 ? 0x40 : 0));
      FsWrite(1, &number, false, lfnOffsets_[i]);
    }
    const size_t from = static_cast<size_t>(lfnSlot_) * kCharsPerSlot;
    // Removes the room kept for the missing pieces, 26 characters in that example, so the name
    // begins with what was found.
    lfnUnicode_.erase(lfnUnicode_.begin(), lfnUnicode_.begin() + static_cast<ptrdiff_t>(from));
    lfnSlot_ = 0;
  }
  const uint8_t sum = ShortNameChecksum(entry);
  if (sum != lfnChecksum_) {
    const std::string text = FatFormat(
        "Wrong checksum for long file name '{}'. (Short name {} may have changed without updating "
        "the long name)",
        soFar(), shortName);
    FatWarning(text);
    const int32_t answer =
        FatPrompt(text,
                  {"Delete LFN.", "Leave as is (no action)",
                   FatFormat("Fix checksum (attaches to short name {})", shortName)},
                  1);
    if (answer == 0) {
      clearAll();
      return false;
    }
    if (answer != 2) {
      LfnReset();
      return false;
    }
    // Byte 13 of each collected slot takes the sum of the current short name, which ties the long
    // name to this entry.
    for (int64_t at : lfnOffsets_) FsWrite(1, &sum, false, at + 13);
  }
  // The string must be made before LfnReset clears the characters, and it is stored in arena_
  // because name is a view and soFar returns a temporary.
  name = arena_.NewString(soFar());
  LfnReset();
  return true;
}

}  // namespace nimbrel::fatcheck
