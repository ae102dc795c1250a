/*
 * Checks how wire frames are built and read back: a 24-byte header (4 start bytes, 12 command
 * bytes, 4 length bytes, 4 checksum bytes) and then the payload. Frames come from frame_message
 * through a small helper and go into a Feed, whose callback serves them to read_message in pieces
 * of a chosen size. The Feed keeps its position and the largest request it saw, so the tests can
 * check how much was consumed and asked for as well as the message or fault returned.
 */
#include "net/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sha2.h"
#include "params/params.h"
#include "test_util.h"

namespace klov {
namespace {

using test::hex;

const MessageStart kRegtest = Params::regtest().message_start;

// Serves a byte string in pieces of at most `step` bytes and counts what was taken.
struct Feed {
  Bytes data;
  std::size_t step = 1 << 20;
  std::size_t pos = 0;
  std::size_t largest_ask = 0;
  // The callback captures this, so the Feed must outlive it and must not move. Callbacks made from
  // one Feed share pos, which lets a second read_message go on where the first one stopped.
  ReadSome reader() {
    return [this](std::span<std::uint8_t> out) {
      largest_ask = std::max(largest_ask, out.size());
      // With 24 bytes asked, a step of 7 and 3 bytes left, n is 3. Once the data is used up n is
      // 0, which read_message reports as Closed.
      const std::size_t n = std::min({out.size(), step, data.size() - pos});
      std::copy_n(data.begin() + pos, n, out.begin());
      pos += n;
      return n;
    };
  }
};

// The result is dereferenced unchecked, so the command and payload must be ones frame_message
// accepts.
Bytes frame_bytes(std::string_view command, const Bytes& payload, MessageStart start = kRegtest) {
  return *frame_message(start, command, payload);
}

TEST(Frame, LayoutOnTheWire) {
  const Bytes empty = frame_bytes("verack", {});
  ASSERT_EQ(empty.size(), 24u);
  // The six letters of the command are filled up with NULs to 12 bytes; a frame without payload
  // still carries a checksum.
  EXPECT_EQ(empty, hex("fb726b6c" "76657261636b000000000000" "00000000" "5df6e0e2"));
  // Each network's message start, byte for byte.
  const Bytes main_frame = frame_bytes("ping", {}, Params::main().message_start);
  EXPECT_EQ(Bytes(main_frame.begin(), main_frame.begin() + 4), hex("f96b6c34"));
  const Bytes test_frame = frame_bytes("ping", {}, Params::test().message_start);
  EXPECT_EQ(Bytes(test_frame.begin(), test_frame.begin() + 4), hex("fa746b34"));

  const Bytes ping = frame_bytes("ping", hex("0102030405060708"));
  EXPECT_EQ(ping.size(), 32u);
  // The length sits at offset 16, low byte first: 8 becomes 08 00 00 00.
  EXPECT_EQ(Bytes(ping.begin() + 16, ping.begin() + 20), hex("08000000"));
  // The checksum at offset 20 is the first four bytes of sha256d over the payload alone; the
  // header is not covered.
  const Hash32 d = sha256d(hex("0102030405060708"));
  EXPECT_EQ(Bytes(ping.begin() + 20, ping.begin() + 24), Bytes(d.bytes.begin(), d.bytes.begin() + 4));
}

TEST(Frame, CommandNames) {
  const struct {
    Bytes field;
    std::string name;
  } cases[] = {
      {hex("76657261636b00ff01020304"), "verack"},      // bytes after the NUL ignored
      {hex("676574686561646572737878"), "getheadersxx"},  // 12 bytes, no NUL
      {hex("000000000000000000000000"), ""},
      {hex("61ff6200000000000000000000"), "a\xEF\xBF\xBD" "b"},
      {hex("e282ac41e28200000000000000"), "\xE2\x82\xAC" "A\xEF\xBF\xBD"},  // a cut sequence is one U+FFFD
      {hex("eda080000000000000000000"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 12> field;
    // Exactly 12 bytes are taken, the width of the field, so a literal must hold at least 12 and a
    // thirteenth is dropped.
    std::copy_n(c.field.begin(), 12, field.begin());
    EXPECT_EQ(command_name(field), c.name);
  }
}

TEST(Frame, ReadsWhateverThePieces) {
  const Bytes payload(5000, 0x42);
  Bytes stream = frame_bytes("inv", payload);
  const Bytes second = frame_bytes("verack", {});
  stream.insert(stream.end(), second.begin(), second.end());
  // The stream is 5048 bytes. Steps of 1 and 7 cut inside header fields, 24 ends just at the
  // header, 1000 splits the payload, and 100000 leaves the piece size to read_message's own
  // requests.
  for (std::size_t step : {1u, 7u, 24u, 1000u, 100000u}) {
    Feed feed{stream, step};
    auto first = read_message(feed.reader(), kRegtest, MAX_PAYLOAD);
    ASSERT_TRUE(first) << step;
    EXPECT_EQ(first->command, "inv");
    EXPECT_EQ(first->payload, payload);
    auto next = read_message(feed.reader(), kRegtest, MAX_PAYLOAD);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->command, "verack");
    EXPECT_TRUE(next->payload.empty());
    // Running out exactly between two frames gives the same fault as a frame cut short.
    EXPECT_EQ(read_message(feed.reader(), kRegtest, MAX_PAYLOAD), std::unexpected(FrameFault::Closed));
  }
}

TEST(Frame, LimitsAndFaults) {
  // The length equal to the limit is read; one more ends before any payload byte.
  Feed at_limit{frame_bytes("version", Bytes(1024, 1))};
  EXPECT_TRUE(read_message(at_limit.reader(), kRegtest, MAX_PAYLOAD_BEFORE_HANDSHAKE));
  Feed over{frame_bytes("version", Bytes(1025, 1))};
  EXPECT_EQ(read_message(over.reader(), kRegtest, MAX_PAYLOAD_BEFORE_HANDSHAKE),
            std::unexpected(FrameFault::TooLong));
  EXPECT_EQ(over.pos, 24u);
  // A length of 1025 passes once the caller hands in the larger limit.
  Feed after{frame_bytes("inv", Bytes(1025, 1))};
  EXPECT_TRUE(read_message(after.reader(), kRegtest, MAX_PAYLOAD));

  Feed main_net{frame_bytes("ping", Bytes(8, 0), Params::main().message_start)};
  EXPECT_EQ(read_message(main_net.reader(), kRegtest, MAX_PAYLOAD), std::unexpected(FrameFault::BadStart));
  Bytes bad_sum = frame_bytes("ping", Bytes(8, 0));
  // Byte 22 lies in the checksum field, so start, length and payload stay intact and only the
  // checksum comparison can fail.
  bad_sum[22] ^= 1;
  Feed sum{bad_sum};
  EXPECT_EQ(read_message(sum.reader(), kRegtest, MAX_PAYLOAD), std::unexpected(FrameFault::BadChecksum));
  Bytes cut = frame_bytes("ping", Bytes(8, 0));
  cut.pop_back();
  Feed short_feed{cut};
  EXPECT_EQ(read_message(short_feed.reader(), kRegtest, MAX_PAYLOAD), std::unexpected(FrameFault::Closed));
  const Bytes whole = frame_bytes("ping", {});
  // Ten bytes end inside the command field, before any length is known.
  Feed half_header{Bytes(whole.begin(), whole.begin() + 10)};
  EXPECT_EQ(read_message(half_header.reader(), kRegtest, MAX_PAYLOAD), std::unexpected(FrameFault::Closed));
}

TEST(Frame, AnnouncedLengthIsNeverAllocatedAtOnce) {
  // A header announcing 4,200,000 bytes followed by 100 bytes.
  Bytes stream = frame_bytes("block", {});
  // Only the length field is overwritten. The checksum still belongs to an empty payload, but the
  // bytes run out first, so the fault is Closed and not BadChecksum.
  store_le32(stream.data() + 16, MAX_PAYLOAD);
  stream.resize(stream.size() + 100, 7);
  Feed feed{stream};
  EXPECT_EQ(read_message(feed.reader(), kRegtest, MAX_PAYLOAD), std::unexpected(FrameFault::Closed));
  EXPECT_LE(feed.largest_ask, kPayloadReadChunk);
}

// The storage follows the bytes that came, reported before each growth, and never passes
// the announced length, however far the sender got.
TEST(Frame, StorageGrowsWithTheBytesUpToTheAnnouncedLength) {
  const Bytes whole = frame_bytes("block", Bytes(MAX_PAYLOAD, 3));
  for (std::size_t sent : {100u, 1'000'000u, 4'199'000u, unsigned(MAX_PAYLOAD)}) {
    Feed feed{Bytes(whole.begin(), whole.begin() + 24 + sent), 100'000};
    std::size_t reported = 0;
    const auto got = read_message(feed.reader(), kRegtest, MAX_PAYLOAD, [&](std::size_t added) {
      reported += added;
      return true;
    });
    // Storage may run ahead of the data by doubling, but no further: after 1,000,000 bytes at most
    // 2,000,000 are reported, or one read chunk if that is larger.
    EXPECT_LE(reported, std::max<std::size_t>(kPayloadReadChunk, 2 * sent)) << sent;
    // This bound matters near the end: for 4,199,000 bytes sent, doubling alone would permit
    // 8,398,000.
    EXPECT_LT(reported, MAX_PAYLOAD + 4096) << sent;  // whole pages at most
    ASSERT_EQ(got.has_value(), sent == MAX_PAYLOAD);
    if (got) {
      // The reports add up to the real capacity, so a caller that charges memory through the
      // callback neither misses nor double counts any.
      EXPECT_EQ(got->payload.capacity(), reported);
    }
  }
  // A refused growth ends the read.
  Feed feed{whole};
  EXPECT_EQ(read_message(feed.reader(), kRegtest, MAX_PAYLOAD, [](std::size_t) { return false; }),
            std::unexpected(FrameFault::Closed));
  // Only the header was taken: permission is asked before the first payload byte is read.
  EXPECT_EQ(feed.pos, 24u);
}

}  // namespace
}  // namespace klov
