// The wallet file reader: any bytes either fail with a one-line fault or read as a wallet
// that writes back to text which reads the same and writes back byte for byte; a wallet
// that reads is then migrated and decoded as a load does (without deriving keys).
#include <cstdlib>
#include <string_view>

#include "params/params.h"
#include "wallet/wallet.h"

using namespace klov;

namespace {

std::string_view text_of(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Params params = Params::regtest();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = read_wallet_json(text);
  if (!d) {
    if (d.error().empty() || d.error().find('\n') != std::string::npos) std::abort();
    return 0;
  }
  SecretBytes first = write_wallet_json(*d);
  auto again = read_wallet_json(text_of(first));
  if (!again) std::abort();
  SecretBytes second = write_wallet_json(*again);
  if (!(first == second)) std::abort();

  Wallet w("/nonexistent/wallet.dat", std::move(*d), params);
  if (w.finish_load()) {
    if (w.program_index.size() > w.content.programs.size()) std::abort();
    if (w.decoded_txs.size() != w.content.txs.size()) std::abort();
  }
  return 0;
}
