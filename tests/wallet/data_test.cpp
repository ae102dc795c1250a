// The JSON form of wallet.dat: the bytes written and what the reader accepts or refuses.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "wallet/data.h"

namespace klov {
namespace {

using namespace std::string_literals;

// The bytes 0 to 31 in order, so a shifted or swapped byte would be visible.
constexpr std::string_view kSeedHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Takes the length from the buffer, so a zero byte does not cut the text short.
std::string text_of(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The ten keys of a valid file, each with its JSON value; tests change one of them.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The values are raw JSON text, and the keys stand in the order in which the writer puts them out.
// The fresh wallet test compares this very text with the writer's output, so a change of the
// defaults or the order has to be made here as well.
Fields base_fields() {
  return {{"format", "3"},
          {"network", "\"regtest\""},
          {"seed", "{\"Plain\":\"" + std::string(kSeedHex) + "\"}"},
          {"programs", "[]"},
          {"next", "2"},
          {"receive", "1"},
          {"labels", "{\"0\":\"Mining\",\"1\":\"Your address\"}"},
          {"contacts", "{}"},
          {"trail", "[]"},
          {"txs", "{}"}};
}

// Nothing is escaped: keys and values are pasted in as they are, which lets a test build broken
// JSON on purpose.
std::string object_of(const Fields& fields) {
  std::string s = "{";
  for (const auto& [k, v] : fields) {
    // A length of 1 means that only the opening brace is there, so the first pair gets no comma.
    if (s.size() > 1) s += ",";
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

// A key that is not among the ten changes nothing and gives the valid text back, so a misspelt key
// would make a refusal test fail.
std::string with(const std::string& key, const std::string& value) {
  Fields f = base_fields();
  for (auto& [k, v] : f)
    if (k == key) v = value;
  return object_of(f);
}

std::string without(const std::string& key) {
  Fields f = base_fields();
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
  return object_of(f);
}

// The pair goes in behind the seed, fourth in the object. With one of the ten keys it makes a
// duplicate, which the refusals use with "format".
std::string with_extra(const std::string& key, const std::string& value) {
  Fields f = base_fields();
  f.insert(f.begin() + 3, {key, value});
  return object_of(f);
}

Data fresh_data() { return Data::fresh("regtest", test::hex(kSeedHex)); }

std::string write_text(const Data& d) { return text_of(write_wallet_json(d)); }

// The output has no white space and a fixed key order, so the whole text can be compared.
TEST(WalletJson, FreshWalletBytes) {
  EXPECT_EQ(write_text(fresh_data()), object_of(base_fields()));
}

TEST(WalletJson, EncryptedSeedAndRecordsBytes) {
  Data d = fresh_data();
  d.seed = EncryptedSeed{"aa", "bb", "cc", 262144, 3};
  d.programs = {"p0", "p1"};
  d.trail = {{7, "b7"}, {8, "b8"}};
  // Stored ahead of "t0" but written after it, since records are put out in key order. An absent
  // height or fee becomes null, while a fee of 0 stays 0.
  d.txs["t1"] = WalletTx{"00", std::nullopt, 5, std::nullopt, false, ""};
  // The largest 32-bit height and 64-bit time must come out digit for digit; a detour through a
  // double would round the time.
  d.txs["t0"] = WalletTx{"01", 4294967295u, 18446744073709551615ull, 0, true, "n"};
  EXPECT_EQ(write_text(d),
            "{\"format\":3,\"network\":\"regtest\",\"seed\":{\"Encrypted\":{\"salt\":\"aa\","
            "\"nonce\":\"bb\",\"data\":\"cc\",\"mem_kib\":262144,\"passes\":3}},"
            "\"programs\":[\"p0\",\"p1\"],\"next\":2,\"receive\":1,\"labels\":{\"0\":\"Mining\","
            "\"1\":\"Your address\"},\"contacts\":{},\"trail\":[[7,\"b7\"],[8,\"b8\"]],"
            "\"txs\":{\"t0\":{\"raw\":\"01\",\"height\":4294967295,\"time\":18446744073709551615,"
            "\"fee\":0,\"dead\":true,\"note\":\"n\"},\"t1\":{\"raw\":\"00\",\"height\":null,"
            "\"time\":5,\"fee\":null,\"dead\":false,\"note\":\"\"}}}");
}

TEST(WalletJson, EscapeSet) {
  struct Case {
    std::string held, written;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01\x0b\x0e\x1f", "\\u0001\\u000b\\u000e\\u001f"},
      {"/ \x7f", "/ \x7f"},                    // neither slash nor DEL is escaped
      {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},  // UTF-8 as is
      {"\xff\xfe", "\xff\xfe"},                // bytes that are not UTF-8 as well
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
  };
  for (const auto& c : cases) {
    Data d = fresh_data();
    d.labels[1] = c.held;
    std::string text = write_text(d);
    // Label 1 is the last one in the map, so the closing brace belongs to the match and nothing
    // can trail the escaped text unnoticed.
    std::string expect = "\"1\":\"" + c.written + "\"}";
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    auto back = read_wallet_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->labels.at(1), c.held);
  }
}

// Labels sort by number, so 9 comes before 10 and 100, where text order would put 10 and 100
// first. Contacts sort by unsigned byte: "B" is 0x42, "ab" and "b" follow, and 0xc3 comes last.
// With signed bytes it would come first.
TEST(WalletJson, MapOrders) {
  Data d = fresh_data();
  for (std::uint32_t i : {100u, 9u, 10u, 4294967295u, 2u}) d.labels[i] = "x";
  d.contacts["\xc3\xa9"] = "high byte";
  d.contacts["b"] = "b";
  d.contacts["B"] = "upper";
  d.contacts["ab"] = "ab";
  std::string text = write_text(d);
  EXPECT_NE(text.find("\"labels\":{\"0\":\"Mining\",\"1\":\"Your address\",\"2\":\"x\",\"9\":\"x\","
                      "\"10\":\"x\",\"100\":\"x\",\"4294967295\":\"x\"}"),
            std::string::npos);
  EXPECT_NE(text.find("\"contacts\":{\"B\":\"upper\",\"ab\":\"ab\",\"b\":\"b\",\"\xc3\xa9\":"
                      "\"high byte\"}"),
            std::string::npos);
}

// Every kind of awkward text in every place that holds text, read back and written again.
TEST(WalletJson, AwkwardTextRoundTripsByteForByte) {
  // The s suffix on the string with the zero byte keeps the part behind it; a plain literal would
  // end there.
  const std::string awkward[] = {
      "",
      "quote \" and backslash \\ and both \\\"",
      "nul \0 inside"s,
      "controls \x01\x02\x07\b\t\n\x0b\f\r\x1b\x1f end",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac",
      "not UTF-8: \xff\xc3(\x80",
      "slash / and DEL \x7f",
      "}{][,:\"\"",
  };
  Data d = fresh_data();
  d.network = awkward[1];
  std::uint32_t i = 2;
  for (const auto& s : awkward) {
    // The index moves on here, so the record and trail entry of the same string use the next
    // number: the first string gets label 2, then height 3 and dead set to true.
    d.labels[i++] = s;
    d.contacts[s] = s + s;
    d.txs[s] = WalletTx{s, i, i, std::nullopt, (i & 1) != 0, s};
    d.programs.push_back(s);
    d.trail.push_back({i, s});
  }
  std::string first = write_text(d);
  auto back = read_wallet_json(first);
  ASSERT_TRUE(back) << back.error();
  // Equal texts alone would not show a field that the writer drops both times, so the fields are
  // compared as well.
  EXPECT_EQ(write_text(*back), first);
  EXPECT_EQ(back->network, d.network);
  EXPECT_EQ(back->labels, d.labels);
  EXPECT_EQ(back->contacts, d.contacts);
  EXPECT_EQ(back->txs, d.txs);
  EXPECT_EQ(back->programs, d.programs);
  EXPECT_EQ(back->trail, d.trail);
}

TEST(WalletJson, ReadsFreshFile) {
  auto d = read_wallet_json(object_of(base_fields()));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->format, 3u);
  EXPECT_EQ(d->network, "regtest");
  // The variant is asked first, because std::get throws if the seed has the other form.
  ASSERT_TRUE(std::holds_alternative<PlainSeed>(d->seed));
  EXPECT_EQ(std::get<PlainSeed>(d->seed).hex.view(), kSeedHex);
  EXPECT_EQ(d->next, 2u);
  EXPECT_EQ(d->receive, 1u);
  EXPECT_EQ(d->labels.size(), 2u);
}

TEST(WalletJson, AcceptedShapes) {
  // The object lists its keys in the reverse of the array's order. An object is read by name,
  // while an array is read by place: salt, nonce, data, mem_kib, passes.
  const std::string encrypted_obj =
      "{\"Encrypted\":{\"passes\":3,\"mem_kib\":8,\"data\":\"d\",\"nonce\":\"n\",\"salt\":\"s\"}}";
  const std::string encrypted_arr = "{\"Encrypted\":[\"s\",\"n\",\"d\",8,3]}";
  // The reader checks shape and number ranges, not meaning: format 1, an empty seed and "p" as a
  // program are all taken here. Label keys may have leading zeros, and 100 nested arrays under an
  // unknown key are still within the limit.
  const std::string cases[] = {
      // White space of all four kinds between tokens, and after the value.
      " \t\r\n" + std::string("{ \"format\" :\t3 ,\n\"network\":\"regtest\",\"seed\":{ \"Plain\" : \"") +
          std::string(kSeedHex) +
          "\" },\"programs\":[ ],\"next\":2,\"receive\":1,\"labels\":{ },\"contacts\":{\r\n},"
          "\"trail\":[ [ 1 , \"x\" ] ],\"txs\":{ } }\n\t ",
      // Keys in another order.
      "{\"txs\":{},\"trail\":[],\"contacts\":{},\"labels\":{},\"receive\":1,\"next\":2,"
      "\"programs\":[],\"seed\":{\"Plain\":\"\"},\"network\":\"regtest\",\"format\":1}",
      // The whole wallet as an array of its ten values.
      "[3,\"regtest\",{\"Plain\":\"00\"},[\"p\"],2,1,{\"0\":\"m\"},{},[],{}]",
      with("seed", encrypted_obj),
      with("seed", encrypted_arr),
      // Unknown keys, with values of every kind, in the wallet, the encrypted seed and a
      // transaction record.
      with_extra("later", "{\"a\":[1,-2.5e+3,true,false,null,{\"b\":\"\\u00e9\"}],\"c\":{}}"),
      with("seed", "{\"Encrypted\":{\"salt\":\"s\",\"extra\":[[]],\"nonce\":\"n\",\"data\":\"d\","
                   "\"mem_kib\":8,\"passes\":3}}"),
      with("txs", "{\"ab\":{\"raw\":\"00\",\"time\":1,\"x\":{\"y\":null}}}"),
      with("labels", "{\"4294967295\":\"top\",\"007\":\"leading zeros\"}"),
      with("next", "4294967295"),
      // Nesting up to the limit inside an unknown key.
      with_extra("deep", std::string(100, '[') + std::string(100, ']')),
  };
  for (const auto& text : cases) {
    auto d = read_wallet_json(text);
    EXPECT_TRUE(d) << text << "\n" << (d ? "" : d.error());
  }
}

// Unknown keys are skipped and not kept, so a read followed by a write gives exactly the text
// without them.
TEST(WalletJson, UnknownKeysAreDroppedOnWrite) {
  auto d = read_wallet_json(with_extra("later", "[1,2]"));
  ASSERT_TRUE(d);
  EXPECT_EQ(write_text(*d), object_of(base_fields()));
}

TEST(WalletJson, TransactionRecordDefaults) {
  struct Case {
    std::string json;
    WalletTx expect;
  };
  // Only raw and time are required. A missing height or fee reads like null, dead defaults to
  // false and the note to empty text. In array form the order is raw, height, time, fee, dead,
  // note, and values may be left off the end once the first three are there.
  const Case cases[] = {
      {"{\"raw\":\"00\",\"time\":7}", {"00", std::nullopt, 7, std::nullopt, false, ""}},
      {"{\"time\":7,\"raw\":\"00\",\"height\":null,\"fee\":null}",
       {"00", std::nullopt, 7, std::nullopt, false, ""}},
      {"[\"00\",5,7]", {"00", 5, 7, std::nullopt, false, ""}},
      {"[\"00\",null,7,9]", {"00", std::nullopt, 7, 9, false, ""}},
      {"[\"00\",1,7,null,true,\"n\"]", {"00", 1, 7, std::nullopt, true, "n"}},
  };
  for (const auto& c : cases) {
    auto d = read_wallet_json(with("txs", "{\"k\":" + c.json + "}"));
    ASSERT_TRUE(d) << c.json << " " << d.error();
    EXPECT_EQ(d->txs.at("k"), c.expect) << c.json;
  }
}

TEST(WalletJson, StringEscapesAreDecoded) {
  auto d = read_wallet_json(
      with("labels", "{\"1\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20ac\\ud83d\\ude00\"}"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->labels.at(1), "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(WalletJson, Refusals) {
  struct Case {
    std::string text, fault;
  };
  // In the seed object a second key is refused as such, whatever its name, so this does not give
  // the duplicate key message.
  const std::string two_plains = "{\"Plain\":\"00\",\"Plain\":\"00\"}";
  // A number is read by JSON's grammar first and judged after. "1." breaks the grammar, while 3.0,
  // 3e0 and -0 are valid numbers but not accepted as whole ones. In 03 the number ends after the
  // zero, so the fault is the missing comma. Label keys are compared by value, which makes "1" and
  // "01" duplicates. A high surrogate needs a low one right behind it. The nesting limit lies
  // somewhere from 100 up to below 200.
  const Case cases[] = {
      {"", "unexpected end of the file at line 1 column 1"},
      {" \n\t ", "unexpected end of the file at line 2 column 3"},
      {"null", "expected the wallet at line 1 column 1"},
      {"{\"format\":3", "unexpected end of the file at line 1 column 12"},
      {object_of(base_fields()) + " x", "trailing characters after the wallet"},
      {object_of(base_fields()) + "{}", "trailing characters after the wallet"},
      {without("txs"), "missing key \"txs\" in the wallet"},
      {without("seed"), "missing key \"seed\" in the wallet"},
      {with_extra("format", "3"), "duplicate key \"format\" in the wallet"},
      {with("seed", "\"" + std::string(kSeedHex) + "\""), "expected the seed object"},
      {with("seed", "{}"), "the seed object is empty"},
      {with("seed", "{\"Plain\":\"00\",\"Other\":1}"), "the seed object has more than one key"},
      {with("seed", two_plains), "the seed object has more than one key"},
      {with("seed", "{\"Secret\":\"00\"}"), "unknown form of the seed"},
      {with("seed", "{\"Plain\":7}"), "expected a string"},
      {with("seed", "{\"Encrypted\":{\"salt\":\"s\",\"nonce\":\"n\",\"data\":\"d\",\"mem_kib\":8}}"),
       "missing key \"passes\" in the encrypted seed"},
      {with("seed", "{\"Encrypted\":[\"s\",\"n\",\"d\",8]}"), "expected 5 values in the encrypted seed"},
      {with("seed", "{\"Encrypted\":[\"s\",\"n\",\"d\",8,3,0]}"),
       "more than 5 values in the encrypted seed"},
      {"[3,\"regtest\",{\"Plain\":\"00\"},[],2,1,{},{},[]]", "expected 10 values in the wallet"},
      {"[3,\"regtest\",{\"Plain\":\"00\"},[],2,1,{},{},[],{},0]", "more than 10 values in the wallet"},
      {with("format", "-1"), "expected a whole number from 0 to 4294967295"},
      {with("format", "-0"), "expected a whole number from 0 to 4294967295"},
      {with("format", "3.0"), "expected a whole number from 0 to 4294967295"},
      {with("format", "3e0"), "expected a whole number from 0 to 4294967295"},
      {with("format", "4294967296"), "expected a whole number from 0 to 4294967295"},
      {with("format", "99999999999999999999999"), "expected a whole number from 0 to 4294967295"},
      {with("format", "\"3\""), "expected a whole number from 0 to 4294967295"},
      {with("format", "null"), "expected a whole number from 0 to 4294967295"},
      {with("format", "03"), "expected ',' or '}'"},
      {with("format", "1."), "invalid number"},
      {with("next", "true"), "expected a whole number from 0 to 4294967295"},
      {with("network", "3"), "expected a string"},
      {with("programs", "[\"a\",1]"), "expected a string"},
      {with("programs", "[\"a\",]"), "expected a string"},
      {with("programs", "[\"a\" \"b\"]"), "expected ',' or ']'"},
      {with("labels", "{\"x\":\"a\"}"), "a label key is not a whole number from 0 to 4294967295"},
      {with("labels", "{\"\":\"a\"}"), "a label key is not a whole number from 0 to 4294967295"},
      {with("labels", "{\"-1\":\"a\"}"), "a label key is not a whole number from 0 to 4294967295"},
      {with("labels", "{\"4294967296\":\"a\"}"),
       "a label key is not a whole number from 0 to 4294967295"},
      {with("labels", "{\"1\":\"a\",\"01\":\"b\"}"), "duplicate key in \"labels\""},
      {with("labels", "{\"1\":null}"), "expected a string"},
      {with("contacts", "{\"a\":\"x\",\"a\":\"y\"}"), "duplicate key in \"contacts\""},
      {with("contacts", "{\"a\" \"x\"}"), "expected ':'"},
      {with("trail", "[[1]]"), "a trail entry needs two values"},
      {with("trail", "[[1,\"a\",2]]"), "a trail entry has more than two values"},
      {with("trail", "[[\"a\",1]]"), "expected a whole number from 0 to 4294967295"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":1},\"k\":{\"raw\":\"00\",\"time\":1}}"),
       "duplicate key in \"txs\""},
      {with("txs", "{\"k\":{\"raw\":\"00\"}}"), "missing key \"time\" in a transaction record"},
      {with("txs", "{\"k\":{\"time\":1}}"), "missing key \"raw\" in a transaction record"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":1,\"raw\":\"00\"}}"),
       "duplicate key \"raw\" in a transaction record"},
      {with("txs", "{\"k\":[\"00\",null]}"), "expected at least 3 values in a transaction record"},
      {with("txs", "{\"k\":[\"00\",null,1,null,false,\"\",0]}"),
       "more than 6 values in a transaction record"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":18446744073709551616}}"),
       "expected a whole number from 0 to 18446744073709551615"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":1,\"height\":4294967296}}"),
       "expected a whole number from 0 to 4294967295"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":1,\"dead\":0}}"), "expected true or false"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":1,\"dead\":tru}}"), "invalid literal"},
      {with("txs", "{\"k\":{\"raw\":\"00\",\"time\":1,\"note\":null}}"), "expected a string"},
      {with("txs", "{\"k\":\"00\"}"), "expected a transaction record"},
      {with("network", "\"a\nb\""), "control character inside a string"},
      {with("network", "\"a\\x\""), "invalid escape"},
      {with("network", "\"\\u12\""), "invalid \\u escape"},
      {with("network", "\"\\ud800\""), "lone surrogate in a \\u escape"},
      {with("network", "\"\\udc00\\ud800\""), "lone surrogate in a \\u escape"},
      {with("network", "\"\\ud800\\u0041\""), "lone surrogate in a \\u escape"},
      {"{\"format\":3,\"network\":\"abc", "unexpected end of the file inside a string"},
      {with_extra("deep", std::string(200, '[') + std::string(200, ']')),
       "values nested too deeply"},
      {with_extra("bad", "[1,}"), "expected a value"},
      {with_extra("bad", "nul"), "invalid literal"},
      {with_extra("bad", "-"), "invalid number"},
      {with_extra("bad", "01"), "expected ',' or '}'"},
  };
  for (const auto& c : cases) {
    auto d = read_wallet_json(c.text);
    ASSERT_FALSE(d) << c.text;
    // The table holds only part of most messages, since a position may follow; the next test pins
    // whole messages.
    EXPECT_NE(d.error().find(c.fault), std::string::npos)
        << "text: " << c.text << "\nfault: " << d.error() << "\nwanted: " << c.fault;
    // The message must stay on one line even when the text at fault contains line breaks.
    EXPECT_EQ(d.error().find('\n'), std::string::npos) << d.error();
  }
}

