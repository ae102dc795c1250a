/*
 * Computes Argon2id tags in block memory that create() maps once and successive hashes overwrite.
 * run() digests the costs and inputs into H0, expands that into the first two blocks of each lane,
 * has the AVX2 or portable kernel fill the rest, and hashes the XOR of the lanes' last blocks into
 * the tag. hash() and hash_secret() share this path and differ only in a flag that wipes the
 * intermediate state. Two threads must not hash with one instance at once, because both would
 * write the same blocks and scratch.
 */
#include "crypto/argon2id.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "crypto/argon2id_fill.h"
#include "crypto/blake2b.h"
#include "ser/reader.h"

namespace klov {

static_assert(std::endian::native == std::endian::little, "blocks are hashed as stored");

using argon2::Block;
using argon2::kBlockWords;

namespace {

constexpr std::uint32_t kVersion = 0x13;
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// The portable compression function: 64-bit integer code, no SIMD.
struct PortableKernel {
  // BLAKE2b's addition plus twice the product of the low halves, modulo 2^64. For a = 3 and b = 5
  // it gives 3 + 5 + 2 * 15 = 38.
  [[gnu::always_inline]] static inline std::uint64_t fma_lo(std::uint64_t a, std::uint64_t b) {
    return a + b + 2 * (a & 0xFFFFFFFF) * (b & 0xFFFFFFFF);
  }
  [[gnu::always_inline]] static inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c,
                                               std::uint64_t& d) {
    a = fma_lo(a, b);
    d = std::rotr(d ^ a, 32);
    c = fma_lo(c, d);
    b = std::rotr(b ^ c, 24);
    a = fma_lo(a, b);
    d = std::rotr(d ^ a, 16);
    c = fma_lo(c, d);
    b = std::rotr(b ^ c, 63);
  }
  // The permutation P over sixteen words w[idx[0]], ..., w[idx[15]].
  [[gnu::always_inline]] static inline void permute(std::uint64_t* w, const std::size_t* idx) {
    std::uint64_t v[16];
    for (int k = 0; k < 16; ++k) v[k] = w[idx[k]];
    gb(v[0], v[4], v[8], v[12]);
    gb(v[1], v[5], v[9], v[13]);
    gb(v[2], v[6], v[10], v[14]);
    gb(v[3], v[7], v[11], v[15]);
    // The four calls above mix the columns of v seen as a 4 by 4 matrix; these take its diagonals,
    // so that words of different columns reach each other.
    gb(v[0], v[5], v[10], v[15]);
    gb(v[1], v[6], v[11], v[12]);
    gb(v[2], v[7], v[8], v[13]);
    gb(v[3], v[4], v[9], v[14]);
    for (int k = 0; k < 16; ++k) w[idx[k]] = v[k];
  }

