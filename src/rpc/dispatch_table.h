// The RPC's command table, its help text, the rules by which every command reads its
// parameters, and the fixed texts of its replies and errors. Nothing here needs the node:
// dispatch_rpc finds the command with find_rpc_command, reads its parameters with the
// helpers below and does the work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "rpc/request.h"
#include "types/chain_error.h"

namespace klov {

// The 25 commands, in the order of the table.
enum class RpcCommand : std::uint8_t {
  Help,
  GetInfo,
  GetBlockCount,
  GetBlockHash,
  GetBlock,
  GetTransaction,
  GetTxOutSetInfo,
  GetMiningInfo,
  GetPeerInfo,
  GetDeploymentInfo,
  GetBalance,
  GetNewAddress,
  ListAddresses,
  ValidateAddress,
  ListTransactions,
  SendToAddress,
  SendRawTransaction,
  SetGenerate,
  EncryptWallet,
  DumpPhrase,
  RestoreWallet,
  BackupWallet,
  AddNode,
  Generate,
  Stop,
};

inline constexpr std::size_t kRpcCommandCount = 25;

// The method names, indexed by RpcCommand.
inline constexpr std::array<std::string_view, kRpcCommandCount> kRpcCommandNames = {
    "help",          "getinfo",         "getblockcount",     "getblockhash",
    "getblock",      "gettransaction",  "gettxoutsetinfo",   "getmininginfo",
    "getpeerinfo",   "getdeploymentinfo", "getbalance",      "getnewaddress",
    "listaddresses", "validateaddress", "listtransactions",  "sendtoaddress",
    "sendrawtransaction", "setgenerate", "encryptwallet",    "dumpphrase",
    "restorewallet", "backupwallet",    "addnode",           "generate",
    "stop",
};

inline std::string_view rpc_command_name(RpcCommand c) {
  return kRpcCommandNames[static_cast<std::size_t>(c)];
}

// The command whose name equals the method byte for byte (no trimming, no case folding);
// none for anything else, the empty method included.
std::optional<RpcCommand> find_rpc_command(std::string_view method);

// "Unknown command '" + method + "'. Try help."
std::string unknown_command_text(std::string_view method);

// The reply of "help": 24 lines of 940 bytes in all, joined by line feeds, with no line
// feed after the last. "help" itself is not listed.
std::string_view rpc_help_text();

// --- Parameters ------------------------------------------------------------------------

// The text at pos, or "missing <" + name + ">" when the list is shorter. An empty text
// counts as present.
std::expected<std::string_view, std::string> required_param(RpcParams params, std::size_t pos,
                                                            std::string_view name);

// Label and note: the text at pos, the empty text when it is missing.
std::string_view text_param(RpcParams params, std::size_t pos);

// Passphrases: the text at pos; none when it is missing or empty.
std::optional<std::string_view> passphrase_param(RpcParams params, std::size_t pos);

// An unsigned decimal: an optional "+", then one or more ASCII digits and nothing else,
// at most max. None for anything else (blanks, "-", a point, a lone sign, the empty text,
// a value above max).
std::optional<std::uint64_t> parse_unsigned_param(std::string_view text, std::uint64_t max);

// Optional numbers (the count of "listtransactions", the threads of "setgenerate"): the
// default when the text at pos is missing or empty, else parse_unsigned_param of it or
// number_error.
std::expected<std::uint64_t, std::string> optional_number_param(RpcParams params,
                                                                std::size_t pos,
                                                                std::uint64_t fallback,
                                                                std::uint64_t max,
                                                                std::string_view number_error);

// The flag of "setgenerate": on exactly when the text is "true".
inline bool flag_param(std::string_view text) { return text == "true"; }

// All parameters joined with one blank between each two ("restorewallet"); wiped when
// released, since they are the recovery words.
SecretString joined_params(RpcParams params);

// The thread count that "setgenerate" stores for a requested value: 0 becomes 1, and a
// value above the processor count becomes that count (a count of 0 read as 1).
std::uint64_t clamp_thread_count(std::uint64_t requested, std::size_t processors);

// The display text of a chain error as the RPC returns it.
std::string chain_error_text(const ChainError& error);

// --- Fixed texts -----------------------------------------------------------------------

inline constexpr std::string_view kRpcHeightNotNumber = "height must be a number";
inline constexpr std::string_view kRpcCountNotNumber = "count must be a number";
inline constexpr std::string_view kRpcThreadsNotNumber = "threads must be a number";
inline constexpr std::string_view kRpcNoBlockAtHeight = "no block at that height";
inline constexpr std::string_view kRpcNotBlockHash = "not a block hash";
inline constexpr std::string_view kRpcBlockNotFound = "block not found";
inline constexpr std::string_view kRpcNotTxid = "not a transaction id";
inline constexpr std::string_view kRpcTxNotFound = "transaction not found";
inline constexpr std::string_view kRpcNotHex = "not hexadecimal";
inline constexpr std::string_view kRpcGenerateNotRegtest =
    "generate only works with -regtest. Use setgenerate true.";
inline constexpr std::string_view kRpcStopping = "Klov is stopping";
inline constexpr std::string_view kRpcOk = "ok";
inline constexpr std::string_view kRpcWalletEncrypted =
    "Wallet encrypted. If you forget the passphrase, only the 24-word recovery phrase can "
    "bring it back.";
// Followed by the path of the kept copy.
inline constexpr std::string_view kRpcWalletRestoredPrefix =
    "Wallet restored. The previous wallet was saved as ";

// Default row count of "listtransactions".
inline constexpr std::uint64_t kRpcDefaultListCount = 10;

// The names inside "missing <...>", as the table gives them.
inline constexpr std::string_view kParamHeight = "height";
inline constexpr std::string_view kParamHash = "hash";
inline constexpr std::string_view kParamTxid = "txid";
inline constexpr std::string_view kParamAddress = "address";
inline constexpr std::string_view kParamAmount = "amount";
inline constexpr std::string_view kParamHex = "hex";
inline constexpr std::string_view kParamFlag = "true|false";
inline constexpr std::string_view kParamNewPassphrase = "new passphrase";
inline constexpr std::string_view kParamFile = "file";
inline constexpr std::string_view kParamHost = "host";
inline constexpr std::string_view kParamCount = "count";

}  // namespace klov
