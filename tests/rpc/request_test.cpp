// Reading request bodies: the UTF-8 check, the JSON reader's faults with their places,
// how "method" and "params" are taken, and param_text's forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/request.h"

namespace klov {
namespace {

// Copies each parameter into a string of its own, so the list can be compared with plain strings
// and does not depend on the request staying alive.
std::vector<std::string> params_of(const RpcRequest& r) {
  return {r.params().begin(), r.params().end()};
}

TEST(RpcBody, BytesThatAreNotUtf8AreRefusedBeforeParsing) {
  const char* bodies[] = {
      "\xff",
      "{\"method\":\"getinfo\xc0\xaf\"}",   // overlong '/'
      "\"\xed\xa0\x80\"",                   // a surrogate written out in UTF-8
      "\"\xf4\x90\x80\x80\"",               // above U+10FFFF
      "\"\xe2\x82\"",                       // cut short
      "hello \x80",                         // not UTF-8 wins over not JSON
  };
  for (const char* body : bodies) {
    auto r = parse_rpc_body(body);
    // Fatal, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r) << body;
    // All the bodies share one text without a position, since the check covers the whole body
    // before the JSON reader runs.
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8") << body;
  }
  // Well-formed multi-byte text passes through untouched.
  auto ok = parse_rpc_body("{\"method\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}");
  // The name mixes sequences of two, three and four bytes, so each multi-byte length is accepted
  // once.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(RpcBody, FaultsNameWhatAndWhere) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count bytes from 1 and point at the byte that could not be accepted: in "[1 2]" that
  // is the 2, at column 4. When the input ends too early the column is that of the last byte read,
  // hence 0 for an empty body and 3 for three spaces.
  const Case cases[] = {
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"method\":\n  tru}", "expected ident at line 2 column 6"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"\n\n  ]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_rpc_body(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(RpcBody, NestingIsBounded) {
  // A depth of 2 gives "[[]]", which is valid JSON, so depth alone decides the outcome.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_rpc_body(nested(kRpcMaxJsonDepth)));
  auto deep = parse_rpc_body(nested(kRpcMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  // Column 129 is the bracket that goes one level too deep, which puts the limit at 128 levels.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // The bound holds inside parameters too, which are written back out as text.
  std::string in_params = "{\"params\":[" + nested(kRpcMaxJsonDepth) + "]}";
  EXPECT_FALSE(parse_rpc_body(in_params));
  // A body of ten million open brackets fails cleanly rather than running out of stack.
  EXPECT_FALSE(parse_rpc_body(std::string(10'000'000, '[')));
}

TEST(RpcBody, MethodAndParamsAreTakenOnlyFromTheirOwnForms) {
  struct Case {
    std::string body;
    std::string method;
    std::vector<std::string> params;
  };
  // A member of the wrong type counts as absent and is no error: the method becomes an empty text
  // and the parameters an empty list. The two are independent, so params are taken even when no
  // method is given. Names are not trimmed, and an escaped zero byte stays inside the name.
  const Case cases[] = {
      {R"({"method":"getblockhash","params":[0]})", "getblockhash", {"0"}},
      {R"({"params":["a"],"method":"x","id":7,"jsonrpc":"2.0"})", "x", {"a"}},
      {R"([{"method":"getinfo"}])", "", {}},
      {R"({"params":[1]})", "", {"1"}},
      {R"({"method":5,"params":{"a":1}})", "", {}},
      {R"({"method":null,"params":"abc"})", "", {}},
      {R"("getinfo")", "", {}},
      {R"({})", "", {}},
      {R"({"method":"getinfo","params":[]})", "getinfo", {}},
      {R"({"method":"getinfo "})", "getinfo ", {}},
      {R"({"method":"get\u0000info"})", std::string("get\0info", 8), {}},
      // A repeated member: the last one counts, whatever its type.
      {R"({"method":"a","method":"b","params":[1],"params":[2,3]})", "b", {"2", "3"}},
      {R"({"method":"a","method":7,"params":[1],"params":null})", "", {}},
      {" \r\n\t{ \"method\" : \"help\" , \"params\" : [ 1 , \"two\" ] } \n", "help", {"1", "two"}},
  };
  for (const auto& c : cases) {
    auto r = parse_rpc_body(c.body);
    // The message is evaluated only when the assertion fails, so error() is never called on a
    // result that holds a request.
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(r->method(), c.method) << c.body;
    EXPECT_EQ(params_of(*r), c.params) << c.body;
  }
}

TEST(RpcBody, ParamsBecomeTexts) {
  // The number 5 and the text "5" end up alike, but 10.0 and 10 stay distinct. Integers outside
  // the 64-bit ranges turn into doubles: 18446744073709551616 gains a ".0", and
  // -9223372036854775809 rounds to the neighbour ending in 808.
  auto r = parse_rpc_body(
      R"({"method":"m","params":[5,"5",true,false,null,"",10.0,10,-0,-7,1e2,1.50,)"
      R"(18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,)"
      R"("a\"b\\c\/d\n\u00e9\ud83d\ude00",[1, "x" ,{}],{"b":1,"a":[true],"b":2},1e-400]})");
  ASSERT_TRUE(r) << r.error();
  // Arrays and objects are written back compactly with sorted keys, the last of two equal keys
  // winning. A number too small for a double becomes 0.0, whereas one too large is refused as out
  // of range.
  std::vector<std::string> expected = {
      "5", "5", "true", "false", "null", "", "10.0", "10", "0", "-7", "100.0", "1.5",
      "18446744073709551615", "18446744073709551616.0", "-9223372036854775808",
      "-9223372036854775808.0",
      "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80",
      R"([1,"x",{}])", R"({"a":[true],"b":2})", "0.0",
  };
  EXPECT_EQ(params_of(*r), expected);
}

TEST(RpcBody, ParamTextOfOneValue) {
  struct Case {
    std::string json;
    std::string text;
  };
  // A string on its own loses its quotes and escapes, but one inside an array or object keeps
  // both, since there the result is JSON text again. Keys are sorted at every level, not only the
  // outermost.
  const Case cases[] = {
      {"\"digits 5\"", "digits 5"},
      {" 5 ", "5"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"[\"\\u0001\\u001f\\t\\\"\"]", "[\"\\u0001\\u001f\\t\\\"\"]"},
      {"{\"\xc3\xa9\":1,\"Z\":2,\"_\":3,\"a\":4}", "{\"Z\":2,\"_\":3,\"a\":4,\"\xc3\xa9\":1}"},
      {"{\"k\":{\"y\":1,\"x\":[{\"q\":2,\"p\":3}]}}", "{\"k\":{\"x\":[{\"p\":3,\"q\":2}],\"y\":1}}"},
      {"-1.25E-3", "-0.00125"},
      {"1E21", "1e+21"},
  };
  for (const auto& c : cases) {
    auto t = param_text(c.json);
    ASSERT_TRUE(t) << c.json << ": " << t.error();
    EXPECT_EQ(*t, c.text) << c.json;
  }
  // An unfinished value fails, and so does a second value after the first: the text must hold
  // exactly one.
  EXPECT_FALSE(param_text("[1,"));
  EXPECT_FALSE(param_text("1 2"));
}

TEST(RpcBody, RequestsMadeDirectlyAndMovedKeepTheirTexts) {
  // An empty, a short and a longer text move together. A short std::string usually keeps its bytes
  // inside the object, so they change address on a move, and any view of them made before would
  // dangle.
  RpcRequest a = RpcRequest::make("getblockhash", {"0", "", "extra text that is long"});
  RpcRequest b = std::move(a);
  EXPECT_EQ(b.method(), "getblockhash");
  EXPECT_EQ(params_of(b), (std::vector<std::string>{"0", "", "extra text that is long"}));
  RpcRequest empty = RpcRequest::make("", {});
  EXPECT_EQ(empty.method(), "");
  EXPECT_TRUE(empty.params().empty());

  auto parsed = parse_rpc_body(R"({"method":"x","params":["p1","p2"]})");
  ASSERT_TRUE(parsed);
  // Moving out of the parse result checks the same for a request whose texts came from the JSON
  // reader.
  RpcRequest moved = std::move(*parsed);
  EXPECT_EQ(moved.method(), "x");
  EXPECT_EQ(params_of(moved), (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
}  // namespace klov