  // Leaves R ^ P(R) in out, where R = prev ^ ref, and XORs in the old content of out if XorOld is
  // set. R is stored in out first because the permutations destroy the copy in tmp, which must
  // therefore be a separate block.
  template <bool XorOld, class F>
  static void compress(const Block& prev, const Block& ref, Block& out, Block& tmp, F&& on_word0) {
    for (std::size_t k = 0; k < kBlockWords; ++k) {
      const std::uint64_t r = prev.v[k] ^ ref.v[k];
      tmp.v[k] = r;
      out.v[k] = XorOld ? out.v[k] ^ r : r;
    }
    std::size_t idx[16];
    for (std::size_t row = 0; row < 8; ++row) {
      for (std::size_t k = 0; k < 16; ++k) idx[k] = 16 * row + k;
      permute(tmp.v, idx);
    }
    for (std::size_t col = 0; col < 8; ++col) {
      for (std::size_t k = 0; k < 8; ++k) {
        // Here the block is 8 rows of 8 word pairs, and a column takes one pair from each row: for
        // col = 1, words 2, 3, 18, 19, 34, 35 and so on up to 114, 115.
        idx[2 * k] = 16 * k + 2 * col;
        idx[2 * k + 1] = 16 * k + 2 * col + 1;
      }
      permute(tmp.v, idx);
    }
    for (std::size_t k = 0; k < kBlockWords; ++k) out.v[k] ^= tmp.v[k];
    on_word0(out.v[0]);
  }
};

bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

namespace argon2 {
void fill_memory_portable(const FillJob& job) { fill_all<PortableKernel>(job); }
}  // namespace argon2

std::string_view argon2_error_message(Argon2Error error) {
  switch (error) {
    case Argon2Error::BadLanes:
      return "Argon2id lanes must be between 1 and 16777215";
    case Argon2Error::BadPasses:
      return "Argon2id needs at least one pass";
    case Argon2Error::BadMemory:
      return "Argon2id needs at least 8 KiB of memory per lane";
    case Argon2Error::NoMemory:
      return "Argon2id memory could not be allocated";
    case Argon2Error::NoAvx2:
      return "this processor has no AVX2";
    case Argon2Error::BadSalt:
      return "Argon2id salt must be at least 8 bytes";
    case Argon2Error::BadTag:
      return "Argon2id tag must be at least 4 bytes";
    case Argon2Error::TooLong:
      return "Argon2id input too long";
  }
  return "Argon2id error";
}

bool Argon2id::cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

std::expected<Argon2id, Argon2Error> Argon2id::create(const Argon2Config& config, Argon2Impl impl) {
  if (config.lanes == 0 || config.lanes > 0xFFFFFF) return std::unexpected(Argon2Error::BadLanes);
  if (config.passes == 0) return std::unexpected(Argon2Error::BadPasses);
  // The lane limit checked above keeps 8 * lanes below 2^27, so the product cannot wrap.
  if (config.memory_kib < 8 * config.lanes) return std::unexpected(Argon2Error::BadMemory);
  bool avx2 = cpu_has_avx2();
  if (impl == Argon2Impl::Avx2 && !avx2) return std::unexpected(Argon2Error::NoAvx2);
  if (impl == Argon2Impl::Portable) avx2 = false;

  Argon2id a;
  a.config_ = config;
  a.avx2_ = avx2;
  // Rounded down so that each lane splits into four equal segments: 100 KiB and 3 lanes give 100 /
  // 12 * 4 = 32 blocks per lane, 96 in all. config_ keeps the 100, which is what H0 must hash.
  a.lane_length_ = config.memory_kib / (4 * config.lanes) * 4;
  const std::size_t blocks = std::size_t(config.lanes) * a.lane_length_ + argon2::kScratchBlocks;
  const std::size_t bytes = blocks * sizeof(Block);
  // Large memories sit on 2 MiB pages where the system grants them: the random
  // reference reads would otherwise miss the TLB on nearly every block.
  const bool huge = bytes >= kHugePage;
  const std::size_t rounded = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
#if defined(_WIN32)
  a.map_size_ = rounded;
  a.map_ = VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (a.map_ == nullptr) return std::unexpected(Argon2Error::NoMemory);
  a.blocks_ = a.map_;
#else
  // mmap promises only ordinary page alignment, so one spare huge page leaves room to move the
  // start up. A mapping at 5 MiB starts its blocks at 6 MiB and still has `rounded` bytes after
  // that.
  a.map_size_ = huge ? rounded + kHugePage : rounded;
  void* map =
      mmap(nullptr, a.map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // map_ is set only after this test, so on failure the destructor of `a` finds null and unmaps
  // nothing.
  if (map == MAP_FAILED) return std::unexpected(Argon2Error::NoMemory);
  a.map_ = map;
  auto start = reinterpret_cast<std::uintptr_t>(map);
  if (huge) {
    start = (start + kHugePage - 1) / kHugePage * kHugePage;
#if defined(MADV_HUGEPAGE)
    // Only a hint: if the system declines, the blocks stay on ordinary pages and the tags are the
    // same.
    madvise(reinterpret_cast<void*>(start), rounded, MADV_HUGEPAGE);
#endif
  }
  a.blocks_ = reinterpret_cast<void*>(start);
#endif
  // Fresh pages are zero already; writing them now takes the page faults here rather
  // than in the first hash.
  std::memset(a.blocks_, 0, bytes);
  return a;
}

Argon2id::Argon2id(Argon2id&& other) noexcept
    : config_(other.config_),
      avx2_(other.avx2_),
      lane_length_(other.lane_length_),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      blocks_(std::exchange(other.blocks_, nullptr)) {}

Argon2id& Argon2id::operator=(Argon2id&& other) noexcept {
  // Without this test, self-assignment would unmap the very memory it is about to keep.
  if (this != &other) {
    release();
    config_ = other.config_;
    avx2_ = other.avx2_;
    lane_length_ = other.lane_length_;
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    blocks_ = std::exchange(other.blocks_, nullptr);
  }
  return *this;
}

Argon2id::~Argon2id() { release(); }

void Argon2id::release() {
  if (map_ == nullptr) return;
#if defined(_WIN32)
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  VirtualFree(map_, 0, MEM_RELEASE);
#else
  munmap(map_, map_size_);
#endif
  // Null pointers turn a second release(), or a later wipe(), into a no-op.
  map_ = nullptr;
  blocks_ = nullptr;
}

void Argon2id::wipe() {
  if (blocks_ == nullptr) return;
  // Scratch is counted too, since run() leaves the XOR of the last blocks there.
  const std::size_t blocks = std::size_t(config_.lanes) * lane_length_ + argon2::kScratchBlocks;
  sodium_memzero(blocks_, blocks * sizeof(Block));
}

std::expected<void, Argon2Error> Argon2id::hash(const Argon2Input& input,
                                                std::span<std::uint8_t> tag) {
  return run(input, tag, false);
}

std::expected<void, Argon2Error> Argon2id::hash_secret(const Argon2Input& input,
                                                       std::span<std::uint8_t> tag) {
  return run(input, tag, true);
}

std::expected<void, Argon2Error> Argon2id::run(const Argon2Input& input,
                                               std::span<std::uint8_t> tag, bool secret) {
  if (input.salt.size() < 8) return std::unexpected(Argon2Error::BadSalt);
  if (tag.size() < 4) return std::unexpected(Argon2Error::BadTag);
  // H0 takes each length as a 32-bit word, so a longer input would have its length cut short in
  // le32.
  if (!fits_u32(input.password.size()) || !fits_u32(input.salt.size()) ||
      !fits_u32(input.secret.size()) || !fits_u32(input.ad.size()) || !fits_u32(tag.size()))
    return std::unexpected(Argon2Error::TooLong);

  auto le32 = [](std::size_t v) {
    std::array<std::uint8_t, 4> b;
    store_le32(b.data(), static_cast<std::uint32_t>(v));
    return b;
  };

  // H0 over the costs and the length-prefixed inputs.
  std::uint8_t h0[72];  // H0, then two words naming the block
  {
    Blake2b b(64);
    std::uint8_t head[24];
    store_le32(head + 0, config_.lanes);
    store_le32(head + 4, static_cast<std::uint32_t>(tag.size()));
    store_le32(head + 8, config_.memory_kib);
    store_le32(head + 12, config_.passes);
    store_le32(head + 16, kVersion);
    store_le32(head + 20, static_cast<std::uint32_t>(argon2::kTypeId));
    b.update(head);
    // The length in front of each part keeps the boundaries distinct: moving a byte from the end
    // of the password to the start of the salt changes H0. An empty part still adds its four zero
    // bytes.
    for (ByteView part : {input.password, input.salt, input.secret, input.ad}) {
      b.update(le32(part.size()));
      b.update(part);
    }
    b.finish(std::span(h0, 64));
    if (secret) b.wipe();
  }

  Block* memory = static_cast<Block*>(blocks_);
  const std::uint32_t q = lane_length_;
  argon2::FillJob job{};
  job.memory = memory;
  job.scratch = memory + std::size_t(config_.lanes) * q;
  job.lanes = config_.lanes;
  job.lane_length = q;
  job.segment_length = q / argon2::kSyncPoints;
  job.passes = config_.passes;
  // Cannot wrap, as lanes * q is at most memory_kib.
  job.total_blocks = config_.lanes * q;

  if (avx2_) {
    argon2::first_blocks_avx2(h0, job, secret);
  } else {
    // Blocks 0 and 1 of each lane must be in place before the fill, which derives the later blocks
    // from them. Only the two words after H0 change between calls: j at byte 64 and the lane at
    // byte 68.
    for (std::uint32_t lane = 0; lane < config_.lanes; ++lane) {
      store_le32(h0 + 68, lane);
      for (std::uint32_t j = 0; j < 2; ++j) {
        store_le32(h0 + 64, j);
        auto* out = reinterpret_cast<std::uint8_t*>(&memory[std::size_t(lane) * q + j]);
        blake2b_long(std::span(out, sizeof(Block)), {ByteView(h0, sizeof h0)}, secret);
      }
    }
  }

  if (avx2_)
    argon2::fill_memory_avx2(job);
  else
    argon2::fill_memory_portable(job);

  // The tag hashes the XOR of every lane's last block.
  const Block* last = &memory[q - 1];
  if (config_.lanes > 1) {
    // The fill is done with its scratch by now, so a scratch block can hold the sum and the lanes'
    // own blocks stay as they were. A single lane needs no sum and is hashed straight from its
    // last block.
    Block& acc = job.scratch[argon2::kTmp];
    acc = memory[q - 1];
    for (std::uint32_t lane = 1; lane < config_.lanes; ++lane) {
      const Block& b = memory[std::size_t(lane) * q + q - 1];
      for (std::size_t k = 0; k < kBlockWords; ++k) acc.v[k] ^= b.v[k];
    }
    last = &acc;
  }
  blake2b_long(tag, {ByteView(reinterpret_cast<const std::uint8_t*>(last), sizeof(Block))}, secret);

  // This has to follow the tag, because `last` points into the memory that wipe() clears. The
  // error returns above skip it, but they come before anything is derived from the inputs.
  if (secret) {
    sodium_memzero(h0, sizeof h0);
    wipe();
  }
  return {};
}

}  // namespace klov
