/*
 * Checks the binary encodings of transactions, blocks, headers and coins, and the hex text form of
 * hashes. Seeded generators build random records that are encoded, decoded and compared, while
 * hand-built byte strings pin the layout, the sizes and the error given for each kind of bad
 * input. One test holds the block check and the block decoder to the same verdict on damaged
 * blocks. The generators draw from the engine passed to them, so the order of the draws decides
 * the data.
 */
#include <gtest/gtest.h>

#include <random>

#include "test_util.h"
#include "types/block.h"
#include "types/coin.h"
#include "types/transaction.h"

namespace klov {
namespace {

using test::hex;

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Hash32 random_hash(std::mt19937_64& rng) {
  Hash32 h;
  for (auto& x : h.bytes) x = static_cast<std::uint8_t>(rng());
  return h;
}

Transaction random_tx(std::mt19937_64& rng) {
  Transaction tx;
  tx.version = static_cast<std::uint32_t>(rng());
  tx.lock_time = static_cast<std::uint32_t>(rng());
  std::size_t n_in = rng() % 4, n_out = rng() % 4;
  for (std::size_t i = 0; i < n_in; ++i) {
    // Braced initialisers are evaluated from left to right, so the draws come in a set order and a
    // seed gives the same transaction each time. One witness is added for each input, so the two
    // lists stay equally long.
    tx.inputs.push_back({{random_hash(rng), static_cast<std::uint32_t>(rng())},
                         static_cast<std::uint32_t>(rng())});
    // Sizes around the compact-size boundary at 253.
    tx.witnesses.push_back({random_bytes(rng, rng() % 300), random_bytes(rng, rng() % 300)});
  }
  // The program length is 0 to 64, the longest the decoder takes; 65 would make the round trip
  // fail.
  for (std::size_t i = 0; i < n_out; ++i)
    tx.outputs.push_back({rng(), static_cast<std::uint8_t>(rng()), random_bytes(rng, rng() % 65)});
  return tx;
}

TEST(Records, RandomRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    Transaction tx = random_tx(rng);
    Bytes full = tx.encode_full();
    // full_size() must agree with the bytes really written, for any mix of counts and lengths
    // drawn here.
    EXPECT_EQ(full.size(), tx.full_size());
    EXPECT_EQ(decode_transaction(full), tx);

    Block block;
    block.header = {static_cast<std::uint32_t>(rng()), random_hash(rng), random_hash(rng), rng(),
                    static_cast<std::uint32_t>(rng()), rng()};
    // Gives 0 to 4 transactions, so blocks without any are covered too.
    for (std::size_t i = rng() % 5; i > 0; --i) block.transactions.push_back(random_tx(rng));
    EXPECT_EQ(decode_block(encode_block(block)), block);

    Coin coin{static_cast<std::uint32_t>(rng()), (rng() & 1) != 0, rng(),
              static_cast<std::uint8_t>(rng()), random_bytes(rng, rng() % 65)};
    EXPECT_EQ(decode_coin(encode_coin(coin)), coin);
  }
}

TEST(Records, EmptyTransactionIsTenBytes) {
  Transaction tx;
  tx.version = 2;
  tx.lock_time = 9;
  Bytes full = tx.encode_full();
  // Four bytes of version, a zero input count, a zero output count and four bytes of lock time,
  // with integers little-endian. No transaction is shorter, which DecoderLimits relies on.
  EXPECT_EQ(to_hex(full), "02000000" "00" "00" "09000000");
  EXPECT_EQ(decode_transaction(full), tx);
}

TEST(Records, FixedSizes) {
  BlockHeader h;
  EXPECT_EQ(h.encode().size(), 88u);
  Transaction tx;
  tx.inputs.push_back({});
  // An input takes 40 bytes in the base form: 32 of hash, 4 of output index and 4 of sequence. Its
  // witness is not part of that form.
  EXPECT_EQ(tx.encode_base().size(), 10u + 40u);
}

TEST(Records, HeaderLayout) {
  BlockHeader h;
  h.version = 0x04030201;
  h.previous.bytes[0] = 0xaa;
  h.merkle_root.bytes[31] = 0xbb;
  h.time = 0x0102030405060708;
  h.bits = 0x1e3fffff;
  h.nonce = 0xfffefdfcfbfaf9f8;
  HeaderBytes b = h.encode();
  // The offsets follow from the field sizes: version at 0, previous at 4, merkle root at 36, time
  // at 68, bits at 76 and nonce at 80, 88 bytes in all. The integers have distinct bytes, so a
  // swapped byte order would show.
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[4], 0xaa);
  EXPECT_EQ(b[67], 0xbb);
  EXPECT_EQ(b[68], 0x08);
  EXPECT_EQ(b[76], 0xff);
  EXPECT_EQ(b[79], 0x1e);
  EXPECT_EQ(b[80], 0xf8);
  EXPECT_EQ(header_from_bytes(b), h);
  // One byte short of a header, so the cut falls inside the nonce.
  Reader r(ByteView(b).first(87));
  EXPECT_EQ(read_header(r), std::unexpected(DecodeError::UnexpectedEnd));
}

TEST(Records, HashTextForm) {
  Hash32 h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  std::string text = hash_to_hex(h);
  // The text shows the bytes in reverse: byte 31 (1f) comes first and byte 0 last.
  EXPECT_EQ(text.substr(0, 6), "1f1e1d");
  EXPECT_EQ(text.substr(58), "020100");
  EXPECT_EQ(parse_hash_hex(text), h);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_hash_hex(upper), h);
  // The refused lengths are 62, 66 and 63 digits, the last one odd; only 64 will do.
  EXPECT_EQ(parse_hash_hex(text.substr(2)), std::nullopt);
  EXPECT_EQ(parse_hash_hex(text + "00"), std::nullopt);
  EXPECT_EQ(parse_hash_hex(text.substr(1)), std::nullopt);
  std::string bad = text;
  bad[0] = 'g';
  EXPECT_EQ(parse_hash_hex(bad), std::nullopt);
}

