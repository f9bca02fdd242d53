/*
 * Serves reads and writes from one buffer that holds either read-ahead or pending output, as
 * state_ tells. Read flushes pending output first, and Write gives unread bytes back by
 * repositioning the wrapped stream. Seek, Size and EndOfStream work from the logical position, so
 * callers need not know what is buffered. Pending bytes go out when the buffer fills, on a Read,
 * on a Seek that moves, or on destruction.
 */
#include "containers/BStream.h"

#include <algorithm>
#include <cstring>

namespace nimbrel {

const TClassInfo& TBufferedStream::StaticClass() {
  static const TClassInfo info{"TBufferedStream", &TStream::StaticClass(), nullptr};
  return info;
}

TBufferedStream::TBufferedStream(TStream& stream, size_t bufferSize)
    : stream_(stream), bufSize_(std::max<size_t>(bufferSize, 1)) {
  buf_ = std::make_unique<uint8_t[]>(bufSize_);
}

TBufferedStream::~TBufferedStream() {
  // Inside a destructor this runs this class's own FlushBuffer, not an override in a derived
  // class.
  if (state_ == TBufferedState::bsWrite) FlushBuffer();
}

bool TBufferedStream::FillBuffer() {
  bufEnd_ = stream_.Read(buf_.get(), bufSize_);
  bufPos_ = 0;
  state_ = bufEnd_ > 0 ? TBufferedState::bsRead : TBufferedState::bsNeither;
  return bufEnd_ > 0;
}

// The buffer is emptied even after a short write, so the caller learns of unwritten bytes only
// from the result.
bool TBufferedStream::FlushBuffer() {
  size_t pending = state_ == TBufferedState::bsWrite ? bufPos_ : 0;
  size_t written = pending > 0 ? stream_.Write(buf_.get(), pending) : 0;
  bufPos_ = 0;
  bufEnd_ = 0;
  state_ = TBufferedState::bsNeither;
  return written == pending;
}

// With the wrapped stream at 100, a read buffer of 40 bytes with 10 consumed gives 100 - 30 = 70;
// 12 pending bytes give 112.
int64_t TBufferedStream::LogicalPosition() {
  int64_t position = stream_.Position();
  if (state_ == TBufferedState::bsRead) return position - static_cast<int64_t>(bufEnd_ - bufPos_);
  if (state_ == TBufferedState::bsWrite) return position + static_cast<int64_t>(bufPos_);
  return position;
}

size_t TBufferedStream::Read(void* buffer, size_t count) {
  if (state_ == TBufferedState::bsWrite) FlushBuffer();
  auto* out = static_cast<uint8_t*>(buffer);
  size_t copied = 0;
  while (copied < count) {
    if (state_ != TBufferedState::bsRead || bufPos_ >= bufEnd_) {
      if (!FillBuffer()) break;
    }
    size_t n = std::min(count - copied, bufEnd_ - bufPos_);
    std::memcpy(out + copied, buf_.get() + bufPos_, n);
    bufPos_ += n;
    copied += n;
  }
  return copied;
}

size_t TBufferedStream::Write(const void* buffer, size_t count) {
  // The wrapped stream is ahead by the unread bytes and must step back, or the write would land
  // after them. LogicalPosition needs bsRead still set, so the state changes last.
  if (state_ == TBufferedState::bsRead) {
    stream_.SetPosition(LogicalPosition());
    bufPos_ = 0;
    bufEnd_ = 0;
    state_ = TBufferedState::bsNeither;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t copied = 0;
  while (copied < count) {
    if (state_ != TBufferedState::bsWrite) {
      bufPos_ = 0;
      bufEnd_ = bufSize_;
      state_ = TBufferedState::bsWrite;
    }
    size_t n = std::min(count - copied, bufEnd_ - bufPos_);
    std::memcpy(buf_.get() + bufPos_, in + copied, n);
    bufPos_ += n;
    copied += n;
    if (bufPos_ == bufEnd_) {
      size_t pending = bufPos_;
      // A full buffer may begin with bytes of earlier calls. If 3 of 8 are older and 5 are from
      // this call, and 6 get written, lost is min(5, 2) = 2 and the result is 3.
      size_t fromThisCall = std::min(pending, copied);
      size_t before = static_cast<size_t>(stream_.Position());
      if (!FlushBuffer()) {
        // Bytes of this call that did not reach the wrapped stream were not taken.
        size_t written = static_cast<size_t>(stream_.Position()) - before;
        size_t lost = std::min(fromThisCall, pending - std::min(pending, written));
        return copied - lost;
      }
    }
  }
  return copied;
}

int64_t TBufferedStream::Size() {
  int64_t size = stream_.Size();
  // Pending bytes add to the size only past the wrapped end: with size 100, 10 bytes pending at 95
  // give 105, but at 20 still 100.
  if (state_ == TBufferedState::bsWrite) size = std::max(size, LogicalPosition());
  return size;
}

int64_t TBufferedStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t logical = LogicalPosition();
  int64_t target = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      target = offset;
      break;
    case TSeekOrigin::soCurrent:
      target = logical + offset;
      break;
    case TSeekOrigin::soEnd:
      target = Size() + offset;
      break;
    default:
      throw EBufferedStreamError(ClassMessage(ClassName(), "Invalid stream offset"));
  }
  if (target == logical) return logical;
  if (state_ == TBufferedState::bsRead) {
    // A target inside the buffered bytes only moves within the buffer.
    int64_t bufferStart = logical - static_cast<int64_t>(bufPos_);
    // With bufferStart 60 and bufEnd_ 40, targets 60 to 100 stay in the buffer; at 100 it is used
    // up and the next Read refills it.
    if (target >= bufferStart && target <= bufferStart + static_cast<int64_t>(bufEnd_)) {
      bufPos_ = static_cast<size_t>(target - bufferStart);
      return target;
    }
  }
  // Pending bytes belong at the old position, so they go out before the wrapped stream moves.
  if (state_ == TBufferedState::bsWrite && !FlushBuffer()) {
    throw EBufferedStreamError(
        ClassMessage(ClassName(), "Serious problem with the buffered stream"));
  }
  bufPos_ = 0;
  bufEnd_ = 0;
  state_ = TBufferedState::bsNeither;
  return stream_.Seek(target, TSeekOrigin::soBeginning);
}

bool TBufferedStream::EndOfStream() {
  if (state_ == TBufferedState::bsRead && bufPos_ < bufEnd_) return false;
  if (state_ == TBufferedState::bsWrite) return LogicalPosition() >= stream_.Size();
  return stream_.Position() == stream_.Size();
}

}  // namespace nimbrel
