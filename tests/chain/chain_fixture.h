// A regtest chain on a temporary folder, with helpers that build and add blocks. The
// chain does not check proof of work itself, so blocks need only the right bits.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "chain/chain.h"
#include "crypto/merkle.h"
#include "test_util.h"

namespace klov::test {

// The clock the fixture's chain reads; tests move it.
inline std::uint64_t g_fake_now = 0;
inline std::uint64_t fake_clock() { return g_fake_now; }

// A version-1 output: spendable by consensus without a witness, which keeps chain tests
// free of signatures.
inline TxOut open_output(Amount value, std::uint8_t tag = 0) {
  return TxOut{value, 1, Bytes{tag}};
}

inline Transaction spend(std::vector<OutPoint> from, std::vector<TxOut> to) {
  Transaction tx;
  tx.version = 1;
  for (const OutPoint& p : from) {
    tx.inputs.push_back({p, 0xFFFFFFFF});
    tx.witnesses.push_back({});
  }
  tx.outputs = std::move(to);
  return tx;
}

class ChainFixture {
 public:
  explicit ChainFixture(Params params = Params::regtest()) : params_(std::move(params)) {
    g_fake_now = params_.genesis.header.time + 100'000'000;
    reopen();
  }

  Chain& chain() { return *chain_; }
  const Params& params() const { return params_; }
  std::filesystem::path db_path() const { return dir_.path() / "chain.db"; }

  void close() { chain_.reset(); }
  void reopen() {
    chain_.reset();
    auto opened = Chain::open(params_, db_path());
    ASSERT_TRUE(opened) << opened.error();
    chain_.emplace(std::move(*opened));
    chain_->wall_clock = fake_clock;
  }

  // A block on `parent` whose coinbase pays the subsidy plus `fees` to `payout`.
  Block make_block(const Hash32& parent, std::vector<Transaction> txs = {}, Amount fees = 0,
                   std::optional<TxOut> payout = std::nullopt, std::uint64_t spacing = 600) {
    const IndexEntry& p = *chain_->entry(parent);
    const std::uint32_t height = p.height + 1;
    Transaction coinbase;
    coinbase.version = 1;
    coinbase.inputs.push_back({OutPoint::null(), 0xFFFFFFFF});
    coinbase.witnesses.push_back({{}, Bytes{'t', 'e', 's', 't'}});
    TxOut out = payout.value_or(open_output(0, static_cast<std::uint8_t>(height)));
    out.value = params_.block_subsidy(height) + fees;
    coinbase.outputs.push_back(out);
    coinbase.lock_time = height;

    Block block;
    block.transactions.push_back(std::move(coinbase));
    for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    block.header.version = 0x20000000;
    block.header.previous = parent;
    block.header.merkle_root = merkle_root(block.transactions);
    block.header.time = p.header.time + spacing;
    block.header.bits = params_.asert_bits(p.header.time, p.anchor_time, p.height);
    block.header.nonce = nonce_++;
    return block;
  }

  // Indexes the header and stores the block; gives the block id.
  Hash32 add(const Block& block) {
    auto headers = chain_->accept_headers(std::span(&block.header, 1));
    EXPECT_TRUE(headers) << headers.error().display();
    auto accepted = chain_->accept_block(block);
    EXPECT_TRUE(accepted) << accepted.error().display();
    return block.header.hash();
  }

  // n blocks with only a coinbase on the tip; gives the last id.
  Hash32 mine(int n = 1) {
    Hash32 id = chain_->tip_id();
    for (int i = 0; i < n; ++i) id = add(make_block(chain_->tip_id()));
    return id;
  }

  // The outpoint of the coinbase output of the active block at `height`.
  OutPoint coinbase_of(std::uint32_t height) {
    auto block = chain_->read_block(chain_->active.at(height));
    return OutPoint{(*block)->transactions[0].txid(), 0};
  }

 private:
  Params params_;
  TempDir dir_;
  std::optional<Chain> chain_;
  std::uint64_t nonce_ = 1;
};

}  // namespace klov::test
