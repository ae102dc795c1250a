// Helpers of the wallet tests: scratch folders, file bytes and hand-made wallet files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "params/params.h"
#include "ser/hex.h"
#include "test_util.h"
#include "types/transaction.h"
#include "wallet/wallet.h"

namespace klov::wtest {

namespace fs = std::filesystem;

// A fresh folder, removed with its contents.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("klov-wallet-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  fs::path wallet() const { return path_ / "wallet.dat"; }

 private:
  fs::path path_;
};

inline const Params& regtest() {
  static const Params p = Params::regtest();
  return p;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

inline std::string text_of(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

constexpr std::string_view kSeedHex =
    "5e3a0b9c7d21f4e86a0c3b2d1e4f5a6978b8c9dae0f1a2b3c4d5e6f708192a3b";

inline Bytes test_seed() { return test::hex(kSeedHex); }

// A KeyHash-shaped program (low four bits clear) that no seed gives, distinct per index.
inline std::string dummy_program(std::size_t i) {
  std::string p(56, 'a');
  for (std::size_t k = 0; k < 7; ++k) p[54 - k] = "0123456789abcdef"[(i >> (4 * k)) & 15];
  p[55] = '0';
  return p;
}

// An encrypted seed record that nothing here unlocks; for tests of the file alone.
inline EncryptedSeed junk_encrypted() {
  return {std::string(32, '1'), std::string(48, '2'), std::string(96, '3'), 262144, 3};
}

// Data of the regtest network with n dummy programs and an Encrypted seed: loading it
// derives nothing.
inline Data encrypted_data(std::size_t n = 1002) {
  Data d = Data::fresh("regtest", test_seed());
  d.seed = junk_encrypted();
  for (std::size_t i = 0; i < n; ++i) d.programs.push_back(dummy_program(i));
  return d;
}

// Data with the test seed in the clear and a full window of dummy programs, so that
// only operations that must derive do so.
inline Data plain_data_full_window() {
  Data d = Data::fresh("regtest", test_seed());
  for (std::size_t i = 0; i < 1002; ++i) d.programs.push_back(dummy_program(i));
  return d;
}

inline std::string json_of(const Data& d) { return text_of(write_wallet_json(d)); }

// A small well-formed transaction; `salt` makes each one different.
inline Transaction sample_tx(std::uint32_t salt) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({{Hash32{}, salt}, 0xFFFFFFFE});
  tx.witnesses.push_back({Bytes{1, 2, 3}, Bytes{4, 5}});
  tx.outputs.push_back({5000 + salt, 0, Bytes(28, static_cast<std::uint8_t>(salt))});
  tx.lock_time = salt;
  return tx;
}

inline WalletTx record_of(const Transaction& tx) {
  return {to_hex(tx.encode_full()), std::nullopt, 1700000000, std::nullopt, false, ""};
}

}  // namespace klov::wtest
