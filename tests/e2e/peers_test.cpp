// Real klov programs on regtest as peers of one another over loopback, each with its own
// data folder, peer port and RPC port, watched through their RPC.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rpc_node.h"

namespace klov {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::free_port;
using test::RpcNode;
using test::TempDir;

// One node of the test: its peer port is its own, and it is stopped with "stop" at the
// end unless the test did so.
struct Peer {
  std::uint16_t p2p_port = free_port();
  std::optional<RpcNode> rpc;

  // `extra`: the options besides the ports and the data folder.
  void start(const TempDir& dir, const std::string& name, std::vector<std::string> extra = {}) {
    extra.push_back("-port=" + std::to_string(p2p_port));
    rpc.emplace(dir.path(), dir.path() / name, extra);
    ASSERT_TRUE(rpc->ready()) << name << ": " << rpc->program().err();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(p2p_port); }
  RpcNode* operator->() { return &*rpc; }
  json height() { return rpc->result("getblockcount"); }
  json peers() { return rpc->result("getpeerinfo"); }
  std::size_t connections() { return rpc->result("getinfo")["connections"].get<std::size_t>(); }
  // Waits until this node's tip is the other's, at that height.
  bool reaches(Peer& other, std::uint64_t h, std::chrono::seconds limit = 120s) {
    const auto same_tip = [&] {
      return height() == h && rpc->result("getblockhash", {h}) == other->result("getblockhash", {h});
    };
    return rpc->eventually(same_tip, limit);
  }
  void stop_if_running() {
    if (rpc && rpc->ready() && !rpc->program().wait_exit(0ms)) {
      EXPECT_EQ(rpc->stop(), 0) << rpc->program().err();
    }
  }
};

class PeerPrograms : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Peer* p : {&a, &b, &c}) p->stop_if_running();
  }
  TempDir dir;
  Peer a, b, c;
};

TEST_F(PeerPrograms, TwoNodesFollowEachOtherAndAThirdFollowsWithConnect) {
  a.start(dir, "a");
  ASSERT_EQ(a->result("generate", {300}).size(), 300u);
  b.start(dir, "b", {"-addnode=" + a.address()});
  ASSERT_TRUE(b.reaches(a, 300)) << b->program().err();

  // Both sides list the other once the handshake is done.
  ASSERT_TRUE(a->eventually([&] { return a.connections() == 1 && b.connections() == 1; }));
  const json on_a = a.peers(), on_b = b.peers();
  ASSERT_EQ(on_a.size(), 1u);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_a[0]["inbound"], true);
  EXPECT_EQ(on_b[0]["inbound"], false);
  EXPECT_EQ(on_b[0]["addr"], a.address());
  EXPECT_EQ(on_a[0]["addr"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  for (const json& p : {on_a[0], on_b[0]}) {
    EXPECT_EQ(p["agent"].get<std::string>().rfind("/klov:", 0), 0u) << p;
    EXPECT_TRUE(p["connected_secs"].is_number()) << p;
  }
  EXPECT_TRUE(b->eventually([&] { return b.peers()[0]["height"] == 300; }));
  // Once a ping has been answered, its time shows.
  EXPECT_TRUE(b->eventually([&] { return !b.peers()[0]["ping_ms"].is_null(); }, 30s));

  // A block from either side reaches the other.
  b->result("generate", {1});
  ASSERT_TRUE(a.reaches(b, 301));
  a->result("generate", {1});
  ASSERT_TRUE(b.reaches(a, 302));

  // A payment from A enters B's pool, and leaves it when A mines it.
  ASSERT_TRUE(a->wallet_rows(301));
  const std::string to_b = b->result("getnewaddress", {"from a"});
  const std::string txid = a->result("sendtoaddress", {to_b, "10"});
  ASSERT_TRUE(b->eventually([&] { return b->result("getmininginfo")["pooledtx"] == 1; }, 30s));
  EXPECT_EQ(b->result("gettransaction", {txid})["confirmations"], 0);
  const std::string block = a->result("generate", {1})[0];
  ASSERT_TRUE(b.reaches(a, 303));
  EXPECT_TRUE(b->eventually([&] { return b->result("getmininginfo")["pooledtx"] == 0; }));
  EXPECT_EQ(b->result("getblock", {block})["tx"][1]["txid"], txid);
  EXPECT_TRUE(b->eventually([&] { return b->result("gettransaction", {txid})["confirmations"] == 1; }));

  // C knows only B, and keeps to it even once B has told it of A.
  c.start(dir, "c", {"-connect=" + b.address()});
  ASSERT_TRUE(c.reaches(a, 303)) << c->program().err();
  a->result("generate", {1});
  ASSERT_TRUE(c.reaches(a, 304));
  std::this_thread::sleep_for(6s);  // more than one added-node pass and many ticks
  const json on_c = c.peers();
  ASSERT_EQ(on_c.size(), 1u);
  EXPECT_EQ(on_c[0]["addr"], b.address());
  EXPECT_EQ(on_c[0]["inbound"], false);
  const json around_b = b.peers();
  ASSERT_EQ(around_b.size(), 2u);
  EXPECT_EQ(around_b[0]["addr"], a.address());  // oldest connection first
  EXPECT_EQ(around_b[1]["inbound"], true);
  EXPECT_EQ(a.peers().size(), 1u);
}

TEST_F(PeerPrograms, StopWithPeersExitsCleanlyAndTheNextStartRedialsThem) {
  a.start(dir, "a");
  ASSERT_EQ(a->result("generate", {300}).size(), 300u);
  b.start(dir, "b", {"-addnode=" + a.address()});
  // Stopped in the middle of the download: still exit code 0.
  ASSERT_TRUE(b->eventually([&] { return b.height() > 0; }));
  EXPECT_EQ(b->stop(), 0) << b->program().err();
  const auto peers_file = dir.path() / "b" / "regtest" / "peers.json";
  ASSERT_TRUE(std::filesystem::exists(peers_file));
  const json saved = json::parse(test::read_text_file(peers_file.string()));
  ASSERT_TRUE(saved.is_array());
  bool has_a = false;
  for (const json& entry : saved) has_a |= entry[0] == a.address() && entry[1]["ok"] != 0;
  EXPECT_TRUE(has_a) << saved;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b" / "regtest" / "peers.tmp"));

  // Started again without -addnode, B finishes the download. A also kept B's announced
  // address, so either may dial the other (both at once when their ticks meet). B tried
  // A moments ago, so its own dial waits out the 30 s back-off.
  b.start(dir, "b");
  ASSERT_TRUE(b.reaches(a, 300)) << b->program().err();
  // B may have had every block before it stopped: wait for the connection itself.
  ASSERT_TRUE(b->eventually([&] { return b.connections() >= 1; })) << b->program().err();
  const json on_b = b.peers();
  ASSERT_GE(on_b.size(), 1u);
  bool with_a = false;
  for (const json& p : on_b) with_a |= p["inbound"] == true || p["addr"] == a.address();
  EXPECT_TRUE(with_a) << on_b;
  // And it stops cleanly with a peer connected.
  EXPECT_EQ(b->stop(), 0) << b->program().err();
  EXPECT_EQ(a->stop(), 0) << a->program().err();
}

TEST_F(PeerPrograms, MiningWaitsForAConnectionUntilAPeerIsReady) {
  a.start(dir, "a");
  ASSERT_EQ(a->result("setgenerate", {true, 1}), true);
  const auto waiting = [&] { return a->result("getinfo")["mining"] == "Waiting for a connection"; };
  ASSERT_TRUE(a->eventually(waiting));
  b.start(dir, "b", {"-addnode=" + a.address()});
  ASSERT_TRUE(a->eventually([&] { return !waiting(); }));
  // Mined without -solo, the blocks reach the peer.
  ASSERT_TRUE(a->eventually([&] { return a.height() >= 1; }, 120s));
  ASSERT_EQ(a->result("setgenerate", {false}), false);
  const std::uint64_t h = a.height().get<std::uint64_t>();
  EXPECT_TRUE(b.reaches(a, h));
}

// Words of a command line as the README writes it (no quoting in these lines).
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string run_shell(const std::string& command) {
  std::string printed;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) printed.append(buf, n);
    ::pclose(out);
  }
  return printed;
}

