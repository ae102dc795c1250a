// The input of fuzz_peer_messages, shared with the seed generator: one flag byte, then
// messages, each a command byte (an index into kPeerCommands), a 2-byte little-endian
// length and that many payload bytes (fewer at the end of the input).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ser/bytes.h"

namespace klov::fuzz {

inline constexpr std::array<std::string_view, 16> kPeerCommands = {
    "version",  "verack", "ping",  "pong",    "addr",       "getaddr", "inv",   "getdata",
    "notfound", "tx",     "block", "headers", "getheaders", "mempool", "alert",
    "version",  // with the node's own nonce written over bytes 44..51 of the payload
};
inline constexpr std::uint8_t kOwnNonceVersion = 15;

// The flag byte.
inline constexpr std::uint8_t kInbound = 1;   // the peer connected to us
inline constexpr std::uint8_t kRoutable = 2;  // from a public address, else from loopback
inline constexpr std::uint8_t kPinged = 4;    // our ping with kPingNonce waits for its pong
inline constexpr std::uint64_t kPingNonce = 42;

inline void append_message(Bytes& script, std::uint8_t command, ByteView payload) {
  script.push_back(command);
  script.push_back(static_cast<std::uint8_t>(payload.size()));
  script.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  script.insert(script.end(), payload.begin(), payload.end());
}

}  // namespace klov::fuzz
