// Hashes for tables whose keys come from outside (peers, RPC callers, files): SipHash-2-4
// under a key drawn at random once per process, so no sender can steer many keys into one
// bucket. Tables keyed by Hash32, OutPoint or KeyHash get this through their std::hash.
#pragma once

#include <cstdint>
#include <span>

namespace klov {

// The 64-bit keyed hash of the bytes. Thread-safe; the key is made on first use.
std::uint64_t keyed_hash(std::span<const std::uint8_t> data) noexcept;

}  // namespace klov
