// The JSON-RPC of the real klov binary on regtest, under the test display, through the
// test's own client (rpc_node.h), and once curl, run as the README shows it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "chain/signed_fixture.h"
#include "crypto/address.h"
#include "http_client.h"
#include "process.h"
#include "rpc/lockout_attacks.h"
#include "rpc_node.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::free_port;
using test::http_exchange;
using test::HttpReply;
using test::kBinary;
using test::post;
using test::Program;
using test::RpcNode;
using test::TempDir;

// Drives the klov binary through JSON-RPC and compares its replies, mostly word for word, along
// with exit codes and files on disk. RpcProgram::start launches one RpcNode, which is ready once
// its cookie file is complete; result and error then send one HTTP exchange per call and return
// the matching half of the reply. Calls within a test build on one chain and one wallet, so their
// order matters, and what the wallet learns from new blocks has to be polled for. TearDown stops
// the fixture's node, while nodes that a test creates itself are stopped by that test.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads unformatted bytes, so whitespace and zero bytes are kept. A file that cannot be opened
// gives an empty result, not an error.
Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Owns the temporary folder and at most one node on its "data" subfolder. The fixed name lets a
// test start a second node on the same data once the first has ended.
class RpcProgram : public ::testing::Test {
 protected:
  // A node on a fresh data folder; the test ends it with "stop" and expects exit code 0.
  RpcNode& start() {
    node_.emplace(dir.path(), dir.path() / "data");
    // An EXPECT does not leave the function, so a node that failed to start is still returned;
    // this is why the tests assert ready() before their first call.
    EXPECT_TRUE(node_->ready()) << node_->program().err();
    return *node_;
  }
  void TearDown() override {
    // Runs after a failed assertion as well. A node that never became ready cannot answer "stop",
    // so it is left to the destructor of Program, which kills it.
    if (node_ && node_->ready() && !stopped_) {
      EXPECT_EQ(node_->stop(), 0) << node_->program().err();
    }
  }
  // For tests that end the node themselves: without this call TearDown would send "stop" to a port
  // where nothing answers.
  void stopped() { stopped_ = true; }

  TempDir dir;
  // Declared after dir and so destroyed before it: the child process is gone by the time its
  // folder is.
  std::optional<RpcNode> node_;
  bool stopped_ = false;
};

// --- The server: cookie, requests, the end --------------------------------------------------

TEST_F(RpcProgram, OnlyTheExactCookieIsAccepted) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  struct stat st;
  ASSERT_EQ(::stat((n.folder() / ".cookie").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::all_of(n.cookie().begin(), n.cookie().end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));

  const std::string c = n.cookie();
  std::string other = c;
  // Changes one digit but keeps the length and the hex alphabet, so a refusal can come only from
  // comparing the value.
  other[0] = other[0] == '0' ? '1' : '0';
  // The header name is matched in any letter case, but "Bearer", the single space and the cookie
  // must be exact, with nothing after them. With two Authorization headers, one right value is
  // enough, even after a wrong one.
  const struct {
    std::string headers;
    bool accepted;
  } cases[] = {
      {"", false},
      {"Authorization: Bearer " + c + "\r\n", true},
      {"AUTHORIZATION: Bearer " + c + "\r\n", true},
      {"authorization: Bearer " + c + "\r\n", true},
      {"Authorization: Bearer " + other + "\r\nAuthorization: Bearer " + c + "\r\n", true},
      {"Authorization: Bearer " + other + "\r\n", false},
      {"Authorization: bearer " + c + "\r\n", false},
      {"Authorization: Bearer  " + c + "\r\n", false},
      {"Authorization: Bearer " + upper(c) + "\r\n", false},
      {"Authorization: Bearer " + c + " \r\n", false},
      {"Authorization: " + c + "\r\n", false},
      {"Authorization: Basic " + c + "\r\n", false},
      {"X-Authorization: Bearer " + c + "\r\n", false},
  };
  for (const auto& k : cases) {
    // Sent without RpcNode::call, which would add the right cookie and expect status 200. The
    // refusal body has no "result" key, unlike the reply to an accepted call.
    HttpReply r = http_exchange(n.port(), post(k.headers, R"({"method":"getblockcount"})"));
    EXPECT_EQ(r.content_type, "application/json") << k.headers;
    if (k.accepted) {
      EXPECT_EQ(r.status, 200) << k.headers;
      EXPECT_EQ(r.body, R"({"error":null,"result":0})") << k.headers;
    } else {
      EXPECT_EQ(r.status, 401) << k.headers;
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << k.headers;
    }
  }
  // The HTTP method and the path do not matter.
  HttpReply got = http_exchange(
      n.port(), post(n.auth(), R"({"method":"getblockcount"})", "GET /any/path?x=1 HTTP/1.1"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"error":null,"result":0})");

  // A restart writes a new cookie; the old one is refused from then on.
  ASSERT_EQ(n.stop(), 0);
  RpcNode again(dir.path(), dir.path() / "data");
  ASSERT_TRUE(again.ready()) << again.program().err();
  EXPECT_NE(again.cookie(), c);
  // The body "{}" names no method, but the cookie is checked first, so 401 is the answer whatever
  // the body says.
  EXPECT_EQ(http_exchange(again.port(), post("Authorization: Bearer " + c + "\r\n", "{}")).status,
            401);
  EXPECT_EQ(again.result("getblockcount"), 0);
  EXPECT_EQ(again.stop(), 0) << again.program().err();
  stopped();
}

