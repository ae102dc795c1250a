// Writes the fuzz seeds that cannot be typed by hand: valid keys and signatures, regtest
// blocks with real proof of work, scripted peer sessions and RPC clients cut into
// pieces. Run from the source folder after a build with -DKLOV_FUZZ=ON:
//   build/sanitize/fuzz/klov_fuzz_seeds fuzz/corpus
// A second run writes the same files but for the spend of the peer sessions, whose
// signature is hedged (fresh randomness, equally valid).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/signed_fixture.h"
#include "chain/store.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "crypto/mldsa87.h"
#include "net/payloads.h"
#include "chain_rows.h"
#include "peer_script.h"
#include "regtest_chain.h"

using namespace klov;
namespace fs = std::filesystem;

namespace {

// Reports one success flag for the whole write. A stream that failed to open ignores the write and
// stays failed, so the single test at the end covers opening, writing and closing. An existing
// file of the same name is cut to nothing first.
bool write_seed(const fs::path& dir, const std::string& name, ByteView bytes) {
  std::error_code ec;
  // The error code is dropped because a folder that could not be made shows up as a failed open on
  // the next line.
  fs::create_directories(dir, ec);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffered bytes, so a full disk is noticed here and not
  // lost in the destructor.
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
  return static_cast<bool>(out);
}
bool write_seed(const fs::path& dir, const std::string& name, std::string_view text) {
  return write_seed(dir, name, as_bytes(text));
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The part must not be a view into out itself, since the insert can move the buffer it points to.
void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// --- fuzz_address_sig: mode, context length, context, [public key], signature, message --
bool address_sig_seeds(const fs::path& dir) {
  const std::array<std::uint8_t, 32> zero_seed{};
  const mldsa87::KeyPair fixed = derive_keypair(zero_seed, 0);  // the target's own key
  std::array<std::uint8_t, 32> other_seed;
  other_seed.fill(0x11);
  const mldsa87::KeyPair other = derive_keypair(other_seed, 3);
  // Fixed randomness in place of fresh bytes makes each signature, and so each file, the same on
  // every run.
  const std::array<std::uint8_t, mldsa87::kRandomSize> no_randomness{};

  struct Case {
    const char* name;
    bool fixed_key;
    std::size_t context_size;
    std::size_t message_size;
  };
  bool ok = true;
  // The sizes cover an empty context and one of 255 bytes, the most the single length byte of the
  // seed can state.
  for (const Case& c :
       {Case{"fixed_key", true, 0, 4}, Case{"fixed_key_long_context", true, 255, 32},
        Case{"given_key", false, 9, 100}, Case{"given_key_long_message", false, 0, 600}}) {
    const Bytes context(c.context_size, 'c');
    Bytes message(c.message_size);
    // The pattern wraps at 256: a message of 4 bytes is 1, 8, 15, 22, and one of 600 bytes starts
    // over after 256.
    for (std::size_t i = 0; i < message.size(); ++i)
      message[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const mldsa87::KeyPair& key = c.fixed_key ? fixed : other;
    // The signature is verified before anything is written, so a seed that should be valid cannot
    // reach the corpus broken. A failure here ends the group at once, leaving the files of earlier
    // cases in place.
    auto sig = mldsa87::sign_with_random(key.signing_key, message, context, no_randomness);
    if (!sig || !verify_signature(key.public_key, message, *sig,
                                  std::string(context.begin(), context.end())))
      return false;
    // The first byte tells whether the key is left out (1) or follows the context (0). "given_key"
    // thus starts with 0 and 9, then nine times 'c', the public key, the signature and 100 message
    // bytes. The message needs no length because it comes last. The braces matter: they make two
    // elements, where parentheses would make a run of one value.
    Bytes seed{static_cast<std::uint8_t>(c.fixed_key ? 1 : 0),
               static_cast<std::uint8_t>(context.size())};
    append(seed, context);
    if (!c.fixed_key) append(seed, key.public_key);
    append(seed, *sig);
    append(seed, message);
    // The write stands left of && so that one failed file does not keep the later ones from being
    // written.
    ok = write_seed(dir, c.name, seed) && ok;
  }
  const KeyHash hash = key_hash(other.public_key);
  for (std::string_view prefix : {"klov", "tklov", "rklov"})
    ok = write_seed(dir, "address_" + std::string(prefix), encode_address(prefix, hash)) && ok;
  return ok;
}

// --- fuzz_peer_messages ------------------------------------------------------------
Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// Blocks from regtest_blocks start at height 1, so index i holds height i + 1. The caller must
// keep from + n within the vector.
std::vector<BlockHeader> headers_of(const std::vector<Block>& blocks, std::size_t from,
                                    std::size_t n) {
  std::vector<BlockHeader> out;
  for (std::size_t i = from; i < from + n; ++i) out.push_back(blocks[i].header);
  return out;
}

// Builds one input in the format of peer_script.h by appending to a byte string. The methods
// return the session itself so that calls chain, and a copy can be continued without changing the
// session it was taken from.
class Session {
 public:
  // The flag byte goes in at construction, so it comes before every message and appears once.
  explicit Session(std::uint8_t flags) : script_{flags} {}
  // The command must be one of kPeerCommands, as the search stops only at a match, and the payload
  // must fit the 2-byte length, at most 65535 bytes. "version" is in the table twice and the
  // search finds index 0.
  Session& send(std::string_view command, ByteView payload = {}) {
    std::uint8_t index = 0;
    while (fuzz::kPeerCommands[index] != command) ++index;
    fuzz::append_message(script_, index, payload);
    return *this;
  }
  // Index 15 needs its own method because looking up "version" by name stops at index 0.
  Session& own_nonce_version(ByteView payload) {
    fuzz::append_message(script_, fuzz::kOwnNonceVersion, payload);
    return *this;
  }
  const Bytes& bytes() const { return script_; }

 private:
  Bytes script_;
};

bool peer_seeds(const fs::path& dir) {
  const Params params = Params::regtest();
  VersionMessage v;
  v.genesis = params.genesis_hash;
  v.time = params.genesis.header.time;
  v.nonce = 0x0102030405060708;
  // The height of the last block built below, so the claimed height agrees with the headers and
  // blocks the sessions can send.
  v.start_height = fuzz::kNodeChainLength + 3;
  v.listen_port = 29483;
  v.user_agent = text_bytes("/seed:1.0/");
  const Bytes version = encode_version(v);
  // Differs from the valid version in the genesis hash alone, so nothing else can be the reason
  // for a different outcome.
  VersionMessage other_net = v;
  other_net.genesis = Params::main().genesis_hash;

  // The node's chain and three blocks past its tip.
  const std::vector<Block> chain = fuzz::regtest_blocks(fuzz::kNodeChainLength + 3);
  // The first of these builds directly on the node's tip, at height kNodeChainLength + 1, and each
  // of the others on the one before it.
  const std::vector<Block> blocks(chain.end() - 3, chain.end());
  const std::vector<BlockHeader> headers = headers_of(chain, fuzz::kNodeChainLength, 3);
  // Only the nonce is searched again, for the first one that misses the target; the rest of the
  // block stays as it was.
  Block bad_work = blocks[0];
  fuzz::solve(bad_work.header, false);

  // A spend of the node's first coinbase, and a spend of a coin no chain holds.
  const test::TestWallet wallet(2);
  // The coinbases pay key 0, so paying key 1 moves the coin to a different key.
  const KeyHash& payee = wallet.hash(1);
  // The coin is the whole subsidy of height 1 and the output is 100,000 less, which leaves that
  // amount as the fee. The node's chain is one block longer than COINBASE_MATURITY so that this
  // coin can be spent.
  const Transaction spend =
      wallet.spend(params, std::vector{test::coin_of(chain[0].transactions[0], 0)},
                   {test::pay_to(payee, params.block_subsidy(1) - 100'000)});
  Transaction stranger;
  stranger.version = 1;
  stranger.inputs.push_back({OutPoint{filled(0x77), 0}, 0xFFFFFFFF});
  // One empty witness for the one input keeps the two lists the same length.
  stranger.witnesses.push_back({});
  stranger.outputs.push_back(test::pay_to(payee, 1000));

  // The results of parse are dereferenced unchecked, so these literals must stay valid addresses.
  // They cover IPv4, IPv6 and a port of zero.
  const std::vector<AddrEntry> addresses = {
      {params.genesis.header.time, *SocketAddress::parse("10.0.0.1:29483")},
      {params.genesis.header.time + 60, *SocketAddress::parse("[2001:db8::1]:29483")},
      {params.genesis.header.time, *SocketAddress::parse("203.0.113.9:0")},
  };
  const std::vector<Hash32> genesis_locator = {params.genesis_hash};
  const std::vector<Hash32> tip_locator = {chain[fuzz::kNodeChainLength - 1].header.hash()};
  // The genesis hash comes first because the sessions below use subspan(1) to leave it out and
  // name only the two made-up ids.
  const Hash32 ids[] = {params.genesis_hash, filled(0x55), filled(0x66)};

  struct Seed {
    const char* name;
    Session session;
  };
  const std::uint8_t inbound = fuzz::kInbound | fuzz::kRoutable;
  // Both handshakes are shared beginnings. The seeds below append to copies,
  // Session(handshake_in), and never to these objects, or the messages of one seed would leak into
  // the next.
  Session handshake_in(inbound);
  handshake_in.send("version", version).send("verack");
  Session handshake_out(0);
  handshake_out.send("version", version).send("verack");

  std::vector<Seed> seeds;
  seeds.push_back(
      {"inbound_commands", Session(handshake_in)
                               .send("ping", encode_nonce(42))
                               .send("pong", encode_nonce(42))
                               .send("getaddr")
                               .send("getaddr")
                               .send("mempool")
                               .send("getheaders", encode_getheaders(genesis_locator))
                               .send("getdata", encode_inv(INV_BLOCK, ids))
                               .send("getdata", encode_inv(INV_TX, ids))
                               .send("notfound", encode_inv(INV_BLOCK, std::span(ids).subspan(1)))
                               .send("inv", encode_inv(INV_TX, std::span(ids).subspan(1)))
                               .send("addr", encode_addr(addresses))
                               .send("alert", text_bytes("not ours"))});
  // Headers come before their blocks, and the blocks in chain order, so each one has its parent
  // ahead of it.
  seeds.push_back(
      {"outbound_sync",
       Session(handshake_out)
           .send("addr", encode_addr(addresses))
           .send("headers", encode_headers(headers))
           .send("block", encode_block(blocks[0]))
           .send("block", encode_block(blocks[1]))
           .send("block", encode_block(blocks[2]))
           .send("getheaders", encode_getheaders(tip_locator))
           .send("getdata",
                 encode_inv(INV_BLOCK, std::vector<Hash32>{blocks[1].header.hash(), filled(1)}))});
  // Index 3 is the block of height 4, one of the five whose headers were just sent.
  seeds.push_back({"known_blocks", Session(handshake_in)
                                       .send("headers", encode_headers(headers_of(chain, 0, 5)))
                                       .send("block", encode_block(chain[3]))});
  // The first pong carries the wrong nonce, 7 against the expected 42, the second matches, and the
  // third repeats the match when the ping has already been answered.
  seeds.push_back({"pong_answers_our_ping", Session(fuzz::kPinged)
                                                .send("version", version)
                                                .send("verack")
                                                .send("pong", encode_nonce(7))
                                                .send("pong", encode_nonce(fuzz::kPingNonce))
                                                .send("pong", encode_nonce(fuzz::kPingNonce))});
  // The block arrives without its parent, blocks[0], which no message of this session supplies.
  seeds.push_back({"orphan_block", Session(handshake_in).send("block", encode_block(blocks[1]))});
  seeds.push_back({"unrequested_blocks", Session(handshake_in)
                                             .send("block", encode_block(blocks[0]))
                                             .send("block", encode_block(blocks[1]))});
  seeds.push_back({"bad_work", Session(handshake_in).send("block", encode_block(bad_work))});
  seeds.push_back(
      {"tx_relay", Session(handshake_in)
                       .send("inv", encode_inv(INV_TX, std::vector<Hash32>{spend.txid()}))
                       .send("tx", spend.encode_full())
                       .send("tx", spend.encode_full())
                       .send("mempool")
                       .send("getdata", encode_inv(INV_TX, std::vector<Hash32>{spend.txid()}))});
  // The transaction comes before its own announcement, the reverse of the session above.
  seeds.push_back({"tx_of_a_stranger",
                   Session(handshake_in)
                       .send("tx", stranger.encode_full())
                       .send("inv", encode_inv(INV_TX, std::vector<Hash32>{stranger.txid()}))});
  // This session and the loopback one below differ only in the kRoutable bit, flag byte 3 against
  // 1, so the two isolate what the kind of address changes.
  Session repeated(inbound);
  for (int i = 0; i < 6; ++i) repeated.send("version", version);
  seeds.push_back({"repeated_versions", repeated});
  Session repeated_loopback(fuzz::kInbound);
  for (int i = 0; i < 6; ++i) repeated_loopback.send("version", version);
  seeds.push_back({"repeated_versions_loopback", repeated_loopback});
  seeds.push_back({"verack_first", Session(inbound).send("verack").send("version", version)});
  seeds.push_back({"ping_before_verack",
                   Session(inbound).send("version", version).send("ping", encode_nonce(1))});
  seeds.push_back({"other_network", Session(0).send("version", encode_version(other_net))});
  seeds.push_back({"own_nonce", Session(0).own_nonce_version(version)});
  // The ping is seven bytes, one short of a 64-bit nonce.
  seeds.push_back({"short_payloads", Session(handshake_in)
                                         .send("ping", Bytes(7, 1))
                                         .send("inv", Bytes{0xfd, 0x05, 0x00})
                                         .send("headers", Bytes{1})});

  bool ok = true;
  for (const Seed& s : seeds) ok = write_seed(dir, s.name, s.session.bytes()) && ok;
  return ok;
}

// --- fuzz_decode: every row of a real chain.db, fresh and after three blocks ---------
std::optional<Bytes> rows_of(const fs::path& path) {
  auto store = Store::open(path, 1 << 20);
  if (!store) return std::nullopt;
  auto rx = store->begin_read();
  if (!rx) return std::nullopt;
  Bytes out{fuzz::kChainRowsMark};
  // The table's index goes into each row, so the order of kChainTables is part of the seed format.
  for (std::uint8_t t = 0; t < fuzz::kChainTables.size(); ++t) {
    auto walked = rx->for_each(fuzz::kChainTables[t], [&](ByteView key, ByteView value) {
      fuzz::append_row(out, t, key, value);
      return true;
    });
    // A walk that fails yields nothing at all, so a partial set of rows is not taken for a whole
    // database.
    if (!walked) return std::nullopt;
  }
  return out;
}

bool chain_row_seeds(const fs::path& dir) {
  const Params params = Params::regtest();
  // mkdtemp replaces the six X in the string's own buffer, so the string cannot be const and the
  // folder is taken from it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "klov-seeds-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path folder = tmpl;
  bool ok = true;
  for (const bool with_blocks : {false, true}) {
    const fs::path path = folder / (with_blocks ? "blocks.db" : "fresh.db");
    {
      // The inner scope destroys the chain before rows_of opens the same file.
      auto chain = Chain::open(params, path);
      if (!chain) return false;
      if (with_blocks) {
        const std::vector<Block> blocks = fuzz::regtest_blocks(3);
        std::vector<BlockHeader> headers;
        for (const Block& b : blocks) headers.push_back(b.header);
        ok = chain->accept_headers(headers).has_value() && ok;
        for (const Block& b : blocks) ok = chain->accept_block(b).has_value() && ok;
        // Accepting a block need not mean it became the tip, so the height is checked too. A
        // failure in these steps still lets the rows be written but makes the whole run report
        // failure.
        ok = chain->tip_height() == 3 && ok;
      }
    }
    auto rows = rows_of(path);
    // rows is tested first because it is dereferenced in the same expression.
    ok = rows && write_seed(dir, with_blocks ? "chain_db_three_blocks" : "chain_db_fresh", *rows) &&
         ok;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ok;
}

// --- fuzz_rpc_connection: steps of one byte, pieces after their step ----------------
std::size_t piece_size(std::uint8_t code) {
  // Codes 0 to 47 give 1 to 48 bytes; from 48 on the size doubles from 64, so 55 gives 8192 and 56
  // gives 16384. Codes end at 63, since the two top bits of a step byte mark the waits and the
  // end.
  return code < 48 ? code + 1u : std::size_t{64} << (code - 48);
}

// Builds one connection script. A step byte with both top bits clear is followed by its piece of
// text, while waits and the end are a single byte.
class Client {
 public:
  // Sends the text in pieces of the size the code gives (see the target); what is left
  // at the end goes in the largest pieces that fit it exactly.
  Client& send(std::string_view text, std::uint8_t code) {
    while (!text.empty()) {
      // Each piece starts again from the requested code and steps down until it fits. With code
      // 63, 100 bytes go as 64 (code 48) and then 36 (code 35). The search ends because code 0 is
      // one byte and the text is not empty.
      std::uint8_t c = code;
      while (piece_size(c) > text.size()) --c;
      steps_.push_back(c);
      append(steps_, as_bytes(text.substr(0, piece_size(c))));
      text.remove_prefix(piece_size(c));
    }
    return *this;
  }
  // The count shares the byte with the step's kind, so it must stay below 64: 40 becomes 0x68.
  Client& wait_quarters(std::uint8_t n) { return step(0x40 | n); }
  Client& wait_fours(std::uint8_t n) { return step(0x80 | n); }
  Client& end() { return step(0xC0); }
  const Bytes& bytes() const { return steps_; }

 private:
  Client& step(std::uint8_t b) {
    steps_.push_back(b);
    return *this;
  }
  Bytes steps_;
};

bool rpc_seeds(const fs::path& dir) {
  const std::string auth = "Authorization: Bearer fuzz\r\n";
  const std::string call = R"({"method":"getblockcount","params":[],"id":1})";
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth;
  const std::string with_length =
      post + "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
  // Chunk sizes are hexadecimal, so "a" is ten bytes. The three chunks join to {"method":"stop"},
  // and each length must be kept in step when the text is edited.
  const std::string chunked = post +
                              "Transfer-Encoding: chunked\r\n\r\n"
                              "5;ext=1\r\n{\"met\r\n"
                              "a\r\nhod\":\"stop\r\n"
                              "2\r\n\"}\r\n"
                              "0\r\nTrailer: x\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\n" + auth + "\r\n";
  const std::string head = "HEAD / HTTP/1.1\r\n" + auth + "\r\n";
  // The head alone, so that a seed can put a wait between it and the body it announces.
  const std::string expect =
      post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n";
  // Promises 100 bytes, more than any seed using it sends; the slowest one delivers 30 in six
  // parts, so the body stays incomplete.
  const std::string long_body = post + "Content-Length: 100\r\n\r\n";

  struct Seed {
    const char* name;
    Client client;
  };
  // The second argument of send caps the piece size: 2 cuts into three bytes, which splits line
  // ends and chunk headers, and 63 uses the largest pieces that fit. "head_times_out" keeps 20
  // bytes, the request line and "Auth". "head_too_large" is 16,423 bytes and goes as 16,384 and
  // 39.
  std::vector<Seed> seeds = {
      {"length_in_pieces", Client().send(with_length, 6)},
      {"length_whole", Client().send(with_length, 63)},
      {"chunked_in_pieces", Client().send(chunked, 2).wait_quarters(4)},
      {"pipelined", Client().send(get + head + with_length + get, 55)},
      {"expect_continue", Client().send(expect, 63).wait_quarters(4).send(call, 9)},
      {"unauthorized", Client().send("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 63)},
      {"blank_lines_first", Client().send("\r\n\n\r\n" + get, 3)},
      {"http10_closes",
       Client().send("POST / HTTP/1.0\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 63)},
      {"head_times_out", Client().send(get.substr(0, 20), 63).wait_fours(1).wait_quarters(9)},
      {"body_goes_quiet", Client().send(long_body + "0123456789", 63).wait_quarters(40)},
      {"body_too_slow", Client()
                            .send(long_body + "01234", 63)
                            .wait_fours(1)
                            .send("56789", 63)
                            .wait_fours(1)
                            .send("abcde", 63)
                            .wait_fours(1)
                            .send("fghij", 63)
                            .wait_fours(1)
                            .send("klmno", 63)
                            .wait_fours(1)
                            .send("pqrst", 63)
                            .wait_fours(1)},
      {"body_cut_short", Client().send(long_body + "0123456789", 63).end()},
      {"idle_after_reply", Client().send(get, 63).wait_fours(15).wait_quarters(1)},
      {"head_too_large",
       Client().send("GET / HTTP/1.1\r\nX: " + std::string(16'400, 'a') + "\r\n\r\n", 56)},
  };
  bool ok = true;
  for (const Seed& s : seeds) ok = write_seed(dir, s.name, s.client.bytes()) && ok;
  return ok;
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a group failed and 0 when every seed was written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // The groups run in this order and the first failure skips the rest, though files already
  // written stay. Each group has a subfolder named after the target that reads it.
  if (!address_sig_seeds(root / "fuzz_address_sig") || !peer_seeds(root / "fuzz_peer_messages") ||
      !rpc_seeds(root / "fuzz_rpc_connection") || !chain_row_seeds(root / "fuzz_decode")) {
    std::fprintf(stderr, "seeds not written\n");
    return 1;
  }
  return 0;
}
