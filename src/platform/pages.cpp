/*
 * Keeps a growable byte buffer in whole pages mapped from the system. reserve maps or enlarges it,
 * a move hands the mapping over, and the destructor unmaps it.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace klov {
namespace {

std::size_t whole_pages(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up: with pages of 4096 bytes, 4096 stays and 4097 becomes 8192.
  return (n + page - 1) / page * page;
}

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    // Takes the old mapping and unmaps it when this block ends.
    PageBuffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

bool PageBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return true;
  const std::size_t size = whole_pages(n);
  // Growing moves the pages rather than copying the bytes.
  void* p = data_ ? ::mremap(data_, capacity_, size, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The old mapping and its capacity stay as they were on failure.
  if (p == MAP_FAILED) return false;
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = size;
  return true;
}

}  // namespace klov
