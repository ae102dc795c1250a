// Frames of the peer protocol: a 24-byte header (message start, NUL-padded command,
// payload length, checksum) and the payload; building one, and reading one from a
// connection as its bytes arrive.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/pages.h"
#include "ser/bytes.h"
#include "ser/reader.h"

namespace klov {

using MessageStart = std::array<std::uint8_t, 4>;  // in wire order, compared as a whole

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kCommandSize = 12;
// Payload limits: while the peer is not ready, and once it is. A length equal to the
// limit is read.
inline constexpr std::uint32_t MAX_PAYLOAD_BEFORE_HANDSHAKE = 1'024;
inline constexpr std::uint32_t MAX_PAYLOAD = 4'200'000;

// A whole frame, immutable and shared, so one frame can be queued to many peers.
using Frame = std::shared_ptr<const Bytes>;

struct MessageHeader {
  MessageStart start{};
  std::array<std::uint8_t, kCommandSize> command{};
  std::uint32_t length = 0;
  std::array<std::uint8_t, 4> checksum{};
};

MessageHeader parse_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes);

// The first 4 bytes of sha256d of the payload.
std::array<std::uint8_t, 4> payload_checksum(ByteView payload);

// The frame of 24 + payload length bytes. Requires: the command has at most 12 bytes.
Frame frame_message(const MessageStart& start, std::string_view command, ByteView payload);

// The bytes of the field up to the first NUL (all 12 without one), read as UTF-8 with
// each malformed sequence replaced by U+FFFD; what follows the NUL is ignored.
std::string command_name(std::span<const std::uint8_t, kCommandSize> field);

// Why a frame could not be read. All of them end the connection quietly.
enum class FrameFault : std::uint8_t {
  Closed,       // end of stream, a read error or a time-out before the frame was whole
  BadStart,     // another network's message start
  TooLong,      // a length above the limit; no payload byte was read
  BadChecksum,
};

// The bytes read per call while a payload comes in.
inline constexpr std::size_t kPayloadReadChunk = 64 * 1024;

// A received payload. Its storage grows with what arrives and never past the announced
// length, so a peer that announces a long payload and sends little costs little. One
// longer than kPayloadReadChunk lives in pages of its own, given back to the system
// when the payload is dropped: a connection that once took a large frame keeps none of
// it in the allocator.
class Payload {
 public:
  Payload() = default;

  const std::uint8_t* data() const { return paged() ? pages_.data() : heap_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of storage held.
  std::size_t capacity() const { return paged() ? pages_.capacity() : heap_.capacity(); }
  ByteView view() const { return {data(), size_}; }
  operator ByteView() const { return view(); }
  friend bool operator==(const Payload& a, const Payload& b);
  friend bool operator==(const Payload& a, ByteView b);

  // Storage for `length` bytes in all, grown as far as the next read needs: doubling,
  // but never past `length` (rounded up to whole pages once paged). Gives the storage added (0 when none was needed); none
  // when the system has no memory left.
  std::optional<std::size_t> grow_towards(std::size_t length);
  // The free room behind the bytes held.
  std::span<std::uint8_t> room();
  void added(std::size_t n) { size_ += n; }

 private:
  bool paged() const { return pages_.capacity() != 0; }

  Bytes heap_;  // a payload read up to kPayloadReadChunk, sized at once
  PageBuffer pages_;
  std::size_t size_ = 0;
};

struct Message {
  std::string command;
  Payload payload;
};

// Reads up to out.size() bytes into out and gives how many; 0 at the end of the stream
// or on any failure.
using ReadSome = std::function<std::size_t(std::span<std::uint8_t> out)>;

// Told before the payload's storage grows, with the bytes it adds; the first call comes
// before the first payload byte is read. A false answer ends the read as Closed.
using GrowPayload = std::function<bool(std::size_t added)>;

// Reads exactly one frame: the header, the start and limit tests, the payload and its
// checksum. Storage the system will not give ends the read as Closed too.
std::expected<Message, FrameFault> read_message(const ReadSome& read, const MessageStart& start,
                                                std::uint32_t limit, const GrowPayload& grow = {});

}  // namespace klov