TEST_F(RpcProgram, BodiesThatAreNotRequests) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  // The parser's wording is left open, but the whole text must end in a line and column.
  const std::regex reader_text(".+ at line [0-9]+ column [0-9]+");
  for (std::string_view body :
       {"hello", "", "{\"method\":\"getblockcount\"} x", "{\"method\":", "[1,2,]"}) {
    // call_body also expects status 200, so a body that cannot be parsed is reported inside the
    // reply, not as an HTTP error.
    json j = n.call_body(body);
    EXPECT_TRUE(std::regex_match(j["error"].get<std::string>(), reader_text)) << body << j;
  }
  // The byte 0xff cannot occur in UTF-8, and the text check answers before the JSON parser does.
  EXPECT_EQ(n.call_body("{\"method\":\"get\xff\"}")["error"], "stream did not contain valid UTF-8");

  // Anything without a "method" string reaches the dispatcher as the empty method.
  for (std::string_view body : {"[1,2]", "{}", "5", "{\"method\":5}", "{\"params\":[\"getinfo\"]}"})
    EXPECT_EQ(n.call_body(body)["error"], "Unknown command ''. Try help.") << body;
  // Command names are compared exactly: letter case counts and surrounding spaces are not trimmed.
  for (std::string_view method : {"GETINFO", "getinfo ", " getinfo", "getInfo"})
    EXPECT_EQ(n.error(method), "Unknown command '" + std::string(method) + "'. Try help.");

  // Parameters are texts whatever JSON type they came as; "params" that is not an array
  // is no parameters, and an "id" is neither needed nor echoed.
  const json genesis = n.result("getblockhash", {"0"});
  // The number 0 becomes the text "0" and so finds the same block as the string above.
  EXPECT_EQ(n.result("getblockhash", {0}), genesis);
  EXPECT_EQ(n.call_body(R"({"method":"getblockhash","params":{"height":0}})")["error"],
            "missing <height>");
  EXPECT_EQ(n.call_body(R"({"id":7,"method":"getblockcount","jsonrpc":"2.0"})").dump(),
            R"({"error":null,"result":0})");
  // As text, 10.0 keeps its decimal point, so it is not a count, while 10 is.
  EXPECT_EQ(n.error("listtransactions", {10.0}), "count must be a number");
  EXPECT_EQ(n.result("listtransactions", {10}), json::array());
  EXPECT_EQ(n.result("setgenerate", {true}), true);
  EXPECT_EQ(n.result("setgenerate", {false}), false);

  // A body announced longer than the limit is read up to the limit only.
  std::string big = "POST / HTTP/1.1\r\n" + n.auth() + "Content-Length: 10000001\r\n\r\n";
  big += R"({"method":"getblockcount","params":[")";
  // Fills the body to exactly 10,000,000 bytes, one fewer than announced: the 37 bytes from the
  // first brace on, then 9,999,963 letters. The string is never closed, so the parser stops at
  // column 10000000. The missing byte is never sent, so a server that waited for the full
  // announced length would not answer.
  big.append(10'000'000 - (big.size() - big.find('{')), 'a');
  HttpReply cut = http_exchange(n.port(), big);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body,
            R"({"error":"EOF while parsing a string at line 1 column 10000000","result":null})");
  EXPECT_EQ(n.result("getblockcount"), 0);  // and the server goes on
}

// A real client's calls get through each attack within a second (a bound far above a
// call's time), and so does "stop".
TEST_F(RpcProgram, NoClientLocksTheOthersOut) {
  using test::LockoutAttack;
  int round = 0;
  for (LockoutAttack attack : {LockoutAttack::OneByteEach, LockoutAttack::HalfAHeadEach,
                               LockoutAttack::EndlessBlankLines, LockoutAttack::CrawlingBody}) {
    const char* name = test::lockout_attack_name(attack);
    // Each round has a node and a data folder of its own, "data-0" to "data-3", because the round
    // ends with the node stopped. start() is not used, so TearDown has nothing to do here.
    RpcNode n(dir.path(), dir.path() / ("data-" + std::to_string(round++)));
    ASSERT_TRUE(n.ready()) << n.program().err();
    // Lives until the end of the round, so the hostile load goes on during both calls and the
    // shutdown. It is destroyed before the node, being declared after it.
    test::Lockout running(attack, n.port(), n.auth());
    // Gives the load time to take hold before the first real call.
    std::this_thread::sleep_for(200ms);
    HttpReply count =
        http_exchange(n.port(), post(n.auth(), R"({"method":"getblockcount"})"), 1000ms);
    EXPECT_EQ(count.body, R"({"error":null,"result":0})") << name;
    HttpReply stop = http_exchange(n.port(), post(n.auth(), R"({"method":"stop"})"), 1000ms);
    EXPECT_EQ(stop.body, R"({"error":null,"result":"Klov is stopping"})") << name;
    // The other connections are still there, so the exit must not depend on them finishing.
    EXPECT_EQ(n.program().wait_exit(30s), 0) << name;
  }
}

