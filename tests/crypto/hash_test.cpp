/*
 * Pins the hash functions from the bottom up, so each layer's expected values rest on the one
 * before. SHA-2 is held to fixed digests, tagged_hash() is rebuilt from sha256d(), and the Merkle
 * and signing hashes are rebuilt from tagged_hash().
 */
#include <gtest/gtest.h>

#include "crypto/merkle.h"
#include "crypto/sha2.h"
#include "crypto/sighash.h"
#include "test_util.h"

namespace klov {
namespace {

using test::hex;

TEST(Sha2, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc")).view()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256d(as_bytes("")).view()),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// The leading 9 is the length of "klov/node". Since parts are simply joined, {a, b} and {ab} hash
// alike, so the hash itself does not mark where a part ends.
TEST(TaggedHash, IsLengthTagThenPartsWithoutSeparators) {
  Bytes a(32, 1), b(32, 2);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(tagged_hash("klov/node", {a, b}), tagged_hash("klov/node", {joined}));
  Bytes preimage{9};
  Bytes tag = {'k', 'l', 'o', 'v', '/', 'n', 'o', 'd', 'e'};
  preimage.insert(preimage.end(), tag.begin(), tag.end());
  preimage.insert(preimage.end(), joined.begin(), joined.end());
  EXPECT_EQ(tagged_hash("klov/node", {a, b}), sha256d(preimage));
}

// Only lock_time differs between calls, so it alone sets the leaves of RootShapes apart.
Transaction tx_with_lock_time(std::uint32_t n) {
  Transaction tx;
  tx.version = 1;
  tx.lock_time = n;
  return tx;
}

Hash32 node(const Hash32& l, const Hash32& r) { return tagged_hash("klov/node", {l.view(), r.view()}); }

TEST(Merkle, RootShapes) {
  std::vector<Transaction> txs;
  for (std::uint32_t i = 0; i < 5; ++i) txs.push_back(tx_with_lock_time(i));
  std::vector<Hash32> leaf;
  for (const auto& tx : txs) leaf.push_back(merkle_leaf(tx));
  EXPECT_EQ(leaf[0], tagged_hash("klov/leaf", {txs[0].txid().view(), txs[0].wtxid().view()}));

  EXPECT_EQ(merkle_root({}), Hash32{});
  EXPECT_EQ(merkle_root(std::span(txs).first(1)), leaf[0]);
  EXPECT_NE(merkle_root(std::span(txs).first(1)), txs[0].txid());
  // An odd leaf moves up unchanged instead of being paired with itself, so repeating the last
  // transaction does not reproduce the same root.
  EXPECT_EQ(merkle_root(std::span(txs).first(3)), node(node(leaf[0], leaf[1]), leaf[2]));
  // The fifth leaf is carried up twice before it is paired.
  EXPECT_EQ(merkle_root(txs),
            node(node(node(leaf[0], leaf[1]), node(leaf[2], leaf[3])), leaf[4]));
}

TEST(Sighash, CoversNetworkAndIndex) {
  Transaction tx = tx_with_lock_time(1);
  tx.inputs.resize(2);
  std::vector<TxOut> spent = {{5, 0, Bytes(28, 1)}, {6, 0, Bytes(28, 2)}};
  Hash32 main_id, test_id;
  main_id.bytes[0] = 1;
  test_id.bytes[0] = 2;
  Hash32 base = sighash_base(tx, main_id, spent);
  EXPECT_NE(base, sighash_base(tx, test_id, spent));

  // The spent outputs are serialised back to back into a single part, with no count in front.
  Bytes list;
  for (const auto& o : spent) write_txout(list, o);
  EXPECT_EQ(base, tagged_hash("klov/sighash-base", {main_id.view(), tx.txid().view(), list}));
  // The input index enters as four little-endian bytes, so 1 is 01000000. The base is shared by
  // all inputs, and only this step separates them.
  EXPECT_EQ(input_message(base, 1), tagged_hash("klov/sighash", {base.view(), hex("01000000")}));
  EXPECT_NE(input_message(base, 0), input_message(base, 1));
}

}  // namespace
}  // namespace klov
