// "getbalance", "getnewaddress", "listaddresses", "validateaddress", "listtransactions",
// "sendtoaddress", "sendrawtransaction", "encryptwallet", "dumpphrase", "restorewallet"
// and "backupwallet". The wallet saves wallet.dat itself where it changes it.
#include <limits>
#include <mutex>

#include "crypto/address.h"
#include "rpc/commands.h"
#include "rpc/dispatch_table.h"
#include "rpc/render.h"
#include "ser/hex.h"
#include "service/node.h"

namespace klov {

namespace {

using nlohmann::json;

// A JSON string holding the text, written straight into the value's own storage so that
// no other copy of it is made (the recovery words).
json secret_json_string(std::string_view text) {
  // Created as an empty string value first, because get_ref throws when the value does not already
  // hold the type asked for.
  json j(json::value_t::string);
  j.get_ref<json::string_t&>().assign(text);
  return j;
}

}  // namespace

// Goes through the node and takes no lock here, unlike the commands below that reach into
// node.wallet directly and hold wallet_mutex themselves. Only the available part of the balance is
// reported.
RpcOutcome rpc_getbalance(Node& node, RpcParams) {
  return json(amount_json(node.balance().available));
}

RpcOutcome rpc_getnewaddress(Node& node, RpcParams params) {
  std::lock_guard lock(node.wallet_mutex);
  auto address = node.wallet.new_receive_address(text_param(params, 0));
  if (!address) return std::unexpected(std::move(address.error()));
  return json(std::move(*address));
}

RpcOutcome rpc_listaddresses(Node& node, RpcParams) {
  std::lock_guard lock(node.wallet_mutex);
  json list = json::array();
  // Each entry goes out as a two-element array, address first and label second.
  for (auto& [address, label] : node.wallet.own_addresses())
    list.push_back(json::array({std::move(address), std::move(label)}));
  return list;
}

RpcOutcome rpc_validateaddress(Node& node, RpcParams params) {
  auto text = required_param(params, 0, kParamAddress);
  if (!text) return std::unexpected(std::move(text.error()));
  json j = json::object();
  // An address that does not parse is still a successful reply: "valid" is false and "reason"
  // carries the parser's text. Only a missing parameter makes the command fail. For a good address
  // "reason" is absent, not empty.
  auto parsed = parse_address(node.params.hrp, *text);
  if (!parsed) j["reason"] = std::move(parsed.error());
  j["valid"] = parsed.has_value();
  return j;
}

RpcOutcome rpc_listtransactions(Node& node, RpcParams params) {
  auto count = optional_number_param(params, 0, kRpcDefaultListCount,
                                     std::numeric_limits<std::uint64_t>::max(), kRpcCountNotNumber);
  if (!count) return std::unexpected(std::move(count.error()));
  // The height is copied out under chain_mutex, which is released before wallet_mutex is taken, so
  // this function never holds both and sets no lock order between them. The chain may move on in
  // between; the rows are then those for the height read here.
  std::uint32_t tip_height;
  {
    std::lock_guard lock(node.chain_mutex);
    tip_height = node.chain.tip_height();
  }
  std::lock_guard lock(node.wallet_mutex);
  const std::vector<HistoryRow> rows = node.wallet.history(tip_height);
  json list = json::array();
  // Either bound may end the list: 3 rows with a count of 5 give 3, and a count of 0 gives an
  // empty array. The count limits only what is rendered, since history has already built its rows.
  for (std::size_t i = 0; i < rows.size() && i < *count; ++i)
    list.push_back(history_row_json(rows[i]));
  return list;
}

RpcOutcome rpc_sendtoaddress(Node& node, RpcParams params) {
  // The amount is read before the address is looked at.
  auto amount_text = required_param(params, 1, kParamAmount);
  if (!amount_text) return std::unexpected(std::move(amount_text.error()));
  auto amount = parse_amount(*amount_text);
  if (!amount) return std::unexpected(std::move(amount.error()));
  auto address = required_param(params, 0, kParamAddress);
  if (!address) return std::unexpected(std::move(address.error()));
  // Preparing and sending are separate steps, and a failed preparation returns before anything is
  // sent.
  auto payment =
      node.prepare_payment(*address, *amount, text_param(params, 2), passphrase_param(params, 3));
  if (!payment) return std::unexpected(std::move(payment.error()));
  auto txid = node.send_payment(*payment);
  if (!txid) return std::unexpected(std::move(txid.error()));
  return json(hash_to_hex(*txid));
}

// Hex, transaction encoding and acceptance by the node are checked in that order, each with its
// own error text. The last two report typed errors, which are turned into text here.
RpcOutcome rpc_sendrawtransaction(Node& node, RpcParams params) {
  auto text = required_param(params, 0, kParamHex);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = from_hex(*text);
  if (!bytes) return rpc_error(kRpcNotHex);
  auto tx = decode_transaction(*bytes);
  if (!tx) return std::unexpected(display(tx.error()));
  auto txid = node.submit_tx(std::move(*tx));
  if (!txid) return std::unexpected(chain_error_text(txid.error()));
  return json(hash_to_hex(*txid));
}

// The request puts the new passphrase first and the old one second, while set_passphrase takes the
// old one first; keep the two orders apart when editing.
RpcOutcome rpc_encryptwallet(Node& node, RpcParams params) {
  auto old_passphrase = passphrase_param(params, 1);
  auto new_passphrase = required_param(params, 0, kParamNewPassphrase);
  if (!new_passphrase) return std::unexpected(std::move(new_passphrase.error()));
  if (auto set = node.set_passphrase(old_passphrase, *new_passphrase); !set)
    return std::unexpected(std::move(set.error()));
  return json(std::string(kRpcWalletEncrypted));
}

RpcOutcome rpc_dumpphrase(Node& node, RpcParams params) {
  auto words = node.recovery_phrase(passphrase_param(params, 0));
  if (!words) return std::unexpected(std::move(words.error()));
  // The wallet's copy is wiped when `words` goes; the reply's copy once it is sent.
  return secret_json_string(words->view());
}

RpcOutcome rpc_restorewallet(Node& node, RpcParams params) {
  // One parameter or one word per parameter give the same text.
  const SecretString phrase = joined_params(params);
  auto backup = node.restore(phrase.view());
  if (!backup) return std::unexpected(std::move(backup.error()));
  // The backup's path follows the prefix directly, with no separator added here.
  return json(std::string(kRpcWalletRestoredPrefix) + backup->string());
}

RpcOutcome rpc_backupwallet(Node& node, RpcParams params) {
  // Held until the backup is done, so other commands that take wallet_mutex, such as
  // getnewaddress, wait for it.
  std::lock_guard lock(node.wallet_mutex);
  auto file = required_param(params, 0, kParamFile);
  if (!file) return std::unexpected(std::move(file.error()));
  // The wallet refuses its own file as the destination.
  if (auto done = node.wallet.backup_to(std::filesystem::path(*file)); !done)
    return std::unexpected(std::move(done.error()));
  return json(std::string(kRpcOk));
}

}  // namespace klov