TEST_F(RpcProgram, ThePortTakenEndsTheStart) {
  // Close-on-exec keeps the child from inheriting this socket, which is to stay the test's alone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The port was left at 0 for bind, so the system chose one; getsockname writes that choice back
  // into sa.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  const auto data = dir.path() / "data";
  // Uses Program directly, because RpcNode picks a free port by itself and this case needs one
  // that is taken.
  Program p(kBinary,
            {"-regtest", "-server", "-nolisten", "-rpcport=" + port, "-datadir=" + data.string()},
            dir.path());
  EXPECT_EQ(p.wait_exit(60s), 1);
  // rfind with position 0 tests for a prefix. The rest of the line is the reason for the failure,
  // which is not fixed here.
  EXPECT_EQ(p.err().rfind("Cannot open RPC port 127.0.0.1:" + port + ": ", 0), 0u) << p.err();
  EXPECT_TRUE(std::filesystem::exists(data / "regtest" / "chain.db"));  // the node had started
  EXPECT_FALSE(std::filesystem::exists(data / "regtest" / ".cookie"));
  ::close(fd);
}

// The README's one example, run by the shell as written, on the documented cookie path.
TEST_F(RpcProgram, TheReadmeExampleWorks) {
  const std::string readme = test::read_text_file(std::string(KLOV_ASSETS_DIR) + "/../README.md");
  std::string line;
  for (std::istringstream in(readme); std::getline(in, line);)
    if (line.rfind("curl ", 0) == 0) break;
  // The loop also ends when the lines run out, so the match is tested again before the line is
  // used.
  ASSERT_EQ(line.rfind("curl ", 0), 0u) << "no curl example in README.md";
  ASSERT_NE(line.find("klov-data/regtest/.cookie"), std::string::npos) << line;
  const std::string default_port = "29482";
  ASSERT_NE(line.find(default_port), std::string::npos) << line;

  RpcNode n(dir.path(), {});  // no -datadir: the default folder below the working folder
  ASSERT_TRUE(n.ready()) << n.program().err();
  // Only the port differs, so that tests running side by side do not meet.
  line.replace(line.find(default_port), default_port.size(), std::to_string(n.port()));
  // The example names the cookie by a relative path, so the shell must first enter the node's
  // working folder, where klov-data lies.
  const std::string command = "cd '" + dir.path().string() + "' && " + line;
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  char buf[256];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, out)) printed.append(buf, got);
  // pclose gives the shell's wait status, and 0 means that curl itself succeeded. Its output must
  // be read to the end first, as the loop does.
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(printed, R"({"error":null,"result":0})");
  EXPECT_EQ(n.stop(), 0) << n.program().err();
}

// --- Chain, mining and peers ----------------------------------------------------------------

