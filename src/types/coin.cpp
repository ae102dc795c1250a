/*
 * Stores a coin as height, flag, value, version and length-prefixed program, and reads the fields
 * back in that order. encode_into and read_coin work inside a longer stream, while encode_coin and
 * decode_coin handle a buffer that holds one coin and nothing else.
 */
#include "types/coin.h"

#include "types/transaction.h"

namespace klov {

void Coin::encode_into(Bytes& out) const {
  write_u32(out, height);
  write_u8(out, coinbase ? 1 : 0);
  write_u64(out, value);
  write_u8(out, version);
  write_bytes(out, program);
}

Bytes encode_coin(const Coin& coin) {
  Bytes out;
  // 15 is the 14 fixed bytes plus a one-byte length, which is enough for programs up to
  // kMaxProgramLen.
  out.reserve(15 + coin.program.size());
  coin.encode_into(out);
  return out;
}

Decoded<Coin> read_coin(Reader& r) {
  Coin c;
  auto height = r.read_u32();
  if (!height) return std::unexpected(height.error());
  auto flag = r.read_u8();
  if (!flag) return std::unexpected(flag.error());
  auto value = r.read_u64();
  if (!value) return std::unexpected(value.error());
  auto version = r.read_u8();
  if (!version) return std::unexpected(version.error());
  auto program = r.read_bytes(kMaxProgramLen);
  if (!program) return std::unexpected(program.error());
  c.height = *height;
  // A flag byte of 2 becomes true and is written back as 1, so re-encoding need not repeat the
  // input.
  c.coinbase = *flag != 0;
  c.value = *value;
  c.version = *version;
  c.program = std::move(*program);
  return c;
}

Decoded<Coin> decode_coin(ByteView data) {
  // The 14 fixed bytes must all be there before the program is looked at.
  if (data.size() < 14) return std::unexpected(DecodeError::UnexpectedEnd);
  Reader r(data);
  auto coin = read_coin(r);
  if (!coin) return coin;
  if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  return coin;
}

}  // namespace klov
