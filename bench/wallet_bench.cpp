// The wallet's costly steps: deriving the look-ahead window of keys (one ML-DSA-87 key
// generation per index, on the data-parallel pool), loading and saving a wallet.dat
// that holds 10,000 payment-sized transactions (saves include the flush to the disk),
// and the balance and history over 10,000 records, which the window asks for every
// 400 ms while the wallet changes.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <filesystem>
#include <random>

#include "crypto/address.h"
#include "platform/parallel.h"
#include "ser/hex.h"
#include "wallet/wallet.h"

namespace klov {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeedHex =
    "5e3a0b9c7d21f4e86a0c3b2d1e4f5a6978b8c9dae0f1a2b3c4d5e6f708192a3b";

const Params& regtest() {
  static const Params p = Params::regtest();
  return p;
}

class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("klov-wallet-bench-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path wallet() const { return path_ / "wallet.dat"; }

 private:
  fs::path path_;
};

// A fresh wallet's first extension: indexes 0 to 1,001. state.range(0) caps the pool.
void BM_ExtendPrograms(benchmark::State& state) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism,
                          static_cast<std::size_t>(state.range(0)));
  Folder folder;
  Bytes seed = *from_hex(kSeedHex);
  for (auto _ : state) {
    Wallet w(folder.wallet(), Data::fresh("regtest", seed), regtest());
    if (!w.extend_programs()) state.SkipWithError("extension failed");
    benchmark::DoNotOptimize(w.content.programs.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1002);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// 10,000 payments of one signed input and two outputs (about 7.3 kB each, 14.6 kB of
// hex in the file), under an encrypted seed, so that loading derives no keys.
Data big_wallet() {
  Data d = Data::fresh("regtest", *from_hex(kSeedHex));
  d.seed = EncryptedSeed{std::string(32, '1'), std::string(48, '2'), std::string(96, '3'), 262144, 3};
  for (std::size_t i = 0; i < 1002; ++i) d.programs.push_back(std::string(55, 'a') + "0");
  std::mt19937_64 rng(3);
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    Transaction tx;
    tx.version = 1;
    Hash32 prev;
    for (auto& b : prev.bytes) b = static_cast<std::uint8_t>(rng());
    tx.inputs.push_back({{prev, i % 3}, 0xFFFFFFFF});
    Bytes pk(2592), sig(4627);
    for (auto& b : pk) b = static_cast<std::uint8_t>(rng());
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    tx.witnesses.push_back({std::move(pk), std::move(sig)});
    tx.outputs.push_back({100'000 + i, 0, Bytes(28, 0x33)});
    tx.outputs.push_back({200'000 + i, 0, Bytes(28, 0x44)});
    WalletTx r{to_hex(tx.encode_full()), i % 7 ? std::optional<std::uint32_t>(i) : std::nullopt,
               1'700'000'000ull + i, i % 5 ? std::nullopt : std::optional<std::uint64_t>(5000),
               false, i % 11 ? "" : "note \"" + std::to_string(i) + "\""};
    d.txs.emplace(hash_to_hex(tx.txid()), std::move(r));
  }
  return d;
}

void BM_WalletLoad(benchmark::State& state) {
  Folder folder;
  {
    Wallet w(folder.wallet(), big_wallet(), regtest());
    if (!w.save()) return state.SkipWithError("cannot write the wallet");
  }
  std::size_t bytes = fs::file_size(folder.wallet());
  for (auto _ : state) {
    // A load reads, parses, decodes every transaction and saves the file again.
    auto w = Wallet::load(folder.wallet(), regtest());
    if (!w) return state.SkipWithError(w.error().c_str());
    benchmark::DoNotOptimize(w->decoded_txs.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WalletSave(benchmark::State& state) {
  Folder folder;
  Wallet w(folder.wallet(), big_wallet(), regtest());
  if (!w.save()) return state.SkipWithError("cannot write the wallet");
  std::size_t bytes = fs::file_size(folder.wallet());
  for (auto _ : state) {
    if (!w.save()) return state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// 10,000 records as a wallet gathers them: mined coins, payments received, and payments
// made from those (payee, change back, a fee), some unconfirmed, some dead; 100 labels
// and 50 contacts. The programs are distinct dummies under an encrypted seed.
Wallet history_wallet(const fs::path& path, std::uint32_t& tip) {
  Data d = Data::fresh("regtest", *from_hex(kSeedHex));
  d.seed = EncryptedSeed{std::string(32, '1'), std::string(48, '2'), std::string(96, '3'), 262144, 3};
  auto program = [](std::uint32_t i) {
    Bytes p(28, 0x5A);
    for (int k = 0; k < 4; ++k) p[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return p;
  };
  for (std::uint32_t i = 0; i < 1002; ++i) d.programs.push_back(to_hex(program(i)));
  for (std::uint32_t i = 0; i < 100; ++i) d.labels[i] = "label " + std::to_string(i);
  auto outside = [](std::uint32_t i) {
    Bytes p(28, 0xC3);
    p[0] = static_cast<std::uint8_t>(i % 60);
    return p;
  };
  for (std::uint32_t i = 0; i < 50; ++i)
    d.contacts[encode_address(regtest().hrp, 0, outside(i))] = "contact " + std::to_string(i);

  std::mt19937_64 rng(5);
  std::optional<OutPoint> unspent;  // the last received coin, spent by the next payment
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    Transaction tx;
    tx.version = 1;
    std::optional<std::uint64_t> fee;
    if (i % 4 == 0) {
      tx.inputs.push_back({OutPoint::null(), 0xFFFFFFFF});
      tx.witnesses.push_back({{}, Bytes{1, 2, 3}});
      tx.outputs.push_back({2'500'000'000, 0, program(0)});
      tx.lock_time = i;
    } else if (i % 4 == 1 || !unspent) {
      Hash32 prev;
      for (auto& b : prev.bytes) b = static_cast<std::uint8_t>(rng());
      tx.inputs.push_back({{prev, 0}, 0xFFFFFFFF});
      tx.witnesses.push_back({Bytes(32, 1), Bytes(64, 2)});
      tx.outputs.push_back({500'000 + i, 0, outside(i)});
      tx.outputs.push_back({300'000'000 + i, 0, program(1 + i % 1000)});
    } else {
      tx.inputs.push_back({*unspent, 0xFFFFFFFF});
      tx.witnesses.push_back({Bytes(32, 1), Bytes(64, 2)});
      tx.outputs.push_back({100'000'000, 0, outside(i)});
      tx.outputs.push_back({1'000'000 + i, 0, program(1 + (i * 7) % 1000)});
      fee = 14'722;
    }
    const Hash32 txid = tx.txid();
    unspent = OutPoint{txid, tx.outputs.size() == 2 ? 1u : 0u};
    const bool confirmed = i % 10 != 9;
    WalletTx r{to_hex(tx.encode_full()), confirmed ? std::optional<std::uint32_t>(i) : std::nullopt,
               1'700'000'000ull + i * 60, fee, !confirmed && i % 3 == 0,
               fee && i % 5 == 0 ? "note " + std::to_string(i) : ""};
    d.txs.emplace(hash_to_hex(txid), std::move(r));
  }
  tip = 10'000;
  Wallet w(path, std::move(d), regtest());
  if (!w.finish_load()) std::abort();
  return w;
}

void BM_WalletBalance(benchmark::State& state) {
  Folder folder;
  std::uint32_t tip = 0;
  Wallet w = history_wallet(folder.wallet(), tip);
  for (auto _ : state) benchmark::DoNotOptimize(w.balance(tip));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.content.txs.size()));
  state.counters["coins"] = static_cast<double>(w.coins(tip).size());
}

void BM_WalletHistory(benchmark::State& state) {
  Folder folder;
  std::uint32_t tip = 0;
  Wallet w = history_wallet(folder.wallet(), tip);
  for (auto _ : state) {
    auto rows = w.history(tip);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.content.txs.size()));
}

BENCHMARK(BM_ExtendPrograms)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(logical_processors()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WalletLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalletSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalletBalance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klov

BENCHMARK_MAIN();
