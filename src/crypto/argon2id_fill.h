// Inside of Argon2id: the block type and the memory-filling loop, shared by the portable
// and the AVX2 translation units. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klov::argon2 {

inline constexpr std::size_t kBlockWords = 128;
inline constexpr std::uint32_t kSyncPoints = 4;  // slices per pass
inline constexpr std::uint64_t kTypeId = 2;      // y of Argon2id

struct alignas(64) Block {
  std::uint64_t v[kBlockWords];
};

// Scratch blocks that follow the lanes in the instance's memory.
enum Scratch : std::size_t { kTmp, kZero, kAddrIn, kAddrMid, kAddr, kScratchBlocks };

struct FillJob {
  Block* memory;   // lanes * lane_length blocks, lane by lane
  Block* scratch;  // kScratchBlocks blocks; kZero stays zero
  std::uint32_t lanes;
  std::uint32_t lane_length;     // q
  std::uint32_t segment_length;  // q / 4
  std::uint32_t passes;
  std::uint32_t total_blocks;  // m' = lanes * q
};

// Runs every pass over memory whose first two blocks of each lane are already set.
void fill_memory_portable(const FillJob& job);
void fill_memory_avx2(const FillJob& job);
// Blocks 0 and 1 of every lane from H0 (64 bytes); wipe clears its stack copies.
void first_blocks_avx2(const std::uint8_t* h0, const FillJob& job, bool wipe);

// Everything below has internal linkage on purpose: each translation unit compiles it
// with its own instruction set, and the linker must never merge the two copies.
namespace {

// Position inside the reference lane of the block that block `index` of this segment
// mixes in (RFC 9106, section 3.4.2), from J1.
[[gnu::always_inline]] inline std::uint32_t reference_index(const FillJob& job, std::uint32_t pass,
                                                            std::uint32_t slice,
                                                            std::uint32_t index, bool same_lane,
                                                            std::uint32_t j1) {
  const std::uint32_t sl = job.segment_length;
  const std::uint32_t q = job.lane_length;
  // Blocks that may be referenced: those already finished, less the previous block;
  // another lane's block of the current slice is never finished yet.
  std::uint32_t area;
  if (pass == 0) {
    area = slice * sl + (same_lane ? index - 1 : (index == 0 ? std::uint32_t(-1) : 0));
  } else {
    area = q - sl + (same_lane ? index - 1 : (index == 0 ? std::uint32_t(-1) : 0));
  }
  const std::uint64_t x = (std::uint64_t(j1) * j1) >> 32;
  const std::uint64_t y = (std::uint64_t(area) * x) >> 32;
  const std::uint32_t relative = area - 1 - static_cast<std::uint32_t>(y);
  const std::uint32_t start = (pass == 0 || slice == kSyncPoints - 1) ? 0 : (slice + 1) * sl;
  std::uint32_t pos = start + relative;
  if (pos >= q) pos -= q;
  return pos;
}

[[gnu::always_inline]] inline void prefetch_block(const Block* b) {
  const char* p = reinterpret_cast<const char*>(b);
  for (std::size_t off = 0; off < sizeof(Block); off += 64) __builtin_prefetch(p + off);
}

// Kernel::compress<XorOld>(prev, ref, out, tmp, on_word0) sets out = G(prev, ref), or
// out ^= G(prev, ref) with XorOld, using tmp as scratch; it calls on_word0(out.v[0]) as
// soon as that word is final, so the next reference can be fetched early.
template <class Kernel>
void next_addresses(const FillJob& job) {
  Block* s = job.scratch;
  ++s[kAddrIn].v[6];
  auto none = [](std::uint64_t) {};
  Kernel::template compress<false>(s[kZero], s[kAddrIn], s[kAddrMid], s[kTmp], none);
  Kernel::template compress<false>(s[kZero], s[kAddrMid], s[kAddr], s[kTmp], none);
}

template <class Kernel, bool XorOld>
void fill_segment(const FillJob& job, std::uint32_t pass, std::uint32_t slice, std::uint32_t lane) {
  const std::uint32_t sl = job.segment_length;
  const std::uint32_t q = job.lane_length;
  const bool independent = pass == 0 && slice < 2;  // the Argon2i half of Argon2id
  const bool own_lane_only = pass == 0 && slice == 0;
  Block* const lane_base = job.memory + std::size_t(lane) * q;
  Block& tmp = job.scratch[kTmp];
  const std::uint64_t* addr = job.scratch[kAddr].v;

  auto locate = [&](std::uint32_t index, std::uint64_t pseudo) -> const Block* {
    std::uint32_t ref_lane = lane;
    if (!own_lane_only && job.lanes > 1) ref_lane = std::uint32_t(pseudo >> 32) % job.lanes;
    const std::uint32_t pos =
        reference_index(job, pass, slice, index, ref_lane == lane, std::uint32_t(pseudo));
    return job.memory + std::size_t(ref_lane) * q + pos;
  };

  const std::uint32_t start = own_lane_only ? 2 : 0;  // blocks 0 and 1 come from H'
  std::uint32_t cur = slice * sl + start;
  std::uint32_t prev = cur == 0 ? q - 1 : cur - 1;
  const Block* ref;
  if (independent) {
    // The first address block serves positions 0..127 of the segment, also when the
    // segment starts at 2.
    Block& in = job.scratch[kAddrIn];
    in.v[0] = pass;
    in.v[1] = lane;
    in.v[2] = slice;
    in.v[3] = job.total_blocks;
    in.v[4] = job.passes;
    in.v[5] = kTypeId;
    in.v[6] = 0;
    next_addresses<Kernel>(job);
    ref = locate(start, addr[start]);
  } else {
    ref = locate(start, lane_base[prev].v[0]);
  }

  for (std::uint32_t i = start; i < sl; ++i, ++cur) {
    const std::uint32_t next = i + 1;
    const Block* next_ref = nullptr;
    auto on_word0 = [&](std::uint64_t word0) {
      if (next >= sl) return;
      if (!independent) {
        next_ref = locate(next, word0);
      } else if (next % kBlockWords != 0) {
        next_ref = locate(next, addr[next % kBlockWords]);
      } else {
        return;
      }
      prefetch_block(next_ref);
    };
    Kernel::template compress<XorOld>(lane_base[prev], *ref, lane_base[cur], tmp, on_word0);
    prev = cur;
    if (next < sl && next_ref == nullptr) {
      next_addresses<Kernel>(job);  // only the independent half gets here
      next_ref = locate(next, addr[0]);
    }
    ref = next_ref;
  }
}

template <class Kernel>
void fill_all(const FillJob& job) {
  for (std::uint32_t pass = 0; pass < job.passes; ++pass)
    for (std::uint32_t slice = 0; slice < kSyncPoints; ++slice)
      // Lanes of one slice never read each other's current segment, so one thread can
      // take them in turn.
      for (std::uint32_t lane = 0; lane < job.lanes; ++lane) {
        if (pass == 0)
          fill_segment<Kernel, false>(job, pass, slice, lane);
        else
          fill_segment<Kernel, true>(job, pass, slice, lane);
      }
}

}  // namespace
}  // namespace klov::argon2
