// The byte layout of every message payload of the peer protocol, both ways. Decoders
// check each count against the bytes left before anything is reserved and refuse with
// the exact Penalty a peer earns; encoders never fail. All integers are little-endian,
// hashes travel as their 32 stored bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/outcome.h"
#include "params/version.h"
#include "platform/socket_address.h"
#include "ser/bytes.h"
#include "types/block.h"
#include "types/transaction.h"

namespace klov {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// "/klov:" + the program's version + "/".
inline const std::string USER_AGENT = "/klov:" + std::string(KLOV_VERSION) + "/";
inline constexpr std::size_t MAX_USER_AGENT = 128;

inline constexpr std::size_t MAX_ADDR = 500;
inline constexpr std::size_t MAX_INV = 1'000;
inline constexpr std::size_t MAX_HEADERS = 2'000;
inline constexpr std::size_t MAX_LOCATOR = 200;

inline constexpr std::uint8_t INV_TX = 1;
inline constexpr std::uint8_t INV_BLOCK = 2;
inline constexpr std::size_t kInvItemSize = 33;
inline constexpr std::size_t kAddrEntrySize = 26;

// Kind 1 names a txid, kind 2 a block id; other kinds decode and are passed over.
struct InvItem {
  std::uint8_t kind = 0;
  Hash32 hash;
  friend bool operator==(const InvItem&, const InvItem&) = default;
};

// One "addr" record. On the wire an IPv4 address travels in its IPv4-mapped form and
// comes back as IPv4.
struct AddrEntry {
  std::uint64_t time = 0;  // unix seconds
  SocketAddress addr;
  friend bool operator==(const AddrEntry&, const AddrEntry&) = default;
};

struct VersionMessage {
  std::uint32_t protocol = PROTOCOL_VERSION;
  Hash32 genesis;
  std::uint64_t time = 0;
  std::uint64_t nonce = 0;
  std::uint32_t start_height = 0;
  std::uint16_t listen_port = 0;
  Bytes user_agent;  // as sent; see printable_ascii
  friend bool operator==(const VersionMessage&, const VersionMessage&) = default;
};

// 71 bytes with our user agent.
Bytes encode_version(const VersionMessage& v);
// Fields in order, each "unexpected end of data" when it does not fit (so anything
// shorter than 59 bytes), a user agent above 128 bytes "byte string too long"; bytes
// after the user agent are ignored.
std::expected<VersionMessage, Penalty> decode_version(ByteView payload);

// "ping" and "pong": the nonce as 8 bytes.
Bytes encode_nonce(std::uint64_t nonce);
// The first 8 bytes; fewer is "unexpected end of data", more are ignored.
std::expected<std::uint64_t, Penalty> decode_nonce(ByteView payload);

// "inv", "getdata", "notfound": compact count, then the items, each kind then hash.
Bytes encode_inv(std::uint8_t kind, std::span<const Hash32> hashes);
// Refuses, first failure wins: a bad compact size; fewer than count x 33 bytes left
// ("count exceeds data"); a count above 1,000 ("too many items", without the decode
// prefix); bytes after the last item ("trailing data").
std::expected<std::vector<InvItem>, Penalty> decode_inv(ByteView payload);

// "headers": compact count, then the 88-byte headers. Requires: not empty.
Bytes encode_headers(std::span<const BlockHeader> headers);
// Refuses a bad count (also one the bytes cannot hold at 88 each), a count above 2,000
// ("too many headers"), and bytes after the last header ("trailing data").
std::expected<std::vector<BlockHeader>, Penalty> decode_headers(ByteView payload);

// "getheaders": compact count, then the locator hashes, newest first.
Bytes encode_getheaders(std::span<const Hash32> locator);
// Refuses a bad count and a count above 200 ("locator too long"); bytes after the
// locator are ignored.
std::expected<std::vector<Hash32>, Penalty> decode_getheaders(ByteView payload);

// "addr": compact count, then 26-byte records (time, 16 address bytes, port).
Bytes encode_addr(std::span<const AddrEntry> entries);
// Refuses a bad count (also one the bytes cannot hold at 26 each); gives the first 500
// records at most and ignores everything after them.
std::expected<std::vector<AddrEntry>, Penalty> decode_addr(ByteView payload);

// "tx" and "block": the full encodings, trailing bytes refused.
std::expected<Transaction, Penalty> decode_tx_message(ByteView payload);
std::expected<Block, Penalty> decode_block_message(ByteView payload);

// The text without any character outside space to tilde (32..126). Read as UTF-8, every
// byte of a multi-byte or malformed sequence lies outside that range, so this is the
// text's printable ASCII whatever it holds.
std::string printable_ascii(std::string_view text);

}  // namespace klov
