/*
 * Applies the consensus rules that need no index or store access, working from the arguments alone
 * and keeping no state between calls. check_block_structure ends by running check_transaction on
 * each transaction. check_input_values and verify_signatures then work on the coins the caller has
 * looked up, passed in input order. check_transaction must come first, because the later functions
 * rely on the value bounds and the witness count it enforces.
 */
#include "chain/checks.h"

#include <mutex>
#include <unordered_set>

#include "crypto/keys.h"
#include "crypto/sighash.h"
#include "platform/parallel.h"

namespace klov {

ChainResult<void> check_transaction(const Transaction& tx) {
  if (tx.inputs.empty() || tx.outputs.empty() || tx.witnesses.size() != tx.inputs.size())
    return std::unexpected(ChainError::invalid("malformed transaction"));
  Amount sum = 0;
  for (const TxOut& o : tx.outputs) {
    // The first test keeps the subtraction in the second from going below zero. Comparing before
    // adding means sum never passes MAX_MONEY.
    if (o.value > MAX_MONEY || sum > MAX_MONEY - o.value)
      return std::unexpected(ChainError::invalid("output value out of range"));
    sum += o.value;
    // A version 0 program is 28 bytes whose last byte has its low four bits clear: 0xA0 passes
    // there, 0xA1 does not. Other versions pass with any program.
    if (o.version == 0 && (o.program.size() != 28 || (o.program[27] & 0x0F) != 0))
      return std::unexpected(ChainError::invalid("malformed output"));
  }
  // The input loop below refuses null prevouts, so a coinbase has to leave before it.
  if (tx.is_coinbase()) return {};
  std::unordered_set<OutPoint> seen;
  seen.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs)
    if (in.prevout.is_null() || !seen.insert(in.prevout).second)
      return std::unexpected(ChainError::invalid("null or duplicate input"));
  return {};
}

ChainResult<void> check_block_structure(const Block& block, std::uint32_t height) {
  std::size_t size = kHeaderSize + compact_size_len(block.transactions.size());
  for (const Transaction& tx : block.transactions) size += tx.full_size();
  // A block of exactly MAX_BLOCK_SIZE bytes passes.
  if (size > MAX_BLOCK_SIZE) return std::unexpected(ChainError::invalid("block too large"));
  if (block.transactions.empty() || !block.transactions[0].is_coinbase())
    return std::unexpected(ChainError::invalid("first transaction is not a coinbase"));
  for (std::size_t i = 1; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    if (tx.inputs.size() == 1 && tx.inputs[0].prevout.is_null())
      return std::unexpected(ChainError::invalid("more than one coinbase"));
  }
  const Transaction& coinbase = block.transactions[0];
  // The coinbase's lock_time holds the height instead of a lock; switch_branch does not ask
  // is_final about the coinbase.
  if (coinbase.lock_time != height)
    return std::unexpected(ChainError::invalid("coinbase does not commit to the block height"));
  // An in-memory block may lack the witness that decoding always gives a coinbase.
  if (coinbase.witnesses.size() != 1 || !coinbase.witnesses[0].pubkey.empty() ||
      coinbase.witnesses[0].signature.size() > MAX_COINBASE_DATA)
    return std::unexpected(ChainError::invalid("malformed coinbase data"));
  for (const Transaction& tx : block.transactions)
    if (auto ok = check_transaction(tx); !ok) return ok;
  return {};
}

ChainResult<Amount> check_input_values(std::span<const TxOut> outputs,
                                       std::span<const Coin> spent, std::uint32_t spend_height) {
  Amount in = 0;
  for (const Coin& c : spent) {
    // The sum is taken in 64 bits so that a height near the 32-bit limit cannot wrap. A coinbase
    // from height 500 is refused at 599 and accepted at 600.
    if (c.coinbase && std::uint64_t(spend_height) < std::uint64_t(c.height) + COINBASE_MATURITY)
      return std::unexpected(ChainError::invalid("spends an immature coinbase"));
    if (c.value > MAX_MONEY || in > MAX_MONEY - c.value)
      return std::unexpected(ChainError::invalid("input value out of range"));
    in += c.value;
  }
  Amount out = 0;
  // This sum has no range test of its own: check_transaction has already bounded the outputs to
  // MAX_MONEY in total.
  for (const TxOut& o : outputs) out += o.value;
  if (in < out) return std::unexpected(ChainError::invalid("spends more than its inputs"));
  return in - out;
}

ChainResult<void> verify_signatures(const Hash32& chain_id, const Transaction& tx,
                                    std::span<const Coin> spent) {
  // spent must hold one coin per input in input order, since outputs[i], tx.witnesses[i] and input
  // i are matched by position alone.
  std::vector<TxOut> outputs;
  outputs.reserve(spent.size());
  for (const Coin& c : spent) outputs.push_back(TxOut{c.value, c.version, c.program});
  const Hash32 base = sighash_base(tx, chain_id, outputs);

  std::optional<ChainError> failure;
  std::mutex failure_mutex;
  // The callbacks may run at the same time, so failure is written under the mutex. With several
  // bad inputs, the error reported is that of whichever check got there first.
  const bool ok = parallel_all(tx.inputs.size(), [&](std::size_t i) {
    auto checked = verify_input(static_cast<std::uint32_t>(i), tx.witnesses[i], outputs[i], base);
    if (checked) return true;
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = checked.error();
    return false;
  });
  // The callback fills failure before it returns false, so there is a value to read here.
  if (!ok) return std::unexpected(*failure);
  return {};
}

std::optional<Coin> find_immature_coinbase(std::span<const Coin> spent,
                                           std::uint32_t spend_height) {
  for (const Coin& c : spent)
    if (c.coinbase && std::uint64_t(c.height) + COINBASE_MATURITY > spend_height) return c;
  return std::nullopt;
}

bool is_final(const Transaction& tx, std::uint32_t height, std::uint64_t mtp) {
  if (tx.lock_time == 0) return true;
  // Lock times below LOCKTIME_THRESHOLD are heights, the others are times compared with mtp. The
  // comparison that follows is strict: a lock time of 700 is reached from height 701 on.
  const std::uint64_t limit = tx.lock_time < LOCKTIME_THRESHOLD ? height : mtp;
  if (tx.lock_time < limit) return true;
  for (const TxIn& in : tx.inputs)
    if (in.sequence != 0xFFFFFFFF) return false;
  return true;
}

}  // namespace klov