TEST_F(RpcProgram, AFreshChain) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  const std::string help = n.result("help");
  // Any edit to the help text changes these numbers. 23 newlines make 24 lines, since the last
  // one, "stop", has no newline after it.
  EXPECT_EQ(help.size(), 940u);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 23);
  // The first line is 59 bytes: a column of 37 for the command, then 22 for its description with
  // the newline.
  EXPECT_EQ(help.substr(0, 59), "getinfo                              overview of this node\n");
  EXPECT_EQ(help.substr(help.size() - 5), "\nstop");
  EXPECT_EQ(n.result("help", {"getinfo", 1}), help);

  EXPECT_EQ(n.result("getblockcount"), 0);
  const std::string genesis = n.result("getblockhash", {0});
  // json::array wraps the value explicitly, because braces around a single json value may copy it
  // instead of making a one-element array.
  for (const json& h : {json("+0"), json("0")})
    EXPECT_EQ(n.result("getblockhash", json::array({h})), genesis);
  EXPECT_EQ(n.result("getblockhash", {0, "ignored"}), genesis);
  EXPECT_EQ(n.error("getblockhash"), "missing <height>");
  EXPECT_EQ(n.error("getblockhash", {1}), "no block at that height");
  // 4294967295 is the largest 32-bit value, so it is read as a height that no block has. One more,
  // in the list below, no longer fits and is not accepted as a number.
  EXPECT_EQ(n.error("getblockhash", {4294967295u}), "no block at that height");
  for (const json& h : {json(" 0"), json("-1"), json("0x0"), json(""), json("+"), json(4294967296u),
                        json(-1), json(0.5)})
    EXPECT_EQ(n.error("getblockhash", json::array({h})), "height must be a number") << h;

  // The hash is accepted in upper case, and the reply gives it in lower case.
  const json block = n.result("getblock", {upper(genesis)});
  EXPECT_EQ(block["hash"], genesis);
  EXPECT_EQ(block["active"], true);
  EXPECT_EQ(block["height"], 0);
  EXPECT_EQ(block["previous"], std::string(64, '0'));
  EXPECT_EQ(block["bits"].get<std::string>().size(), 8u);
  ASSERT_EQ(block["tx"].size(), 1u);
  const json& cb = block["tx"][0];
  EXPECT_EQ(cb["coinbase"], true);
  // A coinbase spends no real coin: its one input names an all-zero transaction id and the largest
  // 32-bit index.
  EXPECT_EQ(cb["inputs"],
            json::parse(R"([{"txid":")" + std::string(64, '0') + R"(","vout":4294967295}])"));
  ASSERT_EQ(cb["outputs"].size(), 1u);
  EXPECT_EQ(cb["outputs"][0]["value"], "0.00");
  // Pins the number of fields, so a new one in the reply has to be added here too. The sizes of
  // the getinfo and getmininginfo replies work the same way.
  EXPECT_EQ(block.size(), 11u);
  EXPECT_EQ(n.error("getblock"), "missing <hash>");
  EXPECT_EQ(n.error("getblock", {""}), "not a block hash");
  // 63 digits are malformed, while 64 digits that match nothing are "not found"; the two errors
  // must stay apart.
  EXPECT_EQ(n.error("getblock", {genesis.substr(1)}), "not a block hash");
  EXPECT_EQ(n.error("getblock", {std::string(64, '1')}), "block not found");

  EXPECT_EQ(n.error("gettransaction"), "missing <txid>");
  EXPECT_EQ(n.error("gettransaction", {"xyz"}), "not a transaction id");
  EXPECT_EQ(n.error("gettransaction", {std::string(64, 'a')}), "transaction not found");
  // The genesis output is worth 0.00, so it does not count as a coin and the totals start at zero.
  EXPECT_EQ(n.result("gettxoutsetinfo"),
            json::parse(R"({"coins":0,"height":0,"limit":"0.00","total":"0.00"})"));

  const json info = n.result("getinfo");
  EXPECT_EQ(info.size(), 16u);
  for (const char* key : {"balance", "immature", "issued", "pending"})
    EXPECT_EQ(info[key], "0.00") << key;
  EXPECT_EQ(info["bestblockhash"], genesis);
  EXPECT_EQ(info["blocks"], 0);
  EXPECT_EQ(info["headers"], 0);
  EXPECT_EQ(info["connections"], 0);
  EXPECT_EQ(info["contested"], false);
  EXPECT_EQ(info["difficulty"], 1.0);
  EXPECT_TRUE(info["error"].is_null());
  EXPECT_EQ(info["mining"], "Off");
  EXPECT_EQ(info["network"], "regtest");
  EXPECT_EQ(info["synced"], true);
  EXPECT_EQ(info["upgrade_needed"], false);
  EXPECT_EQ(info["version"], "0.5.9");

  const json mining = n.result("getmininginfo");
  EXPECT_EQ(mining.size(), 7u);
  EXPECT_EQ(mining["difficulty"], 1.0);
  EXPECT_EQ(mining["pooledtx"], 0);
  // The reward is that of the next block, here block 1.
  EXPECT_EQ(mining["reward"], "25.00");
  EXPECT_EQ(mining["status"], "Off");
  // Hash rates depend on the machine and the moment, so just their type is checked.
  EXPECT_TRUE(mining["hashrate"].is_number());
  EXPECT_TRUE(mining["networkhashrate"].is_number());
  EXPECT_GE(mining["threads"].get<int>(), 1);

  EXPECT_EQ(n.result("getpeerinfo"), json::array());
  EXPECT_EQ(n.result("getdeploymentinfo"), json::parse(R"({"testdummy":"Defined"})"));
}

