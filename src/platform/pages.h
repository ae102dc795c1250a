// Memory in whole pages straight from the system, given back to it the moment it is
// released: for large buffers that the allocator would otherwise keep after they are
// freed, in the arena of whichever thread freed them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klov {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // Room for at least n bytes (rounded up to whole pages), keeping what the buffer
  // holds. False, with the buffer unchanged, when the system gives no more memory.
  bool reserve(std::size_t n);

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace klov
