// libFuzzer target: address parsing and signature verification on arbitrary bytes.
// Neither may crash or read out of bounds, and a parsed address re-encodes to a text that
// parses to the same KeyHash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "crypto/mldsa87.h"

namespace {

using namespace klov;

const mldsa87::KeyPair& fixed_key() {
  static const mldsa87::KeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    return derive_keypair(seed, 0);
  }();
  return pair;
}

void check_address(std::string_view text) {
  for (std::string_view prefix : {"klov", "tklov", "rklov"}) {
    const auto parsed = parse_address(prefix, text);
    if (!parsed) continue;
    if ((parsed->bytes[27] & 0x0F) != 0) __builtin_trap();
    const auto again = parse_address(prefix, encode_address(prefix, *parsed));
    if (!again || *again != *parsed) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_address(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size < 2) return 0;

  // Byte 0 picks the layout, byte 1 the context length; the rest is split into public
  // key, signature and message, each as much as there is up to its real size.
  const std::uint8_t mode = data[0];
  const std::size_t ctx_len = data[1];
  ByteView rest(data + 2, size - 2);
  auto take = [&](std::size_t n) {
    const ByteView part = rest.first(std::min(n, rest.size()));
    rest = rest.subspan(part.size());
    return part;
  };
  const ByteView ctx = take(ctx_len);
  const std::string context(ctx.begin(), ctx.end());
  if (mode & 1) {
    // Against a real key, so decoding and the arithmetic past the size checks run.
    const ByteView sig = take(mldsa87::kSignatureSize);
    (void)verify_signature(fixed_key().public_key, rest, sig, context);
  } else {
    const ByteView pk = take(mldsa87::kPublicKeySize);
    const ByteView sig = take(mldsa87::kSignatureSize);
    (void)verify_signature(pk, rest, sig, context);
  }
  return 0;
}
