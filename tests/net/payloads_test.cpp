/*
 * Checks the wire format of each message payload in both directions, without a node. Encoders are
 * compared with exact sizes and bytes, and decoders must give back what was encoded. Malformed
 * payloads go through expect_refusals, which wants a penalty of 100 with an exact text. Several of
 * them break two rules at once, so the text also fixes which check comes first. The decoders
 * differ on surplus bytes: version, ping, getheaders and addr ignore them, while inv, headers, tx
 * and block refuse them.
 */
#include "net/payloads.h"

#include <gtest/gtest.h>

#include "params/params.h"
#include "test_util.h"

namespace klov {
namespace {

using test::hex;

Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// A compact count followed by n fill bytes.
Bytes counted(std::uint64_t count, std::size_t n) {
  // The count and the fill are independent, so a payload can claim more than it holds: counted(2,
  // 26) announces two addr records and carries the bytes of one.
  Bytes out;
  write_compact_size(out, count);
  out.resize(out.size() + n, 0x11);
  return out;
}

Bytes with_tail(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0xAA);
  return b;
}

VersionMessage sample_version() {
  VersionMessage v;
  v.genesis = Params::regtest().genesis_hash;
  v.time = 1'800'000'000;
  // Eight different bytes make the byte order visible in the layout test.
  v.nonce = 0x0102030405060708;
  v.start_height = 77;
  v.listen_port = 29483;
  v.user_agent = Bytes(USER_AGENT.begin(), USER_AGENT.end());
  return v;
}

// One payload that must be refused: name labels the case in a failure message, text is the exact
// reason expected in the penalty.
struct Refusal {
  const char* name;
  Bytes payload;
  std::string text;
};

template <class Decode>
void expect_refusals(Decode decode, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto got = decode(ByteView(c.payload));
    // A payload that decodes by mistake ends the helper here, since got then has no error to read;
    // the remaining cases are not run.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), (Penalty{c.text, 100})) << c.name;
  }
}

TEST(Payloads, UserAgentAndVersionLayout) {
  EXPECT_EQ(USER_AGENT, "/klov:0.5.9/");
  const VersionMessage v = sample_version();
  const Bytes bytes = encode_version(v);
  // 58 bytes of fixed fields, one length byte and the 12 characters of the user agent make 71.
  ASSERT_EQ(bytes.size(), 71u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), hex("01000000"));
  EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.begin() + 52), hex("0807060504030201"));
  // Height 77 is 4d in four little-endian bytes, and port 29483 is 0x732b, sent as 2b 73.
  EXPECT_EQ(Bytes(bytes.begin() + 52, bytes.begin() + 58), hex("4d0000002b73"));
  EXPECT_EQ(bytes[58], 12);
  EXPECT_EQ(decode_version(bytes), v);
  // Bytes after the user agent are read past.
  EXPECT_EQ(decode_version(with_tail(bytes, 9)), v);
}

TEST(Payloads, VersionRefusals) {
  const Bytes good = encode_version(sample_version());
  // The first 58 bytes are all that precedes the user agent, so each variant below appends its own
  // agent to a valid start. 128 bytes is the longest one accepted.
  Bytes agent128 = Bytes(good.begin(), good.begin() + 58);
  write_bytes(agent128, Bytes(128, 'x'));
  EXPECT_TRUE(decode_version(agent128));
  Bytes agent129 = Bytes(good.begin(), good.begin() + 58);
  write_bytes(agent129, Bytes(129, 'x'));
  Bytes short_agent = Bytes(good.begin(), good.begin() + 58);
  // The length byte promises 10 characters but only 5 follow.
  short_agent.push_back(10);
  short_agent.resize(short_agent.size() + 5, 'y');
  expect_refusals(decode_version, {
      {"empty", {}, "decode error: unexpected end of data"},
      {"58 bytes", Bytes(good.begin(), good.begin() + 58), "decode error: unexpected end of data"},
      {"cut in the genesis", Bytes(good.begin(), good.begin() + 20), "decode error: unexpected end of data"},
      {"agent of 129", agent129, "decode error: byte string too long"},
      {"agent cut short", short_agent, "decode error: unexpected end of data"},
  });
}

