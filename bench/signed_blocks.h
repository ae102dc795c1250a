// Blocks and payments of one key the benchmark holds, made in this process: a chain built
// straight into a Chain (no proof of work is worked out: stored blocks are not checked for
// it again), whose coins the benchmark can then spend.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/chain.h"
#include "crypto/keys.h"
#include "crypto/merkle.h"
#include "crypto/sighash.h"

namespace klov::bench {

struct Signer {
  mldsa87::KeyPair kp = [] {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 0xB3;
    return derive_keypair(seed, 0);
  }();
  TxOut pay(Amount value) const {
    const KeyHash kh = key_hash(kp.public_key);
    return TxOut{value, 0, Bytes(kh.bytes.begin(), kh.bytes.end())};
  }
  void sign(Transaction& tx, const std::vector<TxOut>& spent, const Hash32& chain_id) const {
    const Hash32 base = sighash_base(tx, chain_id, spent);
    tx.witnesses.clear();
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      const auto sig = sign_input(kp.signing_key, base, i);
      tx.witnesses.push_back({Bytes(kp.public_key.begin(), kp.public_key.end()),
                              Bytes(sig.begin(), sig.end())});
    }
  }
};

// A block on the tip, 600 s after it, with a coinbase paying the subsidy to the signer and
// then `txs`; stored and connected. Ends the program when the chain refuses it.
inline void mine_block(Chain& chain, const Signer& signer, std::vector<Transaction> txs) {
  const IndexEntry& p = chain.tip_entry();
  const std::uint32_t height = p.height + 1;
  Transaction cb;
  cb.version = 1;
  cb.inputs.push_back({OutPoint::null(), 0xFFFFFFFF});
  cb.witnesses.push_back({{}, Bytes{'b'}});
  cb.outputs.push_back(signer.pay(chain.params.block_subsidy(height)));
  cb.lock_time = height;
  Block b;
  b.transactions.push_back(std::move(cb));
  for (Transaction& tx : txs) b.transactions.push_back(std::move(tx));
  b.header.version = 0x20000000;
  b.header.previous = chain.tip_id();
  b.header.merkle_root = merkle_root(b.transactions);
  b.header.time = p.header.time + 600;
  b.header.bits = chain.next_bits();
  if (!chain.accept_headers(std::span(&b.header, 1)) || !chain.accept_block(b)) {
    std::fprintf(stderr, "bench chain: block %u refused\n", height);
    std::abort();
  }
}

// The txid of the coinbase of the active block at `height`.
inline Hash32 coinbase_txid(const Chain& chain, std::uint32_t height) {
  auto block = chain.read_block(chain.active.at(height));
  return (*block)->transactions[0].txid();
}

}  // namespace klov::bench
