/*
 * Hands out fixed-size chunks from a linked free list and takes a new page only when that list is
 * empty. NewPage links a page's chunks, Allocate pops the head and Dispose pushes onto it, so the
 * chunk given back last is reused first. Pages are freed only with the allocator.
 */
#include "containers/Allocators.h"

#include <unistd.h>

#include <cstring>

namespace nimbrel {

namespace {

// A chunk may be aligned to less than a pointer (a 12-byte one to 4), so the link is copied as
// bytes.
void* readLink(void* chunk) {
  void* next = nullptr;
  std::memcpy(&next, chunk, sizeof next);
  return next;
}

void writeLink(void* chunk, void* next) { std::memcpy(chunk, &next, sizeof next); }

}  // namespace

const TClassInfo& TAllocator::StaticClass() {
  static const TClassInfo info{"TAllocator", &TObject::StaticClass(), nullptr};
  return info;
}

size_t TAllocator::SystemPageSize() {
  static const size_t pageSize = [] {
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return pageSize;
}

TAllocator::TAllocator(size_t chunkSize)
    : chunkSize_(chunkSize < sizeof(void*) ? sizeof(void*) : chunkSize),
      pageSize_((SystemPageSize() / chunkSize_) * chunkSize_) {
  // A page always holds at least one chunk, whatever offset its address gives the first one.
  if (pageSize_ < 2 * chunkSize_) pageSize_ = 2 * chunkSize_;
}

TAllocator::~TAllocator() = default;

// Overwrites nextFree_, so the free list must be empty. With 48-byte chunks and a 4096-byte system
// page, pageSize_ is 4080: 85 chunks at offset 0, else 84.
void TAllocator::NewPage() {
  Page page;
  page.memory = std::make_unique<std::byte[]>(pageSize_);  // zero-filled
  auto address = reinterpret_cast<uintptr_t>(page.memory.get());
  size_t offset = static_cast<size_t>(address % chunkSize_);
  page.chunks = pageSize_ / chunkSize_ - (offset != 0 ? 1 : 0);
  std::byte* first = page.memory.get() + offset;
  for (size_t i = 0; i < page.chunks; ++i) {
    std::byte* chunk = first + i * chunkSize_;
    writeLink(chunk, i + 1 < page.chunks ? chunk + chunkSize_ : nullptr);
  }
  nextFree_ = page.chunks > 0 ? first : nullptr;
  pages_.push_back(std::move(page));
}

void* TAllocator::Allocate() {
  if (nextFree_ == nullptr) NewPage();
  void* chunk = nextFree_;
  nextFree_ = readLink(chunk);
  return chunk;
}

// The chunk must not be free already, or the list would loop.
void TAllocator::Dispose(void* chunk) {
  writeLink(chunk, nextFree_);
  nextFree_ = chunk;
}

}  // namespace nimbrel
