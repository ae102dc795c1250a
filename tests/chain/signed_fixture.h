// Real signed spends for tests and benchmarks: a wallet of keys derived from a fixed
// seed, coinbases that pay its key hashes, and transactions whose inputs carry true
// ML-DSA-87 signatures over the running network's chain id. Needs neither GoogleTest nor
// an open Chain, so benchmarks use it as tests do.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/chain.h"
#include "crypto/keys.h"
#include "crypto/merkle.h"
#include "crypto/sighash.h"
#include "params/params.h"

namespace klov::test {

// A coin a test may spend: where it is and the output it holds.
struct OwnedCoin {
  OutPoint at;
  TxOut out;
};

// Output `vout` of a transaction, and all of its outputs in order.
inline OwnedCoin coin_of(const Transaction& tx, std::uint32_t vout) {
  return {OutPoint{tx.txid(), vout}, tx.outputs.at(vout)};
}
inline std::vector<OwnedCoin> coins_of(const Transaction& tx) {
  const Hash32 txid = tx.txid();
  std::vector<OwnedCoin> out;
  out.reserve(tx.outputs.size());
  for (std::uint32_t i = 0; i < tx.outputs.size(); ++i) out.push_back({{txid, i}, tx.outputs[i]});
  return out;
}

// The version-0 output of `value` that pays a key hash.
inline TxOut pay_to(const KeyHash& kh, Amount value) {
  return TxOut{value, 0, Bytes(kh.bytes.begin(), kh.bytes.end())};
}

// Keys 0 .. count-1 of one fixed seed, so every run signs with the same keys. Signing is
// const and hedged (fresh randomness per signature), so many threads may sign at once.
class TestWallet {
 public:
  static constexpr std::array<std::uint8_t, 32> kSeed = {'k', 'l', 'o', 'v', ' ', 't', 'e', 's',
                                                         't', ' ', 'w', 'a', 'l', 'l', 'e', 't'};

  explicit TestWallet(std::uint32_t count = 1) {
    keys_.reserve(count);
    hashes_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      keys_.push_back(derive_keypair(kSeed, i));
      hashes_.push_back(key_hash(keys_.back().public_key));
    }
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(keys_.size()); }
  const mldsa87::KeyPair& key(std::uint32_t i = 0) const { return keys_.at(i); }
  const KeyHash& hash(std::uint32_t i = 0) const { return hashes_.at(i); }
  TxOut pay(Amount value, std::uint32_t i = 0) const { return pay_to(hash(i), value); }

  // The key whose hash is the program of a version-0 output; null for any other output.
  const mldsa87::KeyPair* owner(const TxOut& out) const {
    if (out.version != 0 || out.program.size() != kKeyHashSize) return nullptr;
    for (std::size_t i = 0; i < hashes_.size(); ++i)
      if (std::equal(out.program.begin(), out.program.end(), hashes_[i].bytes.begin()))
        return &keys_[i];
    return nullptr;
  }

  // Replaces the witnesses, one per input: for a coin of this wallet its key's public key
  // and sign_input over sighash_base(tx, chain_id, spent); an empty witness for any other
  // coin (a version-1 coin needs none; a stranger's version-0 coin is then refused, as it
  // should be). Requires spent.size() == tx.inputs.size().
  void sign(Transaction& tx, const Hash32& chain_id, std::span<const TxOut> spent) const {
    const Hash32 base = sighash_base(tx, chain_id, spent);
    tx.witnesses.assign(tx.inputs.size(), Witness{});
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      const mldsa87::KeyPair* kp = owner(spent[i]);
      if (!kp) continue;
      const mldsa87::Signature sig = sign_input(kp->signing_key, base, i);
      tx.witnesses[i].pubkey.assign(kp->public_key.begin(), kp->public_key.end());
      tx.witnesses[i].signature.assign(sig.begin(), sig.end());
    }
  }

  // A version-1 transaction spending `from` (in that order) into `to`, signed for the
  // network of `params` (its genesis id is the chain id).
  Transaction spend(const Params& params, std::span<const OwnedCoin> from, std::vector<TxOut> to,
                    std::uint32_t lock_time = 0, std::uint32_t sequence = 0xFFFFFFFF) const {
    Transaction tx = unsigned_spend(from, std::move(to), lock_time, sequence);
    std::vector<TxOut> spent;
    spent.reserve(from.size());
    for (const OwnedCoin& c : from) spent.push_back(c.out);
    sign(tx, params.genesis_hash, spent);
    return tx;
  }

  // The same transaction before signing: each witness is zero bytes of a key's and a
  // signature's sizes, so full_size() is already the signed size.
  static Transaction unsigned_spend(std::span<const OwnedCoin> from, std::vector<TxOut> to,
                                    std::uint32_t lock_time = 0,
                                    std::uint32_t sequence = 0xFFFFFFFF) {
    Transaction tx;
    tx.version = 1;
    for (const OwnedCoin& c : from) {
      tx.inputs.push_back({c.at, sequence});
      tx.witnesses.push_back({Bytes(mldsa87::kPublicKeySize), Bytes(mldsa87::kSignatureSize)});
    }
    tx.outputs = std::move(to);
    tx.lock_time = lock_time;
    return tx;
  }

 private:
  std::vector<mldsa87::KeyPair> keys_;
  std::vector<KeyHash> hashes_;
};

// The coinbase of a block at `height`: the null input, `data` as its witness, the height
// as lock time (the commitment the block checks ask for).
inline Transaction coinbase_paying(std::uint32_t height, std::vector<TxOut> outputs,
                                   std::string_view data = "signed") {
  Transaction cb;
  cb.version = 1;
  cb.inputs.push_back({OutPoint::null(), 0xFFFFFFFF});
  const ByteView d = as_bytes(data);
  cb.witnesses.push_back({{}, Bytes(d.begin(), d.end())});
  cb.outputs = std::move(outputs);
  cb.lock_time = height;
  return cb;
}
inline Transaction coinbase_paying(const KeyHash& kh, Amount value, std::uint32_t height) {
  return coinbase_paying(height, {pay_to(kh, value)});
}

// A block on the parent described by `parent` (its header, height and anchor time, as
// the index holds them), the coinbase first in `txs`, `spacing` seconds after the parent
// and with the bits the difficulty rule demands of it. The nonce is left 0: the chain
// does not check the work.
inline Block block_on(const Params& params, const IndexEntry& parent, std::vector<Transaction> txs,
                      std::uint64_t spacing = 600) {
  Block block;
  block.transactions = std::move(txs);
  block.header.version = 0x20000000;
  block.header.previous = parent.header.hash();
  block.header.merkle_root = merkle_root(block.transactions);
  block.header.time = parent.header.time + spacing;
  block.header.bits = params.asert_bits(parent.header.time, parent.anchor_time, parent.height);
  return block;
}

// The index entry a child of `block` would see as its parent, for building a branch
// ahead of the index.
inline IndexEntry entry_after(const IndexEntry& parent, const Block& block) {
  IndexEntry e;
  e.header = block.header;
  e.height = parent.height + 1;
  e.anchor_time = parent.height == 0 ? block.header.time : parent.anchor_time;
  return e;
}

}  // namespace klov::test
