// A fixed-size block allocator: system-page-sized pages carved into chunks, recycled through a
// free list whose links live in the first bytes of the free chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "containers/Objects.h"

namespace nimbrel {

class TAllocator : public TObject {
  NIMBREL_DECLARE_CLASS
 public:
  //! Chunks of chunkSize bytes, at least one pointer. Chunks are aligned to the largest power of
  //! two (up to 16) that divides the chunk size.
  explicit TAllocator(size_t chunkSize);
  ~TAllocator() override;
  TAllocator(const TAllocator&) = delete;
  TAllocator& operator=(const TAllocator&) = delete;

  //! One free chunk. A recycled chunk keeps what it held except its first pointer-sized bytes;
  //! a new one is zero-filled.
  void* Allocate();
  //! Puts a chunk of this allocator back at the head of the free list.
  void Dispose(void* chunk);

  size_t ChunkSize() const { return chunkSize_; }
  size_t PageSize() const { return pageSize_; }
  size_t PageCount() const { return pages_.size(); }
  //! Chunks of the page obtained index-th from the last (0 is the newest page).
  size_t PageChunks(size_t index) const { return pages_.at(pages_.size() - 1 - index).chunks; }

  //! The system page size, read once.
  static size_t SystemPageSize();

 private:
  struct Page {
    std::unique_ptr<std::byte[]> memory;
    size_t chunks = 0;
  };
  void NewPage();

  size_t chunkSize_;
  std::vector<Page> pages_;  // oldest first
  void* nextFree_ = nullptr;
  size_t pageSize_;
};

}  // namespace nimbrel
