/*
 * Converts message payloads to bytes and back. Encoders reserve the full size first and then
 * append the fields in wire order; the decoders read the same order through a Reader and give
 * either the whole value or a Penalty of score 100, never a partial result. In the list decoders
 * the claimed count is checked or cut to a limit before memory is reserved for it. Only the "inv"
 * and "headers" decoders test here for bytes left over after the last item.
 */
#include "net/payloads.h"

#include <algorithm>
#include <cstring>

namespace klov {
namespace {

// For input the decoder could not read; the overload taking text is for counts that read well but
// exceed a limit.
std::unexpected<Penalty> refuse(DecodeError error) { return std::unexpected(decode_penalty(error)); }

std::unexpected<Penalty> refuse(std::string text) {
  return std::unexpected(Penalty{std::move(text), 100});
}

}  // namespace

Penalty decode_penalty(DecodeError error) { return Penalty{display(error), 100}; }

Bytes encode_version(const VersionMessage& v) {
  Bytes out;
  // The fixed fields take 4 + 32 + 8 + 8 + 4 + 2 = 58 bytes. A 10-byte agent adds 1 length byte
  // and its own 10, 69 in all.
  out.reserve(58 + compact_size_len(v.user_agent.size()) + v.user_agent.size());
  write_u32(out, v.protocol);
  write_hash(out, v.genesis);
  write_u64(out, v.time);
  write_u64(out, v.nonce);
  write_u32(out, v.start_height);
  write_u16(out, v.listen_port);
  write_bytes(out, v.user_agent);
  return out;
}

// The reads must keep the order in which encode_version writes. Bytes after the user agent are not
// looked at, so a longer "version" still decodes.
std::expected<VersionMessage, Penalty> decode_version(ByteView payload) {
  Reader r(payload);
  VersionMessage v;
  auto protocol = r.read_u32();
  if (!protocol) return refuse(protocol.error());
  auto genesis = r.read_hash();
  if (!genesis) return refuse(genesis.error());
  auto time = r.read_u64();
  if (!time) return refuse(time.error());
  auto nonce = r.read_u64();
  if (!nonce) return refuse(nonce.error());
  auto height = r.read_u32();
  if (!height) return refuse(height.error());
  auto port = r.read_u16();
  if (!port) return refuse(port.error());
  // The length comes from the peer, so MAX_USER_AGENT is handed to the reader as its bound.
  auto agent = r.read_bytes(MAX_USER_AGENT);
  if (!agent) return refuse(agent.error());
  v.protocol = *protocol;
  v.genesis = *genesis;
  v.time = *time;
  v.nonce = *nonce;
  v.start_height = *height;
  v.listen_port = *port;
  v.user_agent = std::move(*agent);
  return v;
}

Bytes encode_nonce(std::uint64_t nonce) {
  Bytes out;
  write_u64(out, nonce);
  return out;
}

// Fewer than 8 bytes, an empty payload included, are refused; bytes after the first 8 are ignored.
std::expected<std::uint64_t, Penalty> decode_nonce(ByteView payload) {
  Reader r(payload);
  auto nonce = r.read_u64();
  if (!nonce) return refuse(nonce.error());
  return *nonce;
}

Bytes encode_inv(std::uint8_t kind, std::span<const Hash32> hashes) {
  Bytes out;
  // An item is one kind byte and a 32-byte hash, so two items make 1 + 2 * 33 = 67 bytes. All
  // items of one call carry the same kind.
  out.reserve(compact_size_len(hashes.size()) + hashes.size() * kInvItemSize);
  write_compact_size(out, hashes.size());
  for (const Hash32& h : hashes) {
    write_u8(out, kind);
    write_hash(out, h);
  }
  return out;
}

std::expected<std::vector<InvItem>, Penalty> decode_inv(ByteView payload) {
  Reader r(payload);
  auto count = r.read_count(kInvItemSize);
  if (!count) return refuse(count.error());
  // Stands before the reserve, so that a peer's claimed count cannot make us set aside room for
  // more than MAX_INV items. Exactly MAX_INV is accepted.
  if (*count > MAX_INV) return refuse("too many items");
  std::vector<InvItem> items;
  items.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto kind = r.read_u8();
    if (!kind) return refuse(kind.error());
    auto hash = r.read_hash();
    if (!hash) return refuse(hash.error());
    items.push_back({*kind, *hash});
  }
  // Refuses a payload whose count is smaller than what it carries, instead of dropping the rest
  // unnoticed.
  if (auto end = r.expect_end(); !end) return refuse(end.error());
  return items;
}

