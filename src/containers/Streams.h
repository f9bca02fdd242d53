// Byte streams: the abstract stream with position and size, a stream in memory and a stream over
// a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "containers/Objects.h"

namespace nimbrel {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
  NIMBREL_DECLARE_CLASS
 public:
  //! Copies up to count bytes into buffer; returns the number copied.
  virtual size_t Read(void* buffer, size_t count) = 0;
  //! Takes up to count bytes; returns the number taken.
  virtual size_t Write(const void* buffer, size_t count) = 0;
  //! Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  virtual int64_t Size();
  //! Bytes between the position and the end (0 when the position is past the end).
  uint64_t Remaining();

  //! Read exactly count bytes or raise EReadError "Stream read error".
  void ReadBuffer(void* buffer, size_t count);
  //! Write exactly count bytes or raise EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, size_t count);
};

//! A stream over bytes held in memory; grows as it is written.
class TMemoryStream : public TStream {
  NIMBREL_DECLARE_CLASS
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void Clear();
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

//! A stream over a file (a Linux path). Creating or opening for writing refuses a symbolic link.
class TFileStream : public TStream {
  NIMBREL_DECLARE_CLASS
 public:
  enum class Mode { fmCreate, fmOpenRead, fmOpenReadWrite };
  //! Opens or creates the file; raises EFOpenError "Cannot open file "<path>"" when it cannot.
  TFileStream(const std::filesystem::path& path, Mode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  int fd_ = -1;
};

class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace nimbrel