// Mining with "generate", a payment from the node's wallet to a key of the test's, and one
// back from that key through "sendrawtransaction".
TEST_F(RpcProgram, MiningAndAPaymentThereAndBack) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  const Params params = Params::regtest();
  const test::TestWallet mine;  // the test's own key
  const std::string mine_address = encode_address(params.hrp, mine.hash());

  EXPECT_EQ(n.error("generate"), "missing <count>");
  // 10.0 arrives as text with a decimal point, and 18446744073709551616 is 2^64, one above the
  // largest 64-bit count.
  for (const json& c : {json("x"), json("-1"), json(10.0), json(""), json("18446744073709551616")})
    EXPECT_EQ(n.error("generate", json::array({c})), "count must be a number") << c;
  EXPECT_EQ(n.result("generate", {0}), json::array());

  // 150 blocks: the last one of the first subsidy period.
  const json ids = n.result("generate", {"150"});
  ASSERT_EQ(ids.size(), 150u);
  EXPECT_EQ(n.result("getblockcount"), 150);
  // The ids come in mining order, so the first is height 1 and the last is the tip.
  EXPECT_EQ(n.result("getblockhash", {150}), ids.back());
  const json first = n.result("getblock", json::array({ids[0]}));
  EXPECT_EQ(first["height"], 1);
  EXPECT_EQ(first["active"], true);
  // Rows are pairs of address and label, and the mining address stands last.
  const json mining_address = n.result("listaddresses").back();
  EXPECT_EQ(mining_address[1], "Mining");
  EXPECT_EQ(first["tx"][0]["outputs"][0]["address"], mining_address[0]);
  EXPECT_EQ(first["tx"][0]["outputs"][0]["value"], "25.00");
  // Block 151 is next and opens the second period, so the reward has halved although the tip was
  // still paid 25.00.
  EXPECT_EQ(n.result("getmininginfo")["reward"], "12.50");
  // 150 blocks at 25.00 make 3750.00. The total equals the limit because the blocks claimed their
  // full reward.
  EXPECT_EQ(n.result("gettxoutsetinfo"),
            json::parse(R"({"coins":150,"height":150,"limit":"3750.00","total":"3750.00"})"));

  // Coinbases mature after 100 blocks: 51 of the 150 are spendable.
  ASSERT_TRUE(n.wallet_rows(150));
  // Blocks 1 to 51 have at least 100 confirmations at height 150, the block itself counted: 51 x
  // 25.00 = 1275.00. The other 99 give the 2475.00 shown as immature below.
  EXPECT_EQ(n.result("getbalance"), "1275.00");
  json info = n.result("getinfo");
  EXPECT_EQ(info["issued"], "3750.00");
  EXPECT_EQ(info["immature"], "2475.00");
  EXPECT_EQ(info["pending"], "0.00");
  EXPECT_EQ(info["blocks"], 150);
  // Without a count, or with an empty one, ten rows are returned; 0 is a valid count and returns
  // none.
  EXPECT_EQ(n.result("listtransactions").size(), 10u);
  EXPECT_EQ(n.result("listtransactions", {""}), n.result("listtransactions"));
  EXPECT_EQ(n.result("listtransactions", {1000}).size(), 150u);
  EXPECT_EQ(n.result("listtransactions", {0}), json::array());

  // The payment's own checks, the amount first.
  const std::string main_address = encode_address("klov", mine.hash());
  // The amount is read before the address, so an empty list complains about the amount. Nine
  // decimals are one too many, and 0.00001 is a readable amount but below the smallest payment.
  // None of these may leave anything in the pool, which must hold exactly one transaction after
  // the real payment.
  const struct {
    json params;
    std::string error;
  } refused[] = {
      {json::array(), "missing <amount>"},
      {{mine_address}, "missing <amount>"},
      {{mine_address, "1.2.3"}, "Enter an amount such as 1.5"},
      {{mine_address, "1.123456789"}, "Amounts can have at most 8 decimal places"},
      {{mine_address, "20000000000"}, "Amount is too large"},
      {{"nonsense", "1"}, "That is not a valid Klov address. Check it for typing errors."},
      {{main_address, "1"},
       "This address belongs to a different network (expected one starting with rklov1)."},
      {{mine_address, "0.00001"}, "The smallest payment is 0.0001 KLOV."},
  };
  for (const auto& r : refused) EXPECT_EQ(n.error("sendtoaddress", r.params), r.error) << r.params;
  // The message goes on after "5,000.00", so its start alone is compared.
  EXPECT_EQ(
      n.error("sendtoaddress", {mine_address, "5000"})
          .rfind("Not enough Klov available. You have 1,275.00 KLOV and this needs 5,000.00", 0),
      0u);

  // There: thousands commas are read as in the window.
  const std::string there = n.result("sendtoaddress", {mine_address, "1,000.00", "there"});
  json pooled = n.result("gettransaction", {there});
  // While the transaction is pooled its id is accepted in upper case; once confirmed, the same
  // spelling is refused further down.
  EXPECT_EQ(pooled, n.result("gettransaction", {upper(there)}));
  EXPECT_EQ(pooled["confirmations"], 0);
  // The wallet holds coins of 25.00, so 1,000.00 plus a fee needs at least 41 inputs, which makes
  // the transaction this large.
  EXPECT_GT(pooled["size"].get<int>(), 7000);
  EXPECT_EQ(pooled["tx"]["txid"], there);
  EXPECT_EQ(pooled["tx"]["coinbase"], false);
  // The payment and the change may stand in either order, so the output is found by its address.
  // The spend back needs this index.
  std::optional<std::uint32_t> vout;
  for (std::uint32_t i = 0; i < pooled["tx"]["outputs"].size(); ++i)
    if (pooled["tx"]["outputs"][i]["address"] == mine_address) vout = i;
  ASSERT_TRUE(vout);
  EXPECT_EQ(pooled["tx"]["outputs"][*vout]["value"], "1000.00");
  EXPECT_EQ(n.result("getmininginfo")["pooledtx"], 1);
  const json sent = n.result("listtransactions", {1})[0];
  EXPECT_EQ(sent["txid"], there);
  EXPECT_EQ(sent["kind"], "sent");
  EXPECT_EQ(sent["note"], "there");
  EXPECT_EQ(sent["confirmations"], 0);
  // gettransaction gives the fee as decimal text and listtransactions as an integer of the
  // smallest unit, so it is parsed before the two are compared.
  const auto fee = parse_amount(pooled["fee"].get<std::string>());
  ASSERT_TRUE(fee);
  EXPECT_EQ(sent["fee"], *fee);
  // The debit is the payment plus the fee; the change that returns to the wallet is not part of
  // it.
  EXPECT_EQ(sent["debit"], 1000 * COIN + *fee);

  // Confirmed, it is the wallet's row; the wallet compares the text as sent.
  const std::string confirming = n.result("generate", {1})[0];
  // The block is in the chain at once, but the wallet reads it on its own thread, so the
  // confirmation is polled for.
  ASSERT_TRUE(n.eventually(
      [&] { return n.result("gettransaction", {there}).value("confirmations", 0) == 1; }));
  const json row = n.result("gettransaction", {there});
  EXPECT_EQ(row["kind"], "sent");
  EXPECT_EQ(row["fee"], *fee);
  EXPECT_EQ(n.error("gettransaction", {upper(there)}), "transaction not found");
  // Index 0 is the coinbase, so the payment is the second transaction of the block.
  EXPECT_EQ(n.result("getblock", {confirming})["tx"][1]["txid"], there);

  // Back: the test signs a spend of its coin to a new address of the node.
  const std::string back_address = n.result("getnewaddress", {"back"});
  auto back_hash = parse_address(params.hrp, back_address);
  ASSERT_TRUE(back_hash);
  // Must describe the coin exactly as the chain has it: the id and index of the payment, and an
  // output of 1000.00 to the test's key.
  const test::OwnedCoin coin{{*parse_hash_hex(there), *vout}, mine.pay(1000 * COIN)};
  // 99,999 x COIN / 100 is 999.99. The remaining 0.01 of the 1000.00 is the fee, which the pooled
  // transaction must show below. Multiplying first keeps the integer division exact.
  const Transaction back =
      mine.spend(params, std::span(&coin, 1), {test::pay_to(*back_hash, 99'999 * COIN / 100)});
  const std::string back_hex = to_hex(back.encode_full());

  EXPECT_EQ(n.error("sendrawtransaction"), "missing <hex>");
  EXPECT_EQ(n.error("sendrawtransaction", {""}), "decode error: unexpected end of data");
  // "abc" has an odd number of digits and "zz" has no hex digits; both fail before decoding. The
  // extra "00" further down is valid hex, and the decoder finds it left over.
  EXPECT_EQ(n.error("sendrawtransaction", {"abc"}), "not hexadecimal");
  EXPECT_EQ(n.error("sendrawtransaction", {"zz"}), "not hexadecimal");
  EXPECT_EQ(n.error("sendrawtransaction", {back_hex + "00"}), "decode error: trailing data");
  // Signed by a key the coin does not name.
  const test::TestWallet stranger(2);
  // A copy in which just the public key is replaced and the rest stays as it was, so that key is
  // what the refusal is about.
  Transaction forged = back;
  Bytes other_key(stranger.key(1).public_key.begin(), stranger.key(1).public_key.end());
  forged.witnesses[0].pubkey = other_key;
  EXPECT_EQ(n.error("sendrawtransaction", {to_hex(forged.encode_full())}),
            "invalid: public key does not match the coin");
  // Correctly signed, but it spends output 7 of an all-zero transaction id, which does not exist.
  const test::OwnedCoin nowhere{{Hash32{}, 7}, mine.pay(COIN)};
  EXPECT_EQ(
      n.error(
          "sendrawtransaction",
          {to_hex(mine.spend(params, std::span(&nowhere, 1), {mine.pay(COIN / 2)}).encode_full())}),
      "inputs missing or already spent");

  // The same transaction must still be accepted after its altered forms were refused. It becomes
  // "already known" only once it is in the pool, and the id returned is the one computed here.
  EXPECT_EQ(n.result("sendrawtransaction", {upper(back_hex)}), hash_to_hex(back.txid()));
  EXPECT_EQ(n.error("sendrawtransaction", {back_hex}), "already known");
  EXPECT_EQ(n.result("gettransaction", {hash_to_hex(back.txid())})["fee"], "0.01");

  // The node's wallet sees it coming, then confirmed.
  json received;
  // Each try scans the latest rows and copies the matching one out; received stays null until the
  // wallet has noticed the payment.
  ASSERT_TRUE(n.eventually([&] {
    for (const json& r : n.result("listtransactions"))
      if (r["txid"] == hash_to_hex(back.txid())) received = r;
    return !received.is_null();
  }));
  EXPECT_EQ(received["kind"], "received");
  EXPECT_EQ(received["counterparty"], "back");
  EXPECT_EQ(received["credit"], 99'999 * COIN / 100);
  // An unconfirmed incoming payment counts as pending, and the next block must clear it. That is
  // polled for again, since the wallet follows on its own thread.
  EXPECT_EQ(n.result("getinfo")["pending"], "999.99");
  n.result("generate", {1});
  EXPECT_TRUE(n.eventually([&] { return n.result("getinfo")["pending"] == "0.00"; }));
  EXPECT_EQ(n.result("getmininginfo")["pooledtx"], 0);
}

// --- Wallet and control -------------------------------------------------------------------

TEST_F(RpcProgram, AddressesBackupsAndControl) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  const json fresh = n.result("listaddresses");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0][1], "Your address");
  EXPECT_EQ(fresh[1][1], "Mining");
  const std::string plain = n.result("getnewaddress");
  const std::string savings = n.result("getnewaddress", {"savings"});
  const json listed = n.result("listaddresses");
  ASSERT_EQ(listed.size(), 4u);
  // New addresses are listed first, so the later "savings" stands before the unnamed one, whose
  // label is empty.
  EXPECT_EQ(listed[0], json::array({savings, "savings"}));
  EXPECT_EQ(listed[1], json::array({plain, ""}));
  EXPECT_EQ(n.result("getbalance"), "0.00");
  EXPECT_EQ(n.result("listtransactions"), json::array());
  EXPECT_EQ(n.error("listtransactions", {"x"}), "count must be a number");
  EXPECT_EQ(n.error("listtransactions", {"-1"}), "count must be a number");

  EXPECT_EQ(n.error("validateaddress"), "missing <address>");
  EXPECT_EQ(n.result("validateaddress", {savings}), json::parse(R"({"valid":true})"));
  // An address written wholly in upper case is valid too.
  EXPECT_EQ(n.result("validateaddress", {upper(savings)}), json::parse(R"({"valid":true})"));
  auto hash = parse_address("rklov", savings);
  ASSERT_TRUE(hash);
  // The same hash under the other network's prefix has a correct checksum, so the network is the
  // one thing wrong with it.
  const json other_network = n.result("validateaddress", {encode_address("klov", *hash)});
  EXPECT_EQ(other_network["reason"],
            "This address belongs to a different network (expected one starting with rklov1).");
  EXPECT_EQ(other_network["valid"], false);
  EXPECT_EQ(other_network.size(), 2u);
  EXPECT_EQ(n.result("validateaddress", {"hello"})["reason"],
            "That is not a valid Klov address. Check it for typing errors.");

  // Backups: never over the wallet's own file or the chain database.
  const auto wallet = n.folder() / "wallet.dat";
  const auto chain = n.folder() / "chain.db";
  EXPECT_EQ(n.error("backupwallet"), "missing <file>");
  EXPECT_EQ(n.error("backupwallet", {wallet.string()}),
            "Backup failed: the destination is the wallet file itself.");
  // The name wallet.tmp in the data folder is refused as if it were the wallet file, though the
  // destination differs from wallet.dat.
  EXPECT_EQ(n.error("backupwallet", {(n.folder() / "wallet.tmp").string()}),
            "Backup failed: the destination is the wallet file itself.");
  EXPECT_EQ(n.error("backupwallet", {(dir.path() / "missing" / "w.dat").string()})
                .rfind("Backup failed: ", 0),
            0u);
  const auto copy = dir.path() / "copy.dat";
  EXPECT_EQ(n.result("backupwallet", {copy.string()}), "ok");
  EXPECT_EQ(file_bytes(copy), file_bytes(wallet));

  EXPECT_EQ(n.error("addnode"), "missing <host>");
  EXPECT_EQ(n.result("addnode", {"10.0.0.1:9483"}), "ok");
  // Adding the same host twice is no error. "ok" does not mean connected: the peer list stays
  // empty.
  EXPECT_EQ(n.result("addnode", {"10.0.0.1:9483"}), "ok");
  EXPECT_EQ(n.result("getpeerinfo"), json::array());

  // The thread count is stored before the flag is read; no peers, so nothing is mined.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  // The rows run in order on one node, and threads is the count expected after that row. 0 is
  // raised to 1 and 99999 is cut to the processor count. An empty count keeps the last value, and
  // so does an unreadable one, which is an error. "TRUE", "1" and null read as false, yet the
  // count beside them is stored.
  const struct {
    json params;
    json reply;  // a string: the error
    unsigned threads;
  } generate[] = {
      {{"true", 0}, true, 1},
      {{"TRUE", 4}, false, std::min(4u, processors)},
      {{"true", "abc"}, "threads must be a number", std::min(4u, processors)},
      {{"true", "-1"}, "threads must be a number", std::min(4u, processors)},
      {{"1", "99999"}, false, processors},
      {json::array({nullptr, ""}), false, processors},
      {{"true", ""}, true, processors},
      {json::array(), "missing <true|false>", processors},
      {json::array({nullptr, 2}), false, std::min(2u, processors)},
  };
  for (const auto& g : generate) {
    json j = n.call("setgenerate", g.params);
    if (g.reply.is_string())
      EXPECT_EQ(j["error"], g.reply) << g.params;
    else
      EXPECT_EQ(j["result"], g.reply) << g.params;
    // Read after errors as well, to show that a refused call left the thread count alone.
    EXPECT_EQ(n.result("getmininginfo")["threads"], g.threads) << g.params;
  }

  // Last, since a copy over the open chain database would spoil the node's chain.
  const Bytes chain_before = file_bytes(chain);
  EXPECT_EQ(n.error("backupwallet", {chain.string()}).rfind("Backup failed: ", 0), 0u);
  EXPECT_TRUE(file_bytes(chain) == chain_before) << "chain.db was overwritten";
}