TEST(Payloads, PingAndPongNonce) {
  EXPECT_EQ(encode_nonce(0x1122334455667788), hex("8877665544332211"));
  EXPECT_EQ(decode_nonce(hex("8877665544332211")), 0x1122334455667788u);
  // A 12-byte ping is its first 8 bytes.
  EXPECT_EQ(decode_nonce(hex("0100000000000000ffffffff")), 1u);
  expect_refusals(decode_nonce, {{"7 bytes", hex("01020304050607"), "decode error: unexpected end of data"},
                                 {"empty", {}, "decode error: unexpected end of data"}});
}

TEST(Payloads, InvRoundTripAndKinds) {
  const std::vector<Hash32> hashes = {hash_of(1), hash_of(2)};
  const Bytes tx_inv = encode_inv(INV_TX, hashes);
  // One count byte, then 33 bytes an item: a kind byte and a 32-byte hash.
  ASSERT_EQ(tx_inv.size(), 1 + 2 * 33u);
  auto items = decode_inv(tx_inv);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<InvItem>{{1, hash_of(1)}, {1, hash_of(2)}}));
  // Unknown kinds decode; an empty list is a list.
  Bytes odd = counted(1, 0);
  odd.push_back(7);
  write_hash(odd, hash_of(3));
  EXPECT_EQ(decode_inv(odd), (std::vector<InvItem>{{7, hash_of(3)}}));
  EXPECT_EQ(decode_inv(hex("00")), std::vector<InvItem>{});
  // 1,000 items is the limit, not beyond it.
  EXPECT_TRUE(decode_inv(encode_inv(INV_BLOCK, std::vector<Hash32>(1000, hash_of(9)))));
}

TEST(Payloads, InvRefusalsInOrder) {
  const Bytes full1001 = encode_inv(INV_TX, std::vector<Hash32>(1001, hash_of(5)));
  Bytes short1001 = full1001;
  // Drops exactly one item, so the count still says 1,001 while 1,000 are present.
  short1001.resize(short1001.size() - 33);
  // The count is compared with the data before it is compared with the limit: the short list of
  // 1,001 breaks both rules and reports the missing data. In fd 05 00 the value 5 takes three
  // bytes where one would do, and the five items it announces are present, so the encoding of the
  // size is the only fault. Half an item means 49 bytes where two items need 66.
  expect_refusals(decode_inv, {
      {"empty", {}, "decode error: unexpected end of data"},
      {"cut count", hex("fd05"), "decode error: unexpected end of data"},
      {"fd 05 00", with_tail(hex("fd0500"), 5 * 33), "decode error: non-canonical size"},
      {"1,001 of 1,001", full1001, "too many items"},
      {"1,001 of 1,000", short1001, "decode error: count exceeds data"},
      {"half an item", counted(2, 33 + 16), "decode error: count exceeds data"},
      {"trailing", with_tail(encode_inv(1, std::vector<Hash32>(2, hash_of(1))), 1),
       "decode error: trailing data"},
  });
}

TEST(Payloads, Headers) {
  BlockHeader h = Params::regtest().genesis.header;
  const std::vector<BlockHeader> run(2000, h);
  const Bytes bytes = encode_headers(run);
  // A count of 2,000 no longer fits the one-byte form and takes three bytes; each header is 88.
  EXPECT_EQ(bytes.size(), 3 + 2000 * 88u);
  EXPECT_EQ(decode_headers(bytes), run);
  EXPECT_EQ(decode_headers(hex("00")), std::vector<BlockHeader>{});

  const Bytes full2001 = encode_headers(std::vector<BlockHeader>(2001, h));
  Bytes short2001 = full2001;
  short2001.resize(short2001.size() - 88);
  // As with inv, missing data is reported ahead of an excessive count. The last case writes 1 in
  // the five-byte form, with one full header behind it.
  expect_refusals(decode_headers, {
      {"2,001", full2001, "too many headers"},
      {"2,001 of 2,000", short2001, "decode error: count exceeds data"},
      {"trailing", with_tail(encode_headers(std::vector<BlockHeader>(1, h)), 3),
       "decode error: trailing data"},
      {"non-canonical", with_tail(hex("fe01000000"), 88), "decode error: non-canonical size"},
  });
}

