// "Might this block's data be stored?" answered without the chain lock: no means it is not.
// A request for ids we never stored is then answered without touching the chain lock, so
// peers asking for made-up blocks cannot keep it busy. Bits are set, under the chain lock,
// when a block's data is stored and never cleared (stored blocks are not removed); any
// thread may test. The positions come from the process's keyed hash, so no sender can
// choose ids that pass. 2^24 bits, two per id: about 1.4% of unknown ids pass with a
// million blocks stored, and those are looked up in the index as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ser/bytes.h"
#include "ser/keyed_hash.h"

namespace klov {

class StoredBlockFilter {
 public:
  void add(const Hash32& id) {
    const std::uint64_t h = keyed_hash(id.view());
    for (std::uint64_t bit : {h & kMask, (h >> 32) & kMask})
      words_[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
  bool may_hold(const Hash32& id) const {
    const std::uint64_t h = keyed_hash(id.view());
    for (std::uint64_t bit : {h & kMask, (h >> 32) & kMask})
      if (!(words_[bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64))))
        return false;
    return true;
  }

 private:
  static constexpr std::uint64_t kBits = std::uint64_t{1} << 24;
  static constexpr std::uint64_t kMask = kBits - 1;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_ =
      std::make_unique<std::atomic<std::uint64_t>[]>(kBits / 64);
};

}  // namespace klov