// The check that runs before a received block is built fails exactly where decoding
// fails, and passes exactly the blocks that decode: every cut and many overwritten bytes
// of random blocks.
TEST(Records, CheckingABlockAgreesWithDecodingIt) {
  std::mt19937_64 rng(11);
  const auto agree = [](const Bytes& bytes) {
    const Decoded<BlockHeader> checked = check_block_encoding(bytes);
    const Decoded<Block> decoded = decode_block(bytes);
    // When decoding fails, the check must fail with the same error, not just fail.
    if (!decoded) return !checked && checked.error() == decoded.error();
    return checked && *checked == decoded->header;
  };
  std::size_t cases = 0;
  for (int round = 0; round < 20; ++round) {
    Block block;
    block.header.previous = random_hash(rng);
    for (std::size_t i = rng() % 4 + 1; i > 0; --i) block.transactions.push_back(random_tx(rng));
    const Bytes whole = encode_block(block);
    Bytes longer = whole;
    longer.push_back(0);
    ASSERT_TRUE(agree(whole));
    ASSERT_TRUE(agree(longer));
    for (std::size_t cut = 0; cut < whole.size(); ++cut, ++cases)
      ASSERT_TRUE(agree(Bytes(whole.begin(), whole.begin() + cut))) << "cut at " << cut;
    for (std::size_t at = kHeaderSize; at < whole.size(); ++at) {
      // 0x41 is 65, one more than a program may hold; 0xFD to 0xFF start the longer compact-size
      // forms. Put on a count or length byte, they reach the limits.
      for (int value : {0x00, 0x01, 0x41, 0xFD, 0xFE, 0xFF}) {
        Bytes changed = whole;
        changed[at] = static_cast<std::uint8_t>(value);
        ++cases;
        ASSERT_TRUE(agree(changed)) << "byte " << at << " set to " << value;
      }
    }
  }
  // Guards against the loops running over too little data and passing for that reason.
  EXPECT_GT(cases, 10'000u);
}

TEST(Records, DecoderLimits) {
  // One output whose program is 65 bytes, then 64 bytes.
  auto tx_with_program = [](std::size_t len) {
    Bytes b = hex("01000000" "00" "01" "0000000000000000" "00");
    write_bytes(b, Bytes(len, 7));
    write_u32(b, 0);
    return b;
  };
  EXPECT_EQ(decode_transaction(tx_with_program(65)).error(), DecodeError::BytesTooLong);
  EXPECT_TRUE(decode_transaction(tx_with_program(64)));

  Bytes extra = tx_with_program(1);
  extra.push_back(0);
  EXPECT_EQ(decode_transaction(extra).error(), DecodeError::TrailingData);

  // A block claiming one transaction with only 9 bytes behind the count.
  Bytes block(88, 0);
  // The shortest transaction is 10 bytes, so a count of 1 cannot be met by 9.
  block.push_back(1);
  block.resize(block.size() + 9);
  EXPECT_EQ(decode_block(block).error(), DecodeError::CountExceedsData);

  // A transaction claiming more inputs than 42-byte slots left.
  Bytes many = hex("01000000" "02");
  // Two inputs need at least 84 bytes, 40 each plus two empty witness lengths each; 83 is one too
  // few.
  many.resize(many.size() + 83);
  EXPECT_EQ(decode_transaction(many).error(), DecodeError::CountExceedsData);
}

TEST(Records, CoinDecoding) {
  Coin coin{5, true, 1000, 0, hex("aabb")};
  Bytes b = encode_coin(coin);
  // A flag byte of 2 is read as true but written back as 1, so this input does not come back byte
  // for byte.
  b[4] = 2;
  auto decoded = decode_coin(b);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->coinbase);
  EXPECT_EQ(encode_coin(*decoded)[4], 1);
  EXPECT_EQ(decode_coin(ByteView(b).first(13)).error(), DecodeError::UnexpectedEnd);
  b.push_back(0);
  EXPECT_EQ(decode_coin(b).error(), DecodeError::TrailingData);
  Bytes long_program = encode_coin(Coin{0, false, 0, 0, Bytes(65, 1)});
  EXPECT_EQ(decode_coin(long_program).error(), DecodeError::BytesTooLong);
}

TEST(Records, CoinbaseShape) {
  Transaction tx;
  tx.inputs.push_back({OutPoint::null(), 5});
  EXPECT_TRUE(tx.is_coinbase());
  tx.inputs.push_back({OutPoint::null(), 5});
  EXPECT_FALSE(tx.is_coinbase());
  Transaction other;
  // A zero hash with output index 0 is not the null outpoint.
  other.inputs.push_back({{Hash32{}, 0}, 0xFFFFFFFF});
  EXPECT_FALSE(other.is_coinbase());
}

TEST(Records, TxidLeavesOutWitnesses) {
  std::mt19937_64 rng(3);
  Transaction tx = random_tx(rng);
  // random_tx may give no inputs, so one with an empty witness is added; the signature set below
  // is then sure to be a change.
  tx.inputs.push_back({});
  tx.witnesses.push_back({});
  Transaction signed_tx = tx;
  signed_tx.witnesses.back().signature = hex("0102");
  EXPECT_EQ(tx.txid(), signed_tx.txid());
  EXPECT_NE(tx.wtxid(), signed_tx.wtxid());
}

}  // namespace
}  // namespace klov
