#include "gui/wiping_allocator.h"

#include <imgui.h>

#include <cstddef>
#include <cstdlib>

#include "crypto/secret.h"

namespace klov {
namespace {

// The block's size sits in front of it; the header keeps the block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* wiping_alloc(std::size_t size, void*) {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!base) return nullptr;
  *reinterpret_cast<std::size_t*>(base) = size;
  return base + kHeader;
}

void wiping_free(void* block, void*) {
  if (!block) return;
  auto* base = static_cast<unsigned char*>(block) - kHeader;
  wipe_memory(block, *reinterpret_cast<std::size_t*>(base));
  std::free(base);
}

}  // namespace

void install_wiping_allocator() { ImGui::SetAllocatorFunctions(wiping_alloc, wiping_free); }

}  // namespace klov
