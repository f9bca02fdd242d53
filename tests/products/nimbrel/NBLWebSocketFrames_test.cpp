/*
 * Builds client WebSocket frames byte by byte and feeds them to TNBLFrameCounter, which must count
 * the data frames of a message still in progress and report when they pass the limit given to its
 * constructor. Frame makes one frame and Join strings several into a single stream, so a table row
 * reads as a sequence of frames. The counter keeps its state between Feed calls, so each check
 * starts with a new one.
 */
#include "products/nimbrel/NBLWebSocketFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kClose = 8, kPing = 9 };

// A client's frame: masked, with a payload of length bytes (16- and 64-bit lengths as needed).
std::vector<uint8_t> Frame(bool fin, uint8_t opcode, uint64_t length) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
  if (length < 126) {
    bytes.push_back(static_cast<uint8_t>(0x80 | length));
  } else if (length <= 0xFFFF) {
    bytes.push_back(0x80 | 126);
    // The length goes out high byte first: 300 is 0x012C, so 0x01 and then 0x2C.
    for (int shift = 8; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(length >> shift));
  } else {
    bytes.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(length >> shift));
  }
  for (int key : {0x11, 0x22, 0x33, 0x44}) bytes.push_back(static_cast<uint8_t>(key));
  // The payload is plain 'x', not XORed with the key above, which is enough here because the
  // checks look at counts and never at content.
  bytes.resize(bytes.size() + length, 'x');
  return bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST(NBLWebSocketFrames, CountsTheDataFramesOfTheMessageUnderWay) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // A final fragment brings this back to 0, so a row ending in a whole message expects 0.
    size_t frames;  // of the message under way after the bytes
    bool exceeded;
  } cases[] = {
      {"one whole message", Frame(true, kText, 5), 0, false},
      {"two fragments so far", Join({Frame(false, kText, 3), Frame(false, kContinuation, 0)}), 2,
       false},
      {"control frames between fragments do not count",
       Join({Frame(false, kText, 0), Frame(true, kPing, 4), Frame(false, kContinuation, 0)}), 2,
       false},
      {"a message ends with its final fragment",
       Join({Frame(false, kText, 0), Frame(false, kContinuation, 0), Frame(true, kContinuation, 9),
             Frame(false, kText, 1)}),
       1, false},
      {"16-bit length", Join({Frame(false, kText, 300), Frame(false, kContinuation, 0)}), 2, false},
      {"64-bit length", Join({Frame(false, kText, 70000), Frame(false, kContinuation, 1)}), 2,
       false},
      {"the fourth fragment is one too many",
       Join({Frame(false, kText, 0), Frame(false, kContinuation, 0), Frame(false, kContinuation, 0),
             Frame(false, kContinuation, 0)}),
       4, true},
      {"four whole messages are fine",
       Join({Frame(true, kText, 0), Frame(true, kText, 0), Frame(true, kText, 0),
             Frame(true, kClose, 2)}),
       0, false},
  };
  for (const auto& c : cases) {
    // All at once, and byte by byte: headers and payloads may be split anywhere.
    TNBLFrameCounter whole(3);
    EXPECT_EQ(whole.Feed(c.bytes.data(), c.bytes.size()), !c.exceeded) << c.what;
    EXPECT_EQ(whole.FramesOfMessage(), c.frames) << c.what;
    TNBLFrameCounter split(3);
    // Feed's result is dropped here; the verdict is read from Exceeded() after the last byte, so
    // it must persist.
    for (uint8_t byte : c.bytes) split.Feed(&byte, 1);
    EXPECT_EQ(split.FramesOfMessage(), c.frames) << c.what;
    EXPECT_EQ(split.Exceeded(), c.exceeded) << c.what;
  }
}

TEST(NBLWebSocketFrames, AnAnnouncedPayloadIsSkippedWithoutBeingThere) {
  // A header announcing 2^63 bytes: nothing after it is taken for a header.
  TNBLFrameCounter counter(1);
  // Unfinished text frame, masked, 64-bit length 0x80 and seven zeros, then the four key bytes.
  // 2^63 does not fit a signed 64-bit integer.
  std::vector<uint8_t> header{0x01, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  ASSERT_TRUE(counter.Feed(header.data(), header.size()));
  std::vector<uint8_t> more(4096, 0x00);  // would be empty continuation frames if read as such
  // With a limit of 1, a single zero pair counted as a continuation would make this false.
  EXPECT_TRUE(counter.Feed(more.data(), more.size()));
  EXPECT_EQ(counter.FramesOfMessage(), 1u);
}

}  // namespace
}  // namespace nimbrel