// The README's two nodes, started and asked as written; only the ports differ, so that
// tests running side by side do not meet.
TEST_F(PeerPrograms, TheReadmeTwoNodeExampleWorks) {
  const std::string readme = test::read_text_file(std::string(KLOV_ASSETS_DIR) + "/../README.md");
  const auto from = readme.find("## Run two nodes on one machine");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  std::vector<std::string> starts, asks;
  std::string line;
  for (std::istringstream in(section); std::getline(in, line);) {
    if (line.rfind("build/release/desktop/klov ", 0) == 0) starts.push_back(line);
    if (line.rfind("curl ", 0) == 0) asks.push_back(line);
  }
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(asks.size(), 2u);
  for (const char* example : {"29501", "29502", "29511", "29512"}) {
    const std::string port = std::to_string(free_port());
    for (std::string* l : {&starts[0], &starts[1], &asks[0], &asks[1]})
      for (std::size_t at; (at = l->find(example)) != std::string::npos;) l->replace(at, 5, port);
  }

  std::vector<std::unique_ptr<test::Program>> nodes;
  for (const std::string& start : starts) {
    std::vector<std::string> words = split_words(start);
    nodes.push_back(std::make_unique<test::Program>(
        test::kBinary, std::vector<std::string>(words.begin() + 1, words.end()), dir.path(),
        std::vector<std::string>{"APPDATA"}));
  }
  for (const char* name : {"node1", "node2"}) {
    const auto cookie = dir.path() / "klov-data" / name / "regtest" / ".cookie";
    ASSERT_TRUE(nodes[0]->wait_for(
        [&] {
          std::error_code e;
          return std::filesystem::file_size(cookie, e) == 64 && !e;
        },
        60s))
        << name;
  }
  const std::string cd = "cd '" + dir.path().string() + "' && ";
  EXPECT_EQ(json::parse(run_shell(cd + asks[0]))["result"].size(), 10u);
  std::string answer;
  // Given time on a loaded machine: this checks the example, not its speed.
  for (int i = 0; i < 300 && answer != R"({"error":null,"result":10})"; ++i) {
    std::this_thread::sleep_for(100ms);
    answer = run_shell(cd + asks[1]);
  }
  EXPECT_EQ(answer, R"({"error":null,"result":10})");
  // Both stop cleanly, the one with peers.
  for (std::string ask : asks) {
    ask.replace(ask.find(R"({"method")"), ask.find("' http") - ask.find(R"({"method")"),
                R"({"method":"stop","params":[]})");
    run_shell(cd + ask);
  }
  for (auto& n : nodes) EXPECT_EQ(n->wait_exit(60s), 0) << n->err();
}

}  // namespace
}  // namespace klov
