// What the server counts of a WebSocket peer's frames as their bytes arrive: the frames of the
// message being read. The WebSocket layer takes any number of empty continuation frames as one
// message that never ends; this count lets the server close such a peer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

class TNBLFrameCounter {
 public:
  //! maxFrames: the data frames one message may have (control frames between them do not count).
  explicit TNBLFrameCounter(size_t maxFrames) : maxFrames_(maxFrames) {}

  //! Follows the frame headers in the next bytes the peer sent. False once a message has had more
  //! than maxFrames data frames; it stays false.
  bool Feed(const uint8_t* data, size_t size);
  //! The data frames of the message under way (0 between messages).
  size_t FramesOfMessage() const { return frames_; }
  bool Exceeded() const { return exceeded_; }

 private:
  void HeaderDone();

  size_t maxFrames_;
  uint8_t header_[14] = {};
  size_t headerBytes_ = 0;
  size_t headerNeeded_ = 2;
  uint64_t payloadLeft_ = 0;
  size_t frames_ = 0;
  bool exceeded_ = false;
};

}  // namespace nimbrel