Bytes encode_headers(std::span<const BlockHeader> headers) {
  Bytes out;
  out.reserve(compact_size_len(headers.size()) + headers.size() * kHeaderSize);
  write_compact_size(out, headers.size());
  for (const BlockHeader& h : headers) {
    const HeaderBytes bytes = h.encode();
    write_raw(out, bytes);
  }
  return out;
}

std::expected<std::vector<BlockHeader>, Penalty> decode_headers(ByteView payload) {
  Reader r(payload);
  auto count = r.read_count(kHeaderSize);
  if (!count) return refuse(count.error());
  // The same order as in decode_inv: the limit is tested before the count sizes the vector.
  if (*count > MAX_HEADERS) return refuse("too many headers");
  std::vector<BlockHeader> headers;
  headers.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto header = read_header(r);
    if (!header) return refuse(header.error());
    headers.push_back(*header);
  }
  // The payload must end with the last header; one extra byte refuses the whole message, even when
  // every header was read.
  if (auto end = r.expect_end(); !end) return refuse(end.error());
  return headers;
}

Bytes encode_getheaders(std::span<const Hash32> locator) {
  Bytes out;
  out.reserve(compact_size_len(locator.size()) + locator.size() * Hash32::size());
  write_compact_size(out, locator.size());
  for (const Hash32& h : locator) write_hash(out, h);
  return out;
}

std::expected<std::vector<Hash32>, Penalty> decode_getheaders(ByteView payload) {
  Reader r(payload);
  auto count = r.read_count(Hash32::size());
  if (!count) return refuse(count.error());
  // A locator over the limit is refused, not shortened; an empty one passes and gives an empty
  // vector.
  if (*count > MAX_LOCATOR) return refuse("locator too long");
  std::vector<Hash32> locator;
  locator.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto hash = r.read_hash();
    if (!hash) return refuse(hash.error());
    locator.push_back(*hash);
  }
  // Unlike decode_inv and decode_headers, returns without testing for the end, so bytes after the
  // last hash are accepted.
  return locator;
}

Bytes encode_addr(std::span<const AddrEntry> entries) {
  Bytes out;
  out.reserve(compact_size_len(entries.size()) + entries.size() * kAddrEntrySize);
  write_compact_size(out, entries.size());
  for (const AddrEntry& e : entries) {
    write_u64(out, e.time);
    // Every address goes out as 16 bytes, IPv4 in its IPv6 form, which keeps all entries the same
    // size.
    write_raw(out, e.addr.ip.to_v6_bytes());
    write_u16(out, e.addr.port);
  }
  return out;
}

std::expected<std::vector<AddrEntry>, Penalty> decode_addr(ByteView payload) {
  Reader r(payload);
  auto count = r.read_count(kAddrEntrySize);
  if (!count) return refuse(count.error());
  // A count over the limit is cut, not refused: MAX_ADDR + 5 entries give the first MAX_ADDR. The
  // others stay unread, so a test for the end of the payload would refuse such a message.
  const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(*count, MAX_ADDR));
  std::vector<AddrEntry> entries;
  entries.reserve(used);
  for (std::size_t i = 0; i < used; ++i) {
    auto time = r.read_u64();
    if (!time) return refuse(time.error());
    auto ip = r.read_array<16>();
    if (!ip) return refuse(ip.error());
    auto port = r.read_u16();
    if (!port) return refuse(port.error());
    // Undoes the 16-byte form of encode_addr, so that an IPv4 address becomes plain IPv4 again and
    // does not stand beside itself as a second address.
    entries.push_back({*time, SocketAddress{IpAddress::v6(*ip).unmapped(), *port}});
  }
  return entries;
}

std::expected<Transaction, Penalty> decode_tx_message(ByteView payload) {
  auto tx = decode_transaction(payload);
  if (!tx) return refuse(tx.error());
  // The result has another error type than decode_transaction's, so the value is moved across;
  // without the move the transaction would be copied.
  return std::move(*tx);
}

std::expected<Block, Penalty> decode_block_message(ByteView payload) {
  auto block = decode_block(payload);
  if (!block) return refuse(block.error());
  return std::move(*block);
}

std::string printable_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c >= 32 && c <= 126) out.push_back(c);
  return out;
}

}  // namespace klov
