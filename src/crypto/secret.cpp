#include "crypto/secret.h"

#include <sodium.h>

namespace klov {

void wipe_memory(void* p, std::size_t size) {
  if (p != nullptr && size != 0) sodium_memzero(p, size);
}

void wipe_string(std::string& s) {
  // Writing past size() is not allowed, so the string is first grown over its capacity.
  s.resize(s.capacity());
  wipe_memory(s.data(), s.size());
  s.clear();
}

bool equal_memory(const void* a, const void* b, std::size_t size) {
  return sodium_memcmp(a, b, size) == 0;
}

}  // namespace klov
