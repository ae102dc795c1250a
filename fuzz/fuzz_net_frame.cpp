// The frame reader over any byte stream cut into any pieces: it reads frames or stops at
// a fault, never takes a payload above the limit or with a wrong checksum, never asks
// for more than one chunk at a time, and every frame it reads frames back to itself.
#include <algorithm>

#include "net/frame.h"
#include "params/params.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const MessageStart start = Params::regtest().message_start;
  // The first byte picks the limit, the second the largest piece a read returns.
  const std::uint32_t limit = (data[0] & 1) != 0 ? MAX_PAYLOAD : MAX_PAYLOAD_BEFORE_HANDSHAKE;
  const std::size_t step = std::size_t(data[1]) + 1;
  ByteView stream(data + 2, size - 2);
  std::size_t pos = 0;
  const ReadSome read = [&](std::span<std::uint8_t> out) -> std::size_t {
    check(!out.empty() && out.size() <= std::max(kPayloadReadChunk, kFrameHeaderSize));
    const std::size_t n = std::min({out.size(), step, stream.size() - pos});
    std::copy_n(stream.begin() + pos, n, out.begin());
    pos += n;
    return n;
  };
  for (;;) {
    const std::size_t frame_start = pos;
    auto message = read_message(read, start, limit);
    if (!message) break;
    check(message->payload.size() <= limit);
    check(pos - frame_start == kFrameHeaderSize + message->payload.size());
    std::array<std::uint8_t, 4> sum;
    std::copy_n(stream.begin() + frame_start + 20, 4, sum.begin());
    check(payload_checksum(message->payload) == sum);
    if (message->command.size() <= kCommandSize &&
        message->command.find('\0') == std::string::npos) {
      const Frame again = frame_message(start, message->command, message->payload);
      std::size_t at = 0;
      auto back = read_message(
          [&](std::span<std::uint8_t> out) -> std::size_t {
            const std::size_t n = std::min(out.size(), again->size() - at);
            std::copy_n(again->begin() + at, n, out.begin());
            at += n;
            return n;
          },
          start, limit);
      check(back && back->command == message->command && back->payload == message->payload);
    }
  }
  return 0;
}