TEST(Payloads, GetHeaders) {
  const std::vector<Hash32> locator = {hash_of(7), hash_of(8)};
  const Bytes bytes = encode_getheaders(locator);
  // One count byte and two hashes of 32 bytes; no stop hash follows them.
  EXPECT_EQ(bytes.size(), 65u);
  EXPECT_EQ(decode_getheaders(bytes), locator);
  // Bytes after the locator are ignored.
  EXPECT_EQ(decode_getheaders(with_tail(bytes, 5)), locator);
  // 200 hashes is the longest locator accepted.
  EXPECT_TRUE(decode_getheaders(encode_getheaders(std::vector<Hash32>(200, hash_of(1)))));
  expect_refusals(decode_getheaders, {
      {"201", encode_getheaders(std::vector<Hash32>(201, hash_of(1))), "locator too long"},
      {"3 of 2", counted(3, 64), "decode error: count exceeds data"},
      {"empty", {}, "decode error: unexpected end of data"},
  });
}

TEST(Payloads, Addr) {
  const auto v4 = *SocketAddress::parse("10.0.0.1:9483");
  const auto v6 = *SocketAddress::parse("[2001:db8::1]:19483");
  const std::vector<AddrEntry> entries = {{1'700'000'000, v4}, {5, v6}};
  const Bytes bytes = encode_addr(entries);
  // A record is 8 bytes of time, 16 of address and 2 of port.
  ASSERT_EQ(bytes.size(), 1 + 2 * 26u);
  // IPv4 travels in the mapped form, the port little-endian.
  EXPECT_EQ(Bytes(bytes.begin() + 9, bytes.begin() + 27), hex("00000000000000000000ffff0a000001" "0b25"));
  auto back = decode_addr(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
  // The mapped form is turned back into an IPv4 address on decoding, not kept as IPv6.
  EXPECT_TRUE((*back)[0].addr.ip.is_v4());

  // Only the first 500 records are read; what follows them is ignored.
  auto many = decode_addr(with_tail(encode_addr(std::vector<AddrEntry>(501, entries[0])), 3));
  // Neither the 501st record nor the 3 stray bytes cause a refusal, unlike an inv over its limit.
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 500u);
  EXPECT_EQ(decode_addr(hex("00")), std::vector<AddrEntry>{});
  expect_refusals(decode_addr, {
      {"2 of 1", counted(2, 26), "decode error: count exceeds data"},
      {"empty", {}, "decode error: unexpected end of data"},
  });
}

TEST(Payloads, TxAndBlockRefuseTrailingBytes) {
  const Block genesis = Params::regtest().genesis;
  const Bytes block = encode_block(genesis);
  EXPECT_EQ(decode_block_message(block), genesis);
  const Bytes tx = genesis.transactions[0].encode_full();
  EXPECT_EQ(decode_tx_message(tx), genesis.transactions[0]);
  expect_refusals(decode_block_message, {{"trailing", with_tail(block, 1), "decode error: trailing data"},
                                         {"cut", Bytes(block.begin(), block.begin() + 50),
                                          "decode error: unexpected end of data"}});
  expect_refusals(decode_tx_message, {{"trailing", with_tail(tx, 1), "decode error: trailing data"}});
}

TEST(Payloads, PrintableAscii) {
  // The tab and the three UTF-8 bytes of the euro sign are dropped without a replacement.
  EXPECT_EQ(printable_ascii("ab\tc\xe2\x82\xac"), "abc");
  // The literal is split because A is a hex digit and would otherwise be read as part of the \xc3
  // escape. Space and ~ are the two ends of the range kept; 0x7f lies just past it.
  EXPECT_EQ(printable_ascii("\xc3" "A~ \x7f"), "A~ ");
  EXPECT_EQ(decode_penalty(DecodeError::TrailingData), (Penalty{"decode error: trailing data", 100}));
}

}  // namespace
}  // namespace klov
