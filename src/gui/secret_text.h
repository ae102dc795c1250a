// A secret typed into the window (a passphrase, recovery words): an editable text that
// the toolkit's text field writes into directly, NUL-terminated inside storage that is
// overwritten with zeros over its whole size before it is given back or emptied. Moved,
// never copied, except by clone().
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "crypto/secret.h"

namespace klov {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // A deliberate copy, with storage of its own.
  SecretText clone() const { return SecretText(view()); }

  std::string_view view() const { return {storage_.data() ? storage_.data() : "", length_}; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Bytes of storage, the terminating zero included.
  std::size_t capacity() const { return storage_.size(); }

  // Zeroes the whole storage and empties the text; the storage stays.
  void wipe();
  // The text with its storage, leaving this one empty and without storage.
  SecretText take() { return std::exchange(*this, SecretText()); }

  // For the text field: storage of at least n bytes, the text kept (an older storage is
  // wiped by its release); a pointer to it.
  char* reserve(std::size_t n);
  // For the text field, after it wrote into the storage: the length up to the first zero.
  void update_length();

  friend bool same_text(const SecretText& a, const SecretText& b) {
    return a.length_ == b.length_ &&
           (a.length_ == 0 || equal_memory(a.storage_.data(), b.storage_.data(), a.length_));
  }

 private:
  SecretString storage_;  // its size is the capacity; the text ends at a zero inside it
  std::size_t length_ = 0;
};

}  // namespace klov
