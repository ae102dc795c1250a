// The JSON renderings and the compact writer: amounts as texts, transactions, blocks and
// peers, key order, and the reply envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "rpc/json_write.h"
#include "rpc/render.h"
#include "rpc/server.h"

namespace klov {
namespace {

// Runs a value through append_json and copies the bytes out of the SecretString, so each
// expectation is compared with the writer's exact output and not with the JSON library's own dump.
std::string compact(const nlohmann::json& j) {
  SecretString out;
  append_json(out, j);
  return std::string(out.view());
}

// Keys come back in the object's iteration order, so comparing this list with an expected one
// checks both which keys exist and how they are ordered.
std::vector<std::string> keys_of(const nlohmann::json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(RpcRender, AmountsAreTextsWithoutCommas) {
  struct Case {
    Amount units;
    std::string text;
  };
  // Eight decimals are cut from the right while they are zeros, but two always stay: 10 units are
  // 0.00000010 and become 0.0000001, while 150'000'000 units become 1.50. The last row shows that
  // the whole 64-bit range is rendered without passing through a double, which could not hold all
  // its digits.
  const Case cases[] = {
      {0, "0.00"},
      {1, "0.00000001"},
      {10, "0.0000001"},
      {150'000'000, "1.50"},
      {100'000'000'000, "1000.00"},
      {123'456'789'000'000, "1234567.89"},
      {MAX_MONEY, "10000000.00"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(amount_json(c.units), c.text) << c.units;
}

TEST(RpcRender, BitsAreEightDigits) {
  EXPECT_EQ(bits_hex(0x1d00ffff), "1d00ffff");
  // Seven significant digits need a leading zero to fill the width of eight.
  EXPECT_EQ(bits_hex(0x0207ffff), "0207ffff");
  EXPECT_EQ(bits_hex(0), "00000000");
  EXPECT_EQ(bits_hex(0xFFFFFFFF), "ffffffff");
}

TEST(RpcRender, GenesisBlockOfEveryNetwork) {
  for (const Params& p : {Params::main(), Params::test(), Params::regtest()}) {
    SCOPED_TRACE(p.name);
    // The height and the active flag are arguments, because a block does not know its own place in
    // the chain.
    nlohmann::json j = block_json(p.genesis, 0, true, p);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"active", "bits", "hash", "height",
                                                    "merkleroot", "nonce", "previous", "size",
                                                    "time", "tx", "version"}));
    EXPECT_EQ(j["active"], true);
    EXPECT_EQ(j["bits"], bits_hex(p.genesis.header.bits));
    EXPECT_EQ(j["hash"], hash_to_hex(p.genesis_hash));
    EXPECT_EQ(j["height"], 0);
    EXPECT_EQ(j["merkleroot"], hash_to_hex(p.genesis.header.merkle_root));
    EXPECT_EQ(j["nonce"], p.genesis.header.nonce);
    EXPECT_EQ(j["previous"], std::string(64, '0'));
    EXPECT_EQ(j["size"], encode_block(p.genesis).size());
    EXPECT_EQ(j["time"], p.genesis.header.time);
    EXPECT_EQ(j["version"], p.genesis.header.version);

    // Fatal on purpose: the lines below index element 0, which must exist.
    ASSERT_EQ(j["tx"].size(), 1u);
    const auto& tx = j["tx"][0];
    EXPECT_EQ(keys_of(tx), (std::vector<std::string>{"coinbase", "inputs", "outputs", "txid"}));
    EXPECT_EQ(tx["coinbase"], true);
    EXPECT_EQ(tx["txid"], hash_to_hex(p.genesis.transactions[0].txid()));
    ASSERT_EQ(tx["inputs"].size(), 1u);
    // The null outpoint is rendered like any other input: a zero hash and the largest 32-bit
    // index, 4294967295.
    EXPECT_EQ(compact(tx["inputs"][0]),
              "{\"txid\":\"" + std::string(64, '0') + "\",\"vout\":4294967295}");
    ASSERT_EQ(tx["outputs"].size(), 1u);
    EXPECT_EQ(tx["outputs"][0]["value"], "0.00");
    // A match of rfind at position 0 is a starts-with test, so the address must begin with this
    // network's own prefix followed by 1.
    EXPECT_EQ(tx["outputs"][0]["address"].get<std::string>().rfind(p.hrp + "1", 0), 0u);
  }
}

TEST(RpcRender, TransactionsWithoutOutputsAndOrdinaryInputs) {
  Params p = Params::regtest();
  Transaction tx;
  tx.version = 1;
  OutPoint spent{p.genesis_hash, 3};
  // A single input alone does not make a coinbase; it must also spend the null outpoint, and this
  // one spends index 3 of a real hash.
  tx.inputs.push_back(TxIn{spent, 0});
  tx.witnesses.push_back(Witness{{1, 2, 3}, {4, 5}});
  nlohmann::json j = tx_json(p, tx);
  EXPECT_EQ(j["coinbase"], false);
  EXPECT_EQ(compact(j["outputs"]), "[]");
  EXPECT_EQ(compact(j["inputs"]), "[{\"txid\":\"" + hash_to_hex(p.genesis_hash) + "\",\"vout\":3}]");

  // Two inputs, one of them the null outpoint: not a coinbase.
  tx.inputs.push_back(TxIn{OutPoint::null(), 0});
  tx.outputs.push_back(TxOut{150'000'000, 0, Bytes(28, 0xAB)});
  // tx_json keeps nothing between calls, so the changed transaction has to be rendered again.
  j = tx_json(p, tx);
  EXPECT_EQ(j["coinbase"], false);
  EXPECT_EQ(j["outputs"][0]["value"], "1.50");
  EXPECT_EQ(j["outputs"][0]["address"], encode_address(p.hrp, 0, Bytes(28, 0xAB)));
}

TEST(RpcRender, PeersAndIssuedCoins) {
  // The fields are positional: true is inbound, 12 the height, the empty optional the ping and 30
  // the connected seconds. A ping not yet known must appear as null and not be left out.
  PeerInfo peer{"127.0.0.1:29483", true, "/klov:0.5.9/", 12, std::nullopt, 30};
  EXPECT_EQ(compact(peer_json(peer)),
            R"({"addr":"127.0.0.1:29483","agent":"/klov:0.5.9/","connected_secs":30,)"
            R"("height":12,"inbound":true,"ping_ms":null})");
  peer.ping_ms = 7;
  EXPECT_EQ(peer_json(peer)["ping_ms"], 7);

  Params main = Params::main(), regtest = Params::regtest();
  // Height 0 issues nothing, which matches the genesis output of 0.00. Counting starts at block 1,
  // so 150 blocks of 25.00 give 3750.00, and block 151 is the first at the halved 12.50.
  EXPECT_EQ(amount_json(issued_amount(main, 0)), "0.00");
  EXPECT_EQ(amount_json(issued_amount(main, 1)), "25.00");
  EXPECT_EQ(amount_json(issued_amount(regtest, 150)), "3750.00");
  EXPECT_EQ(amount_json(regtest.block_subsidy(151)), "12.50");
  // The closed form agrees with adding up every block's subsidy, past the last halving.
  Amount sum = 0;
  for (std::uint32_t h = 1; h <= 150 * 70; ++h) {
    sum += regtest.block_subsidy(h);
    // Multiples of 150 end a subsidy period and remainder 1 starts the next. Multiples of 149 fall
    // one place earlier in each period (149, 298, 447), so the inside of the periods is sampled
    // too.
    if (h % 149 == 0 || h % 150 == 0 || h % 150 == 1) {
      ASSERT_EQ(issued_amount(regtest, h), sum) << h;
    }
  }
  // The loop stopped at height 10500, yet the largest height gives the same sum, so nothing is
  // issued after it and the closed form does not overflow.
  EXPECT_EQ(issued_amount(regtest, UINT32_MAX), sum);
  EXPECT_LE(issued_amount(main, UINT32_MAX), MAX_MONEY);
}

TEST(RpcWriter, KeysInByteOrderAndValuesInCompactForm) {
  nlohmann::json j = nlohmann::json::object();
  // The first byte, 0xC3, must sort after every ASCII key. A comparison of signed chars would put
  // it first.
  j["\xc3\xa9t\xc3\xa9"] = 1;
  j["b"] = nullptr;
  j["Z"] = true;
  // The largest unsigned 64-bit value has to stay an integer, since a double would round it.
  j["_"] = std::uint64_t{18446744073709551615u};
  j["a"] = -5;
  // Whole doubles keep a ".0" so that they still read as floating point, and exponents carry a
  // sign and at least two digits.
  j["ab"] = nlohmann::json::array({1.0, 0.1, 1e21, 2.5e-7});
  EXPECT_EQ(compact(j),
            "{\"Z\":true,\"_\":18446744073709551615,\"a\":-5,\"ab\":[1.0,0.1,1e+21,2.5e-07],"
            "\"b\":null,\"\xc3\xa9t\xc3\xa9\":1}");
  // JSON has no infinity or NaN, so the writer itself falls back to null even when finite_or_null
  // was not applied first.
  EXPECT_EQ(compact(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(compact(std::nan("")), "null");
  EXPECT_EQ(compact(finite_or_null(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(compact(finite_or_null(2.0)), "2.0");
  EXPECT_EQ(compact(nlohmann::json::object()), "{}");
  EXPECT_EQ(compact(nlohmann::json::array()), "[]");
}

TEST(RpcWriter, StringsAreEscapedAndAlwaysValidUtf8) {
  EXPECT_EQ(compact(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14)),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
  // The length is given because a string built from the pointer alone would end at the zero byte.
  EXPECT_EQ(compact(std::string("nul\0!", 5)), "\"nul\\u0000!\"");
  EXPECT_EQ(compact("\xc3\xa9\xf0\x9f\x98\x80"), "\"\xc3\xa9\xf0\x9f\x98\x80\"");
  // A byte that cannot be sent as UTF-8 is replaced, not passed on.
  EXPECT_EQ(compact("a\xff" "b\xe2\x82"), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(RpcWriter, ReplyEnvelope) {
  nlohmann::json result = nlohmann::json::object();
  result["blocks"] = 0;
  result["balance"] = "0.00";
  // Both members are present in either outcome, with null in the one that does not apply.
  EXPECT_EQ(rpc_reply_body(RpcOutcome(result)).view(),
            R"({"error":null,"result":{"balance":"0.00","blocks":0}})");
  EXPECT_EQ(rpc_reply_body(RpcOutcome(nullptr)).view(), R"({"error":null,"result":null})");
  EXPECT_EQ(rpc_reply_body(RpcOutcome(std::unexpected("missing <hash>"))).view(),
            R"({"error":"missing <hash>","result":null})");
  // Only the double quote inside the text needs a backslash; apostrophes and angle brackets go out
  // as they are.
  EXPECT_EQ(rpc_reply_body(RpcOutcome(std::unexpected("Unknown command 'a\"b'. Try help."))).view(),
            R"({"error":"Unknown command 'a\"b'. Try help.","result":null})");
}

TEST(RpcWriter, WipingEmptiesEveryStringValue) {
  // The inner braces build an object inside an array, so the wipe has to descend through both
  // kinds of container.
  nlohmann::json j = {{"words", "abandon ability able about above absent"},
                      {"list", {"one", 2, {{"k", "v"}}}}};
  wipe_json_strings(j);
  // Keys and numbers survive, and so does the structure. Only string values are emptied.
  EXPECT_EQ(compact(j), R"({"list":["",2,{"k":""}],"words":""})");
}

}  // namespace
}  // namespace klov
