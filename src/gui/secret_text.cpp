/*
 * Keeps length_ in step with NUL-terminated storage: the text field reserves room, writes through
 * the pointer, then calls update_length.
 */
#include "gui/secret_text.h"

#include <cstring>

namespace klov {

namespace {
constexpr std::size_t kFirstStorage = 64;
}

SecretText::SecretText(std::string_view text) {
  reserve(text.size() + 1);
  if (!text.empty()) std::memcpy(storage_.data(), text.data(), text.size());
  length_ = text.size();
}

void SecretText::wipe() {
  if (storage_.size() != 0) wipe_memory(storage_.data(), storage_.size());
  length_ = 0;
}

char* SecretText::reserve(std::size_t n) {
  if (n <= storage_.size()) return storage_.data();
  // Doubles from 64, so 100 bytes get 128.
  std::size_t cap = kFirstStorage;
  while (cap < n) cap *= 2;
  SecretString bigger(cap);  // zeroed
  if (length_ != 0) std::memcpy(bigger.data(), storage_.data(), length_);
  storage_ = std::move(bigger);  // the old storage is wiped as it goes
  return storage_.data();
}

void SecretText::update_length() {
  // The last byte is left out of the search, so the length always leaves room for the terminator.
  length_ = storage_.size() == 0 ? 0 : strnlen(storage_.data(), storage_.size() - 1);
}

}  // namespace klov
