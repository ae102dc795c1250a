/*
 * Turns the argument list into a Config in two passes over the leading words that begin with a
 * dash. The first pass settles the network, which supplies the default ports and the data folder's
 * suffix. The second applies the other options in order, so a repeated -port or -datadir takes its
 * last value, and stops at the first bad one. Words after the options are handed back unread in
 * commands.
 */
#include "node/config.h"

#include <cstdlib>
#include <string_view>

namespace klov {
namespace {

// 0 to 65535: an optional "+", then digits only.
std::optional<std::uint16_t> parse_number(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so n never exceeds 65535 * 10 + 9 = 655359 and cannot wrap,
    // however long the text.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// One dash or several mean the same: --port=1 reads as port=1.
std::string_view strip_dashes(std::string_view arg) {
  while (!arg.empty() && arg[0] == '-') arg.remove_prefix(1);
  return arg;
}

}  // namespace

std::filesystem::path default_data_dir() {
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata) / "Klov";
  return "klov-data";
}

std::expected<Config, std::string> Config::from_args(const std::vector<std::string>& args) {
  std::size_t n_options = 0;
  // Options end at the first word without a dash: in "-gen foo -solo", both foo and -solo land in
  // commands.
  while (n_options < args.size() && !args[n_options].empty() && args[n_options][0] == '-')
    ++n_options;

  Config c;
  // The network first, so that the other options apply to it whatever their order.
  for (std::size_t i = 0; i < n_options; ++i) {
    std::string_view whole = strip_dashes(args[i]);
    if (whole == "testnet") c.params = Params::test();
    else if (whole == "regtest") c.params = Params::regtest();
  }

  std::uint16_t listen_port = c.params.p2p_port;
  bool listening = true;
  c.data_dir = default_data_dir();
  for (std::size_t i = 0; i < n_options; ++i) {
    std::string_view rest = strip_dashes(args[i]);
    std::string_view name = rest, value;
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    // A missing "=" leaves value empty, so a bare -port fails here too.
    auto number = [&]() -> std::expected<std::uint16_t, std::string> {
      auto v = parse_number(value);
      if (!v) return std::unexpected("-" + std::string(name) + " needs a number");
      return *v;
    };
    if (name == "gen") c.gen = true;
    else if (name == "solo") c.solo = true;
    else if (name == "server") c.server = true;
    else if (name == "nolisten") listening = false;
    else if (name == "testnet" || name == "regtest") continue;
    else if (name == "port" || name == "rpcport" || name == "threads") {
      auto v = number();
      if (!v) return std::unexpected(v.error());
      if (name == "port") listen_port = *v;
      else if (name == "rpcport") c.params.rpc_port = *v;
      else c.threads = *v;
    } else if (name == "datadir") c.data_dir = std::filesystem::path(std::string(value));
    else if (name == "addnode") c.peers.emplace_back(value);
    else if (name == "connect") {
      c.peers.emplace_back(value);
      c.connect_only = true;
    } else {
      return std::unexpected("Unknown option -" + std::string(name));
    }
  }

  // Applied after the loop, so an explicit -datadir also gets the network's subfolder.
  if (c.params.name != "main") c.data_dir /= c.params.name;
  if (listening) c.listen = ListenAddress{"0.0.0.0", listen_port};
  c.commands.assign(args.begin() + static_cast<std::ptrdiff_t>(n_options), args.end());
  return c;
}

}  // namespace klov
