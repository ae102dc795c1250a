/*
 * Serialises and parses transactions and derives their two ids. The base form holds version,
 * inputs, outputs and lock_time, and the full form appends the witnesses. txid hashes the base
 * form and wtxid the full one, so a changed witness alters wtxid but leaves txid alone. Both ids
 * build their encoding in one per-thread buffer. read_transaction takes the fields in the order
 * the encoders write them, and decode_transaction also requires the data to end there.
 */
#include "types/transaction.h"

#include "crypto/sha2.h"
#include "ser/hex.h"

namespace klov {

std::string hash_to_hex(const Hash32& h) {
  Hash32 reversed;
  for (std::size_t i = 0; i < 32; ++i) reversed.bytes[i] = h.bytes[31 - i];
  return to_hex(reversed.view());
}

std::optional<Hash32> parse_hash_hex(std::string_view text) {
  // The length is checked first because the loop below indexes 32 decoded bytes, which is what 64
  // digits give.
  if (text.size() != 64) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  Hash32 h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = (*bytes)[31 - i];
  return h;
}

void write_outpoint(Bytes& out, const OutPoint& p) {
  write_hash(out, p.txid);
  write_u32(out, p.vout);
}

void write_txout(Bytes& out, const TxOut& o) {
  write_u64(out, o.value);
  write_u8(out, o.version);
  write_bytes(out, o.program);
}

void Transaction::encode_base_into(Bytes& out) const {
  write_u32(out, version);
  write_compact_size(out, inputs.size());
  for (const TxIn& in : inputs) {
    write_outpoint(out, in.prevout);
    write_u32(out, in.sequence);
  }
  write_compact_size(out, outputs.size());
  for (const TxOut& o : outputs) write_txout(out, o);
  write_u32(out, lock_time);
}

void Transaction::encode_full_into(Bytes& out) const {
  encode_base_into(out);
  // No witness count is written, since the reader takes one witness per input. A transaction whose
  // witnesses and inputs differ in number therefore does not survive a round trip.
  for (const Witness& w : witnesses) {
    write_bytes(out, w.pubkey);
    write_bytes(out, w.signature);
  }
}

Bytes Transaction::encode_base() const {
  Bytes out;
  // An upper bound: the base form is the full form without its witnesses.
  out.reserve(full_size());
  encode_base_into(out);
  return out;
}

Bytes Transaction::encode_full() const {
  Bytes out;
  out.reserve(full_size());
  encode_full_into(out);
  return out;
}

std::size_t Transaction::full_size() const {
  // Version and lock_time take 4 bytes each, and an input takes 32 + 4 + 4 = 40. One input, one
  // output with a 20-byte program and two empty witness strings give 4 + 1 + 40 + 1 + 4 = 50, then
  // 9 + 1 + 20 = 30, then 2, so 82 in all.
  std::size_t n = 4 + compact_size_len(inputs.size()) + inputs.size() * 40 +
                  compact_size_len(outputs.size()) + 4;
  for (const TxOut& o : outputs) n += 9 + compact_size_len(o.program.size()) + o.program.size();
  for (const Witness& w : witnesses)
    n += compact_size_len(w.pubkey.size()) + w.pubkey.size() +
         compact_size_len(w.signature.size()) + w.signature.size();
  return n;
}

namespace {
// Ids are hashed over an encoding built in a buffer that each thread keeps, so hashing the
// transactions of a block allocates nothing after the first.
Bytes& scratch_buffer() {
  // Both ids share this buffer, so a returned reference holds its contents only until the next
  // call on the same thread. Clearing drops the bytes but keeps the capacity.
  thread_local Bytes buffer;
  buffer.clear();
  return buffer;
}

// A rare huge transaction should not pin its size in every thread for good.
Hash32 hash_and_trim(std::string_view tag, Bytes& buf) {
  // The hash comes before the trim, because the swap takes away the bytes it reads.
  const Hash32 h = tagged_hash(tag, {buf});
  // Above 1 MiB of capacity, swapping with a temporary releases the memory, which clear() would
  // not do.
  if (buf.capacity() > (std::size_t{1} << 20)) Bytes().swap(buf);
  return h;
}
}  // namespace

Hash32 Transaction::txid() const {
  Bytes& buf = scratch_buffer();
  encode_base_into(buf);
  return hash_and_trim("klov/txid", buf);
}

Hash32 Transaction::wtxid() const {
  Bytes& buf = scratch_buffer();
  encode_full_into(buf);
  // Without witnesses both forms are the same bytes; the differing tags still keep the two ids
  // apart.
  return hash_and_trim("klov/wtxid", buf);
}

bool Transaction::is_coinbase() const {
  return inputs.size() == 1 && inputs[0].prevout.is_null();
}

Decoded<Transaction> read_transaction(Reader& r) {
  Transaction tx;
  auto version = r.read_u32();
  if (!version) return std::unexpected(version.error());
  tx.version = *version;

  // 40 bytes of input plus two empty witness strings.
  auto n_in = r.read_count(42);
  if (!n_in) return std::unexpected(n_in.error());
  tx.inputs.resize(*n_in);
  for (TxIn& in : tx.inputs) {
    auto txid = r.read_hash();
    if (!txid) return std::unexpected(txid.error());
    auto vout = r.read_u32();
    if (!vout) return std::unexpected(vout.error());
    auto seq = r.read_u32();
    if (!seq) return std::unexpected(seq.error());
    in = TxIn{{*txid, *vout}, *seq};
  }

  // Value, version and a one-byte length.
  auto n_out = r.read_count(10);
  if (!n_out) return std::unexpected(n_out.error());
  tx.outputs.resize(*n_out);
  for (TxOut& o : tx.outputs) {
    auto value = r.read_u64();
    if (!value) return std::unexpected(value.error());
    auto ver = r.read_u8();
    if (!ver) return std::unexpected(ver.error());
    auto program = r.read_bytes(kMaxProgramLen);
    if (!program) return std::unexpected(program.error());
    o = TxOut{*value, *ver, std::move(*program)};
  }

  auto lock_time = r.read_u32();
  if (!lock_time) return std::unexpected(lock_time.error());
  tx.lock_time = *lock_time;

  // The inputs fix the number of witnesses. With no inputs there are none, and the transaction
  // ends right after lock_time.
  tx.witnesses.resize(tx.inputs.size());
  for (Witness& w : tx.witnesses) {
    auto pubkey = r.read_bytes(kMaxWitnessItemLen);
    if (!pubkey) return std::unexpected(pubkey.error());
    auto sig = r.read_bytes(kMaxWitnessItemLen);
    if (!sig) return std::unexpected(sig.error());
    w = Witness{std::move(*pubkey), std::move(*sig)};
  }
  return tx;
}

Decoded<Transaction> decode_transaction(ByteView data) {
  Reader r(data);
  auto tx = read_transaction(r);
  if (!tx) return tx;
  if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  return tx;
}

}  // namespace klov