TEST(WalletJson, FaultPositions) {
  struct Case {
    std::string text, fault;
  };
  // Lines and columns count from 1 and point at the start of the offending token. When the text
  // runs out, the position is one past its last character: three spaces and a bracket put it at
  // column 5.
  const Case cases[] = {
      {"{\n  \"format\": 3,\n  \"format\": 3", "duplicate key \"format\" in the wallet at line 3 column 3"},
      {"{\"format\":x", "expected a whole number from 0 to 4294967295 at line 1 column 11"},
      {"\n\n   [", "unexpected end of the file at line 3 column 5"},
  };
  for (const auto& c : cases) {
    auto d = read_wallet_json(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.fault);
  }
}

// The decoder for secrets must accept and refuse the same texts as from_hex, so each case is put
// to both.
TEST(SecretHex, BothWays) {
  EXPECT_EQ(secret_to_hex(test::hex("00019aff7f80")).view(), "00019aff7f80");
  struct Case {
    std::string_view text;
    // An empty string here is a valid result of zero bytes, while nullopt means that the text is
    // refused.
    std::optional<std::string> bytes_hex;  // lower-case hex of the result
  };
  // The refused characters sit right beside the valid ranges: '/' and ':' around the digits, '@'
  // and 'G' around the capitals, '`' and 'g' around the small letters. A comparison off by one
  // would let one of them in. Odd lengths are refused too, and capitals are read but come back in
  // lower case.
  const Case cases[] = {
      {"", ""},           {"00ff", "00ff"},      {"ABcdEf", "abcdef"}, {"0123456789", "0123456789"},
      {"0", std::nullopt}, {"abc", std::nullopt}, {"0g", std::nullopt}, {"G0", std::nullopt},
      {"/0", std::nullopt}, {":0", std::nullopt}, {"@0", std::nullopt}, {"`0", std::nullopt},
      {"0 ", std::nullopt}, {"\xff\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = secret_from_hex(c.text);
    // Checked first and fatally, because the branch below reads the expected text whenever a
    // result is there.
    ASSERT_EQ(got.has_value(), c.bytes_hex.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(to_hex(got->view()), *c.bytes_hex);
      EXPECT_EQ(from_hex(c.text).has_value(), true);
    } else {
      EXPECT_FALSE(from_hex(c.text).has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace klov