TEST_F(RpcProgram, AnEncryptedWallet) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  const std::string locked = "The wallet is locked. Enter your passphrase.";
  n.result("generate", {101});
  ASSERT_TRUE(n.wallet_rows(101));
  // Of 101 coinbases, those of blocks 1 and 2 have reached 100 confirmations: 2 x 25.00.
  EXPECT_EQ(n.result("getbalance"), "50.00");
  const std::string plain_words = n.result("dumpphrase");
  EXPECT_EQ(words_of(plain_words).size(), 24u);
  // A passphrase given for a plain wallet is not an error and has no effect.
  EXPECT_EQ(n.result("dumpphrase", {"ignored while plain"}), plain_words);

  EXPECT_EQ(n.error("encryptwallet"), "missing <new passphrase>");
  EXPECT_EQ(n.error("encryptwallet", {"short"}), "Use a passphrase of at least 8 characters.");
  EXPECT_EQ(n.result("encryptwallet", {"correct horse"}),
            "Wallet encrypted. If you forget the passphrase, only the 24-word recovery phrase can "
            "bring it back.");
  EXPECT_EQ(n.error("dumpphrase"), locked);
  // An empty passphrase is treated as a missing one and reports the lock; a wrong one has an error
  // of its own.
  EXPECT_EQ(n.error("dumpphrase", {""}), locked);
  EXPECT_EQ(n.error("dumpphrase", {"wrong horse"}), "Wrong passphrase.");
  // Encrypting must not change the seed, so the same 24 words come back.
  EXPECT_EQ(n.result("dumpphrase", {"correct horse"}), plain_words);

  EXPECT_EQ(n.error("encryptwallet", {"battery staple"}), locked);
  // The new passphrase comes first and the current one second. Without the second the wallet
  // counts as locked, as the line above shows.
  EXPECT_EQ(n.error("encryptwallet", {"battery staple", "wrong horse"}), "Wrong passphrase.");
  EXPECT_EQ(n.result("encryptwallet", {"battery staple", "correct horse"})
                .get<std::string>()
                .rfind("Wallet encrypted.", 0),
            0u);
  // After the change the old passphrase must no longer open the wallet.
  EXPECT_EQ(n.error("dumpphrase", {"correct horse"}), "Wrong passphrase.");

  // A new address needs no passphrase even while the wallet is locked.
  const std::string to = n.result("getnewaddress");
  EXPECT_EQ(n.error("sendtoaddress", {to, "1"}), locked);
  // The passphrase is the fourth parameter, after the note, so an empty note has to be passed to
  // reach it.
  EXPECT_EQ(n.error("sendtoaddress", {to, "1", "a note", ""}), locked);
  EXPECT_EQ(n.error("sendtoaddress", {to, "1", "", "correct horse"}), "Wrong passphrase.");
  const std::string txid = n.result("sendtoaddress", {to, "1", "", "battery staple"});
  EXPECT_EQ(n.result("gettransaction", {txid})["confirmations"], 0);
}

