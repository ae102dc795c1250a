// Buffers for secret material: the seed, passphrases, recovery words, private keys and
// the wallet file's bytes. A buffer owns its memory, cannot be copied by accident (only
// moved, or cloned on purpose) and wipes its whole allocation with sodium_memzero before
// the memory goes back: when it is destroyed, cleared, assigned over or grows.
//
// Growth copies the contents into a fresh allocation and wipes the old one, so no stale
// copy of a secret is left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "ser/bytes.h"

namespace klov {

// Zeroes size bytes at p in a way the compiler does not remove (sodium_memzero).
void wipe_memory(void* p, std::size_t size);

// Zeroes a std::string over its whole allocation, then empties it. For secrets that
// arrive in a std::string from outside (a text field, an RPC parameter).
void wipe_string(std::string& s);

// Whether two buffers of size bytes are equal, in time that depends only on size.
bool equal_memory(const void* a, const void* b, std::size_t size);

template <class T>
class SecretBuffer {
  static_assert(std::is_same_v<T, char> || std::is_same_v<T, std::uint8_t>);

 public:
  using View = std::conditional_t<std::is_same_v<T, char>, std::string_view, ByteView>;

  SecretBuffer() = default;
  // n zero elements.
  explicit SecretBuffer(std::size_t n) { resize(n); }
  explicit SecretBuffer(View contents) { append(contents); }
  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { release(); }

  // A deliberate copy.
  SecretBuffer clone() const { return SecretBuffer(view()); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  View view() const { return View(data_ == nullptr ? empty_data() : data_, size_); }
  std::span<T> span() { return {data_, size_}; }

  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // New elements are zero.
  void resize(std::size_t n) {
    reserve(n);
    for (std::size_t i = size_; i < n; ++i) data_[i] = T(0);
    if (n < size_) wipe_memory(data_ + n, size_ - n);
    size_ = n;
  }
  void push_back(T c) {
    if (size_ == capacity_) grow_to(next_capacity(size_ + 1));
    data_[size_++] = c;
  }
  void append(View part) {
    if (part.empty()) return;
    if (size_ + part.size() > capacity_) grow_to(next_capacity(size_ + part.size()));
    std::memcpy(data_ + size_, part.data(), part.size());
    size_ += part.size();
  }
  // Wipes the contents and keeps the allocation.
  void clear() {
    if (data_ != nullptr) wipe_memory(data_, capacity_);
    size_ = 0;
  }

  // Lengths are public; the contents are compared in constant time.
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || equal_memory(a.data_, b.data_, a.size_));
  }

 private:
  static const T* empty_data() {
    static const T zero{};
    return &zero;
  }
  static std::size_t next_capacity(std::size_t need) {
    std::size_t cap = 32;
    while (cap < need) cap *= 2;
    return cap;
  }
  void grow_to(std::size_t cap) {
    T* fresh = new T[cap];
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    release();
    data_ = fresh;
    capacity_ = cap;
  }
  // Wipes and frees the allocation; size_ is left for grow_to, which copied it already.
  void release() {
    if (data_ == nullptr) return;
    wipe_memory(data_, capacity_);
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SecretBytes = SecretBuffer<std::uint8_t>;
using SecretString = SecretBuffer<char>;

}  // namespace klov
