// A regtest chain whose coinbases pay one wallet key, and signed spends of its coins:
// what the pool and template tests need, since the pool takes only version-0 spends.
#pragma once

#include <utility>
#include <vector>

#include "chain/chain_fixture.h"
#include "crypto/keys.h"
#include "crypto/sighash.h"

namespace klov::test {

// A coin to spend: where it is and what it holds.
struct Spendable {
  OutPoint at;
  TxOut out;
};

class SignedChain : public ChainFixture {
 public:
  SignedChain() : ChainFixture(Params::regtest()) {}

  static const mldsa87::KeyPair& key() {
    static const mldsa87::KeyPair kp = [] {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = 0x4B;
      return derive_keypair(seed, 0);
    }();
    return kp;
  }
  static KeyHash key_hash_of_key() { return key_hash(key().public_key); }
  static TxOut pay(Amount value) {
    const KeyHash kh = key_hash_of_key();
    return TxOut{value, 0, Bytes(kh.bytes.begin(), kh.bytes.end())};
  }

  // n blocks on the tip whose coinbases pay the key.
  void mine_to_key(int n) {
    for (int i = 0; i < n; ++i) add(make_block(chain().tip_id(), {}, 0, pay(0)));
  }
  // The key's coinbase output of the active block at `height`.
  Spendable coinbase_coin(std::uint32_t height) {
    return {coinbase_of(height), pay(params().block_subsidy(height))};
  }
  // Output `vout` of a transaction.
  static Spendable output_of(const Transaction& tx, std::uint32_t vout) {
    return {OutPoint{tx.txid(), vout}, tx.outputs.at(vout)};
  }

  // Fills in one witness per input: the key's public key and its signature.
  Transaction sign(Transaction tx, const std::vector<Spendable>& from) const {
    std::vector<TxOut> spent;
    for (const Spendable& s : from) spent.push_back(s.out);
    const Hash32 base = sighash_base(tx, params().genesis_hash, spent);
    tx.witnesses.clear();
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      const mldsa87::Signature sig = sign_input(key().signing_key, base, i);
      tx.witnesses.push_back(Witness{Bytes(key().public_key.begin(), key().public_key.end()),
                                     Bytes(sig.begin(), sig.end())});
    }
    return tx;
  }

  // A signed version-1 spend of `from` into `to`.
  Transaction spend_signed(const std::vector<Spendable>& from, std::vector<TxOut> to,
                           std::uint32_t lock_time = 0,
                           std::uint32_t sequence = 0xFFFFFFFF) const {
    Transaction tx;
    tx.version = 1;
    for (const Spendable& s : from) tx.inputs.push_back({s.at, sequence});
    tx.outputs = std::move(to);
    tx.lock_time = lock_time;
    return sign(std::move(tx), from);
  }

  // A signed spend of `from` into `outputs` equal outputs to the key, paying exactly
  // `fee_per_byte` times its own size in fee (the rest of the inputs' value stays in
  // the outputs).
  Transaction spend_paying(const std::vector<Spendable>& from, std::uint64_t fee_per_byte = 2,
                           std::size_t outputs = 1, std::int64_t fee_adjust = 0) const {
    Amount in = 0;
    for (const Spendable& s : from) in += s.out.value;
    Transaction tx = spend_signed(from, std::vector<TxOut>(outputs, pay(0)));
    const std::uint64_t fee = std::uint64_t(std::int64_t(tx.full_size() * fee_per_byte) + fee_adjust);
    const Amount each = (in - fee) / outputs;
    for (TxOut& o : tx.outputs) o.value = each;
    tx.outputs[0].value += (in - fee) - each * outputs;
    return sign(std::move(tx), from);
  }
};

}  // namespace klov::test
