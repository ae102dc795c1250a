/*
 * Builds one wire frame from a command and a payload, and reads one frame back through a read
 * function the caller supplies. Reading runs in stages: the fixed header, the start and limit
 * tests, the payload in chunks, the checksum, and last the command as text. A Payload fills by
 * repeating grow_towards, room and added, so storage is obtained as bytes arrive. The first stage
 * that fails ends the read with its FrameFault and no message.
 */
#include "net/frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "crypto/sha2.h"

namespace klov {
namespace {

// Length of the well-formed sequence at text[pos], or of its longest malformed prefix
// (at least 1) with valid = false: the maximal subpart that one U+FFFD replaces.
std::size_t utf8_step(ByteView text, std::size_t pos, bool& valid) {
  const std::uint8_t b0 = text[pos];
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  // Leads 0x80 to 0xC1 and 0xF5 to 0xFF fit no branch and count as one malformed byte. The
  // narrowed second-byte ranges shut out overlong forms (0xE0, 0xF0), surrogates (0xED) and values
  // past U+10FFFF (0xF4).
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < len && pos + i < text.size(); ++i) {
    const std::uint8_t b = text[pos + i];
    const std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives 2 here, and 41 is then read afresh as the
    // letter A.
    if (b < min || b > max) return i;
  }
  valid = i == len;
  return i;
}

// Reads exactly out.size() bytes.
bool read_exact(const ReadSome& read, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = read(out.subspan(done));
    if (n == 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

MessageHeader parse_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
  MessageHeader h;
  std::memcpy(h.start.data(), bytes.data(), 4);
  std::memcpy(h.command.data(), bytes.data() + 4, kCommandSize);
  h.length = load_le32(bytes.data() + 16);
  std::memcpy(h.checksum.data(), bytes.data() + 20, 4);
  return h;
}

std::array<std::uint8_t, 4> payload_checksum(ByteView payload) {
  const Hash32 digest = sha256d(payload);
  return {digest.bytes[0], digest.bytes[1], digest.bytes[2], digest.bytes[3]};
}

Frame frame_message(const MessageStart& start, std::string_view command, ByteView payload) {
  assert(command.size() <= kCommandSize);
  auto frame = std::make_shared<Bytes>(kFrameHeaderSize + payload.size());
  std::uint8_t* p = frame->data();
  std::memcpy(p, start.data(), 4);
  // Nothing here writes the rest of a shorter command's field, so its NUL padding relies on the
  // buffer starting out zeroed.
  std::memcpy(p + 4, command.data(), command.size());
  store_le32(p + 16, static_cast<std::uint32_t>(payload.size()));
  const auto sum = payload_checksum(payload);
  std::memcpy(p + 20, sum.data(), 4);
  if (!payload.empty()) std::memcpy(p + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

std::string command_name(std::span<const std::uint8_t, kCommandSize> field) {
  std::size_t end = 0;
  while (end < field.size() && field[end] != 0) ++end;
  const ByteView text = ByteView(field).first(end);
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    bool valid;
    const std::size_t n = utf8_step(text, pos, valid);
    if (valid) out.append(reinterpret_cast<const char*>(text.data() + pos), n);
    else out += "\xEF\xBF\xBD";
    pos += n;
  }
  return out;
}

bool operator==(const Payload& a, ByteView b) { return std::ranges::equal(a.view(), b); }
bool operator==(const Payload& a, const Payload& b) { return a == b.view(); }

std::optional<std::size_t> Payload::grow_towards(std::size_t length) {
  if (!room().empty()) return 0;
  const std::size_t before = capacity();
  // The length chooses between heap and pages, so it must stay the same from the first call for a
  // payload to the last.
  if (length <= kPayloadReadChunk) {
    heap_.resize(length);
    return heap_.capacity() - before;
  }
  // Pages from the start: the heap never holds a part of a long payload.
  const std::size_t target = std::min(length, std::max(2 * before, kPayloadReadChunk));
  // For a length of 200,000 the successive targets are 65,536, 131,072 and 200,000.
  if (!pages_.reserve(target)) return std::nullopt;
  return pages_.capacity() - before;
}

std::span<std::uint8_t> Payload::room() {
  if (paged()) return {pages_.data() + size_, pages_.capacity() - size_};
  return std::span(heap_).subspan(size_);
}

std::expected<Message, FrameFault> read_message(const ReadSome& read, const MessageStart& start,
                                                std::uint32_t limit, const GrowPayload& grow) {
  std::array<std::uint8_t, kFrameHeaderSize> raw;
  if (!read_exact(read, raw)) return std::unexpected(FrameFault::Closed);
  const MessageHeader header = parse_header(raw);
  if (header.start != start) return std::unexpected(FrameFault::BadStart);
  if (header.length > limit) return std::unexpected(FrameFault::TooLong);

  Message message;
  Payload& payload = message.payload;
  while (payload.size() < header.length) {
    const auto added = payload.grow_towards(header.length);
    // A length of 0 never gets here, yet its checksum is still compared below.
    if (!added || (*added > 0 && grow && !grow(*added))) return std::unexpected(FrameFault::Closed);
    const std::span<std::uint8_t> room = payload.room();
    // Paged room can reach past the announced length through rounding; the middle term keeps the
    // read from taking bytes of the next frame.
    const std::size_t want = std::min({kPayloadReadChunk, header.length - payload.size(), room.size()});
    const std::size_t n = read(room.first(want));
    if (n == 0) return std::unexpected(FrameFault::Closed);
    payload.added(n);
  }
  if (payload_checksum(payload) != header.checksum) return std::unexpected(FrameFault::BadChecksum);
  message.command = command_name(header.command);
  return message;
}

}  // namespace klov
