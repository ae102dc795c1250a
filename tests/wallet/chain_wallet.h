// A wallet whose index 0 is SignedChain's key, so that the chain's coinbases and signed
// spends are the wallet's own, and helpers that make transactions paying it.
#pragma once

#include <string>
#include <vector>

#include "mempool/signed_chain.h"
#include "wallet_test_util.h"

namespace klov::wtest {

// The seed SignedChain derives its key from (index 0).
inline Bytes chain_seed() {
  Bytes s(32, 0);
  s[0] = 0x4B;
  return s;
}

// The first 1,002 programs of chain_seed, derived once per test program.
inline const std::vector<std::string>& chain_programs() {
  static const std::vector<std::string> programs = [] {
    Wallet w(fs::temp_directory_path() / "unused-wallet.dat", Data::fresh("regtest", chain_seed()),
             regtest());
    if (!w.finish_load() || !w.extend_programs()) throw std::runtime_error("no programs");
    return w.content.programs;
  }();
  return programs;
}

// A Plain wallet of chain_seed with a full look-ahead, at `file` (not yet saved).
inline Wallet chain_wallet(const fs::path& file) {
  Data d = Data::fresh("regtest", chain_seed());
  d.programs = chain_programs();
  Wallet w(file, std::move(d), regtest());
  if (!w.finish_load()) throw std::runtime_error("finish_load failed");
  return w;
}

inline TxOut pay_index(const Wallet& w, std::uint32_t index, Amount value) {
  const KeyHash k = w.key_hash_of_index(index);
  return TxOut{value, 0, Bytes(k.bytes.begin(), k.bytes.end())};
}

// An output that is nobody's in these tests.
inline TxOut pay_outside(Amount value, std::uint8_t tag = 0x77) {
  return TxOut{value, 0, Bytes(28, tag)};
}

// A transaction of any shape that the wallet reads; `salt` tells it apart.
inline Transaction make_tx(std::vector<OutPoint> from, std::vector<TxOut> to,
                           std::uint32_t salt = 0) {
  Transaction tx;
  tx.version = 1;
  for (const OutPoint& p : from) {
    tx.inputs.push_back({p, 0xFFFFFFFF});
    tx.witnesses.push_back({});
  }
  tx.outputs = std::move(to);
  tx.lock_time = salt;
  return tx;
}

// A coinbase paying `to`; the height goes into the lock time, which keeps each unique.
inline Transaction make_coinbase(std::uint32_t height, TxOut to) {
  Transaction tx = make_tx({OutPoint::null()}, {std::move(to)}, height);
  tx.witnesses[0].signature = Bytes{'c', 'b'};
  return tx;
}

// An outpoint of some transaction the wallet has never seen.
inline OutPoint foreign_outpoint(std::uint8_t tag, std::uint32_t vout = 0) {
  Hash32 h;
  h.bytes.fill(tag);
  return {h, vout};
}

}  // namespace klov::wtest
