// Encoding, decoding and hashing of full-size blocks: the cost that every block received,
// stored and served pays before any signature is checked.
#include <benchmark/benchmark.h>

#include <random>

#include "crypto/merkle.h"
#include "types/block.h"

namespace klov {
namespace {

// A block near the 4,000,000-byte limit made of signed-size spends: each input carries a
// 2,592-byte key and a 4,627-byte signature, like a real payment.
Block full_block() {
  std::mt19937_64 rng(1);
  Block block;
  block.header.version = 0x20000000;
  std::size_t size = 88 + 3;
  while (true) {
    Transaction tx;
    tx.version = 1;
    for (int i = 0; i < 2; ++i) {
      Hash32 prev;
      for (auto& b : prev.bytes) b = static_cast<std::uint8_t>(rng());
      tx.inputs.push_back({{prev, static_cast<std::uint32_t>(i)}, 0xFFFFFFFF});
      tx.witnesses.push_back({Bytes(2592, 0x11), Bytes(4627, 0x22)});
    }
    tx.outputs.push_back({123456, 0, Bytes(28, 0x33)});
    tx.outputs.push_back({654321, 0, Bytes(28, 0x44)});
    if (size + tx.full_size() > 4'000'000) break;
    size += tx.full_size();
    block.transactions.push_back(std::move(tx));
  }
  return block;
}

const Block& shared_block() {
  static const Block block = full_block();
  return block;
}

void BM_EncodeBlock(benchmark::State& state) {
  const Block& block = shared_block();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes out = encode_block(block);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeBlock)->Unit(benchmark::kMillisecond);

void BM_DecodeBlock(benchmark::State& state) {
  const Bytes encoded = encode_block(shared_block());
  for (auto _ : state) {
    auto block = decode_block(encoded);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DecodeBlock)->Unit(benchmark::kMillisecond);

void BM_TxidsOfBlock(benchmark::State& state) {
  const Block& block = shared_block();
  for (auto _ : state)
    for (const Transaction& tx : block.transactions) benchmark::DoNotOptimize(tx.txid());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.transactions.size()));
}
BENCHMARK(BM_TxidsOfBlock)->Unit(benchmark::kMillisecond);

// Many small transactions: the Merkle tree itself, not the witness hashing, dominates.
void BM_MerkleRootManyTxs(benchmark::State& state) {
  std::vector<Transaction> txs(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < txs.size(); ++i) {
    txs[i].version = 1;
    txs[i].lock_time = static_cast<std::uint32_t>(i);
    txs[i].outputs.push_back({i, 0, Bytes(28, 1)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(merkle_root(txs));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * txs.size()));
}
BENCHMARK(BM_MerkleRootManyTxs)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_MerkleRootFullBlock(benchmark::State& state) {
  const Block& block = shared_block();
  for (auto _ : state) benchmark::DoNotOptimize(merkle_root(block.transactions));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4'000'000));
}
BENCHMARK(BM_MerkleRootFullBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
