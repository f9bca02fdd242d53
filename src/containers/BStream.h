// A stream that buffers the reads and writes of another stream. The logical position is the
// wrapped stream's position, minus the unread bytes while reading, plus the pending bytes while
// writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "containers/Streams.h"

namespace nimbrel {

class EBufferedStreamError : public Exception {
 public:
  using Exception::Exception;
};

enum class TBufferedState { bsNeither, bsRead, bsWrite };

class TBufferedStream : public TStream {
  NIMBREL_DECLARE_CLASS
 public:
  //! Wraps stream (not owned) with a buffer of bufferSize bytes (at least 1).
  TBufferedStream(TStream& stream, size_t bufferSize);
  //! Writes pending bytes.
  ~TBufferedStream() override;
  TBufferedStream(const TBufferedStream&) = delete;
  TBufferedStream& operator=(const TBufferedStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  //! Seeking from the end counts offset back from the wrapped stream's size plus the pending
  //! bytes (offset 0 is the end, a negative offset lies before it).
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

  //! True when no buffered bytes are left to read and the wrapped stream is at its end.
  bool EndOfStream();
  TBufferedState State() const { return state_; }

  //! Reads up to a buffer of bytes from the wrapped stream; true when it got any.
  virtual bool FillBuffer();
  //! Writes the pending bytes to the wrapped stream; true when all were written.
  virtual bool FlushBuffer();

 private:
  int64_t LogicalPosition();

  TStream& stream_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t bufPos_ = 0;
  size_t bufEnd_ = 0;
  size_t bufSize_;
  TBufferedState state_ = TBufferedState::bsNeither;
};

}  // namespace nimbrel
