/*
 * Matches method names, builds the help text and reads parameters by position, keeping no state
 * but the help text. The parameter helpers differ in how they treat a missing or empty text: as an
 * error, an empty text, none or a default. Failures come back as values, never as a partly read
 * result, so a caller can pass them on before it does any work.
 */
#include "rpc/dispatch_table.h"

#include <limits>

namespace klov {

namespace {

struct HelpLine {
  std::string_view usage;
  std::string_view description;  // empty: the usage alone
};

constexpr HelpLine kHelpLines[] = {
    {"getinfo", "overview of this node"},
    {"getblockcount", "height of the best chain"},
    {"getblockhash <height>", ""},
    {"getblock <hash>", ""},
    {"gettransaction <txid>", "a wallet or memory pool transaction"},
    {"gettxoutsetinfo", "count and total of all unspent coins"},
    {"getmininginfo", ""},
    {"getpeerinfo", ""},
    {"getdeploymentinfo", "state of network upgrades"},
    {"getbalance", ""},
    {"getnewaddress [label]", ""},
    {"listaddresses", ""},
    {"validateaddress <address>", ""},
    {"listtransactions [count]", ""},
    {"sendtoaddress <address> <amount> [note] [passphrase]", ""},
    {"sendrawtransaction <hex>", ""},
    {"setgenerate <true|false> [threads]", "turn mining on or off"},
    {"encryptwallet <new passphrase> [old passphrase]", ""},
    {"dumpphrase [passphrase]", "show the 24-word recovery phrase"},
    {"restorewallet <24 words>", "replace the wallet (the old file is kept)"},
    {"backupwallet <file>", ""},
    {"addnode <host[:port]>", ""},
    {"generate <count>", "mine instantly (regtest only)"},
    {"stop", ""},
};

// Usages with a description are padded with blanks to this width.
constexpr std::size_t kHelpColumn = 37;

std::string build_help() {
  std::string out;
  bool first = true;
  for (const HelpLine& line : kHelpLines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line.usage);
    if (!line.description.empty()) {
      // "getinfo" has 7 characters and gets 30 blanks. Without this test a usage longer than the
      // column would wrap the subtraction to a huge count. A described usage must stay shorter
      // than the column, or its description follows with no blank between.
      if (line.usage.size() < kHelpColumn) out.append(kHelpColumn - line.usage.size(), ' ');
      out.append(line.description);
    }
  }
  return out;
}

}  // namespace

std::optional<RpcCommand> find_rpc_command(std::string_view method) {
  // The position found becomes the enumerator, so the names and RpcCommand must list the commands
  // in the same order.
  for (std::size_t i = 0; i < kRpcCommandNames.size(); ++i)
    if (kRpcCommandNames[i] == method) return static_cast<RpcCommand>(i);
  return std::nullopt;
}

std::string unknown_command_text(std::string_view method) {
  std::string out = "Unknown command '";
  out.append(method);
  out.append("'. Try help.");
  return out;
}

std::string_view rpc_help_text() {
  // Built on the first call and kept until the program ends, so the returned view stays valid for
  // callers.
  static const std::string text = build_help();
  return text;
}

std::expected<std::string_view, std::string> required_param(RpcParams params, std::size_t pos,
                                                            std::string_view name) {
  if (pos >= params.size()) {
    std::string err = "missing <";
    err.append(name);
    err.push_back('>');
    return std::unexpected(std::move(err));
  }
  return params[pos];
}

std::string_view text_param(RpcParams params, std::size_t pos) {
  return pos < params.size() ? params[pos] : std::string_view();
}

std::optional<std::string_view> passphrase_param(RpcParams params, std::size_t pos) {
  if (pos >= params.size() || params[pos].empty()) return std::nullopt;
  return params[pos];
}

std::optional<std::uint64_t> parse_unsigned_param(std::string_view text, std::uint64_t max) {
  // One sign at most is dropped: "+7" reads as 7, while "++7" fails at the second sign and "+"
  // alone at the empty test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::expected<std::uint64_t, std::string> optional_number_param(RpcParams params,
                                                                std::size_t pos,
                                                                std::uint64_t fallback,
                                                                std::uint64_t max,
                                                                std::string_view number_error) {
  // The fallback is returned as given, without a comparison to max.
  if (pos >= params.size() || params[pos].empty()) return fallback;
  auto v = parse_unsigned_param(params[pos], max);
  if (!v) return std::unexpected(std::string(number_error));
  return *v;
}

SecretString joined_params(RpcParams params) {
  std::size_t total = 0;
  // One blank is counted for each parameter, one more than is written: 24 words of 5 letters
  // reserve 144 bytes and use 143. Reserving first keeps the secret text from being moved between
  // buffers as it grows.
  for (auto p : params) total += p.size() + 1;
  SecretString out;
  out.reserve(total);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(params[i]);
  }
  return out;
}

std::uint64_t clamp_thread_count(std::uint64_t requested, std::size_t processors) {
  // With 8 processors, requests of 0, 4 and 20 give 1, 4 and 8. A processor count of 0 still
  // allows one thread.
  std::uint64_t most = processors == 0 ? 1 : processors;
  if (requested == 0) return 1;
  return requested > most ? most : requested;
}

std::string chain_error_text(const ChainError& error) { return error.display(); }

}  // namespace klov