TEST_F(RpcProgram, RestoreFromAPhrase) {
  RpcNode& n = start();
  ASSERT_TRUE(n.ready());
  const json own = n.result("listaddresses");
  const std::string own_words = n.result("dumpphrase");
  // The wallet file is rewritten as the wallet follows the chain; its seed stays.
  auto seed_of = [](const std::filesystem::path& file) {
    // Compares the stored seed and not the file's bytes, which may differ between two reads of the
    // same wallet.
    return json::parse(test::read_text_file(file.string()))["seed"];
  };
  const json seed_before = seed_of(n.folder() / "wallet.dat");

  std::vector<std::string> abandon(23, "abandon");
  abandon.push_back("art");
  std::string abandon_text;
  for (const auto& w : abandon) abandon_text += (abandon_text.empty() ? "" : " ") + w;
  // Twelve words are refused for their number, with a message that differs from the one for a
  // phrase that does not check out.
  std::vector<std::string> twelve(11, "abandon");
  twelve.push_back("about");
  std::vector<std::string> changed = abandon;
  // Still 24 words from the list, but the checksum held in the last word no longer fits the
  // changed sixth one.
  changed[5] = "zoo";

  EXPECT_EQ(n.error("restorewallet").rfind("That recovery phrase is not valid (", 0), 0u);
  EXPECT_EQ(n.error("restorewallet", twelve), "A Klov recovery phrase has 24 words.");
  EXPECT_EQ(n.error("restorewallet", changed).rfind("That recovery phrase is not valid (", 0), 0u);
  EXPECT_EQ(n.result("listaddresses"), own);  // refused: nothing changed

  const std::string prefix = "Wallet restored. The previous wallet was saved as ";
  const std::string restored = n.result("restorewallet", {abandon_text});
  ASSERT_EQ(restored.rfind(prefix, 0), 0u);
  // The reply ends with the path of the saved wallet, so whatever follows the fixed text is that
  // path.
  const std::filesystem::path backup = restored.substr(prefix.size());
  EXPECT_EQ(backup.parent_path(), n.folder());
  EXPECT_EQ(backup.filename().string().rfind("wallet-replaced-", 0), 0u);
  // The saved file must hold the old seed and wallet.dat a new one; this shows that the old wallet
  // was kept and not merely renamed in the reply.
  EXPECT_EQ(seed_of(backup), seed_before);
  EXPECT_NE(seed_of(n.folder() / "wallet.dat"), seed_before);
  const json from_abandon = n.result("listaddresses");
  EXPECT_NE(from_abandon, own);
  EXPECT_EQ(n.result("dumpphrase"), abandon_text);

  // One word per parameter is the same phrase. Backups are named by the second.
  std::this_thread::sleep_for(1100ms);
  // The vector becomes 24 separate parameters, where the first restore passed one text with
  // spaces; both must lead to the same addresses.
  EXPECT_EQ(n.result("restorewallet", abandon).get<std::string>().rfind(prefix, 0), 0u);
  EXPECT_EQ(n.result("listaddresses"), from_abandon);
  // More than a second has to pass again, or this backup could get the name of the previous one.
  std::this_thread::sleep_for(1100ms);
  // Restoring the node's first phrase must bring back the address list from the start of the test,
  // labels and order included.
  EXPECT_EQ(n.result("restorewallet", words_of(own_words)).get<std::string>().rfind(prefix, 0), 0u);
  EXPECT_EQ(n.result("listaddresses"), own);
}

}  // namespace
}  // namespace klov
