#include "net/peers_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "net_fixture.h"
#include "odd_files.h"
#include "platform/bounded_file.h"

namespace klov {
namespace {

using namespace std::chrono_literals;

// For valid literals only: the parse result is dereferenced unchecked.
SocketAddress sa(const char* text) { return *SocketAddress::parse(text); }

auto read_peers_file(const std::filesystem::path& path) {
  return read_bounded_file<std::string>(path, kPeersFileMaxBytes);
}

TEST(PeersFile, LayoutAndRoundTrip) {
  EXPECT_EQ(encode_peers_json({}), "[]");
  // The third entry holds the largest value of each field, which would be lost if numbers passed
  // through a double or a signed type.
  const AddressEntries entries = {
      {sa("8.8.8.8:9483"), {1700000000, 1700000100, 1700000050, 2}},
      {sa("[2001:db8::1]:19483"), {5, 0, 0, 0}},
      {sa("1.2.3.4:1"), {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX}},
  };
  const std::string text = encode_peers_json(entries);
  const std::string first =
      R"([["8.8.8.8:9483",{"seen":1700000000,"tried":1700000100,"ok":1700000050,"fails":2}],)";
  // The exact text is compared for the first element only, which fixes the member names and their
  // order; the round trip covers the rest.
  EXPECT_EQ(text.substr(0, first.size()), first);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  EXPECT_EQ(parse_peers_json(text), entries);
  EXPECT_EQ(parse_peers_json("[]"), AddressEntries{});
}

TEST(PeersFile, ReadsTheOtherAllowedForms) {
  // The short form lists seen, tried, ok and fails by position, so [1,2,3,4] equals the object
  // with those members.
  const struct {
    const char* text;
    AddressEntries want;
  } cases[] = {
      {" [ [\"1.2.3.4:5\" , [1,2,3,4] ] ]\n\t", {{sa("1.2.3.4:5"), {1, 2, 3, 4}}}},
      // Members in any order; others skipped, whatever they hold.
      {R"([["1.2.3.4:5",{"fails":4,"x":[1,{"a":[]}],"ok":3,"tried":2,"y":null,"seen":1,"z":"q","fails2":-1.5}]])",
       {{sa("1.2.3.4:5"), {1, 2, 3, 4}}}},
      // An escaped address text is the same text.
      {R"([["1.2.3.4:\u0035",[1,2,3,4]]])", {{sa("1.2.3.4:5"), {1, 2, 3, 4}}}},
      // A repeated address: both elements are returned; the later record wins on load.
      {R"([["1.2.3.4:5",[1,1,1,1]],["1.2.3.4:5",[2,2,2,2]]])",
       {{sa("1.2.3.4:5"), {1, 1, 1, 1}}, {sa("1.2.3.4:5"), {2, 2, 2, 2}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peers_json(c.text), c.want) << c.text;
}

TEST(PeersFile, AnyDamageRefusesTheWholeFile) {
  // One valid element without the outer brackets, which the cases add, so that each text carries a
  // single kind of damage.
  const std::string good = R"(["1.2.3.4:5",{"seen":1,"tried":2,"ok":3,"fails":4}])";
  // The number cases sit just outside what is allowed: 18446744073709551616 is 2^64, one more than
  // seen can hold, and 4294967296 is 2^32, one more than fails can hold. 1.0 is refused although
  // its value is whole, because only plain integers count. Skipping unknown members does not
  // excuse a known one that is absent or repeated.
  for (const std::string& text : {
           std::string(""), std::string(" "), std::string("{}"), std::string("5"), std::string("null"),
           "[" + good,                                     // cut short
           "[" + good + "]x",                              // something after the bracket
           "[" + good + "][]",                             // a second value
           "[" + good + ",]",                              // a dangling comma
           "[" + good + "," + R"(["1.2.3.4",[1,2,3,4]])" + "]",  // a bad address after a good one
           std::string(R"([["1.2.3.4:99999",[1,2,3,4]]])"),       // port out of range
           std::string(R"([["host:5",[1,2,3,4]]])"),
           std::string(R"([[5,[1,2,3,4]]])"),
           std::string(R"([["1.2.3.4:5"]])"),                     // no record
           std::string(R"([["1.2.3.4:5",[1,2,3,4],7]])"),         // a third element
           std::string(R"([["1.2.3.4:5",[1,2,3]]])"),             // three numbers
           std::string(R"([["1.2.3.4:5",[1,2,3,4,5]]])"),         // five
           std::string(R"([["1.2.3.4:5",{"seen":1,"tried":2,"ok":3}]])"),  // a missing member
           std::string(R"([["1.2.3.4:5",{"seen":1,"tried":2,"ok":3,"fails":4,"ok":3}]])"),  // repeated
           std::string(R"([["1.2.3.4:5",{"seen":-1,"tried":2,"ok":3,"fails":4}]])"),
           std::string(R"([["1.2.3.4:5",{"seen":1.0,"tried":2,"ok":3,"fails":4}]])"),
           std::string(R"([["1.2.3.4:5",{"seen":18446744073709551616,"tried":2,"ok":3,"fails":4}]])"),
           std::string(R"([["1.2.3.4:5",{"seen":1,"tried":2,"ok":3,"fails":4294967296}]])"),
           std::string(R"([["1.2.3.4:5",{"seen":"1","tried":2,"ok":3,"fails":4}]])"),
           std::string(R"([["1.2.3.4:5",[1,2,3,true]]])"),
           std::string(R"([["1.2.3.4:5",{"seen":1,"tried":2,"ok":3,"fails":4}]] // note)"),
           std::string("[[\"1.2.3.4:5\xff\",[1,2,3,4]]]"),        // not UTF-8
       }) {
    EXPECT_EQ(parse_peers_json(text), std::nullopt) << text;
  }
  // Deep nesting inside a skipped member is read without recursion.
  std::string deep = R"([["1.2.3.4:5",{"seen":1,"tried":2,"ok":3,"fails":4,"x":)";
  // 100,000 levels would exhaust the stack of a parser that called itself for each bracket.
  deep += std::string(100'000, '[') + std::string(100'000, ']') + "}]]";
  EXPECT_TRUE(parse_peers_json(deep));
  // The text ends in }]], so the extra bracket lands inside the skipped member, just before the
  // brace, and closes an array that was not opened. Skipped values must still be well formed.
  deep.insert(deep.size() - 3, "]");
  EXPECT_FALSE(parse_peers_json(deep));
}

TEST(PeersFile, OnlyTheFirst8000Count) {
  AddressEntries entries;
  // The index is spread over the last two address bytes to keep the addresses distinct: 300 gives
  // 12.0.1.44. It is also stored as seen, so an entry shows its position.
  for (std::uint32_t i = 0; i < 9000; ++i)
    entries.push_back({SocketAddress{IpAddress::v4({12, 0, std::uint8_t(i >> 8), std::uint8_t(i)}), 1}, {i, 0, 0, 0}});
  auto parsed = parse_peers_json(encode_peers_json(entries));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 8000u);
  EXPECT_EQ(parsed->back(), entries[7999]);
  // ... yet the rest must be as valid.
  std::string text = encode_peers_json(entries);
  // Inserted before the closing bracket, the bad element becomes number 9,001, well past the 8,000
  // that are kept, and still spoils the whole text.
  text.insert(text.size() - 1, R"(,["bad",[1,2,3,4]])");
  EXPECT_FALSE(parse_peers_json(text));
}

// The table's whole, in the longest form each entry can take, stays well inside the
// bound past which the file is refused.
TEST(PeersFile, AFullTableFitsTheFileBound) {
  AddressEntries entries;
  for (std::uint32_t i = 0; i < MAX_ADDRESSES; ++i) {
    std::array<std::uint8_t, 16> ip;
    ip.fill(0xFF);
    ip[14] = std::uint8_t(i >> 8);
    ip[15] = std::uint8_t(i);
    entries.push_back({SocketAddress{IpAddress::v6(ip), 65535}, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX}});
  }
  EXPECT_LT(encode_peers_json(entries).size() * 2, kPeersFileMaxBytes);
}

TEST(PeersFileStart, StartLoadsTheTableAndShutDownSavesIt) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "regtest");
  std::ofstream(dir.path() / "regtest" / "peers.json") << R"([["8.8.8.8:29483",[1,2,3,4]]])";
  auto config = Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.path().string()});
  auto node = Node::start(std::move(*config));
  ASSERT_TRUE(node) << node.error();
  {
    std::lock_guard lock((*node)->net.addresses_mutex);
    EXPECT_EQ((*node)->net.addresses, (AddressTable{{sa("8.8.8.8:29483"), {1, 2, 3, 4}}}));
    add_address((*node)->net.addresses, sa("9.9.9.9:29483"), 5);
  }
  (*node)->shutdown();
  auto saved = parse_peers_json(*read_peers_file(dir.path() / "regtest" / "peers.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(AddressTable(saved->begin(), saved->end()),
            (AddressTable{{sa("8.8.8.8:29483"), {1, 2, 3, 4}}, {sa("9.9.9.9:29483"), {5, 0, 0, 0}}}));
  EXPECT_TRUE(test::eventually([&] { return node->use_count() == 1; }));
}

// A running node plus the path of the network's own subfolder, where peers.json is kept.
class PeersFileNode : public test::NetNode {
 protected:
  std::filesystem::path folder() const { return dir.path() / "regtest"; }
};

TEST_F(PeersFileNode, SaveThenLoadAtTheNextStart) {
  {
    std::lock_guard lock(node->net.addresses_mutex);
    add_address(node->net.addresses, sa("8.8.8.8:9483"), 100);
    add_address(node->net.addresses, sa("[2001:db8::7]:9483"), 200);
    node->net.addresses.at(sa("8.8.8.8:9483")).ok = 150;
  }
  save_peers(*node);
  EXPECT_FALSE(std::filesystem::exists(folder() / "peers.tmp"));
  const AddressTable saved = node->net.addresses;
  // A later record of the same address replaces the earlier one on load.
  auto text = *read_peers_file(folder() / "peers.json");
  text.insert(text.size() - 1, R"(,["8.8.8.8:9483",[1,2,3,4]])");
  std::ofstream(folder() / "peers.json", std::ios::trunc) << text;
  node->net.addresses.clear();
  load_peers(*node);
  AddressTable want = saved;
  want.at(sa("8.8.8.8:9483")) = {1, 2, 3, 4};
  EXPECT_EQ(node->net.addresses, want);
}

TEST_F(PeersFileNode, DamagedOrMissingFilesAreIgnored) {
  load_peers(*node);  // no file
  EXPECT_TRUE(node->net.addresses.empty());
  for (const char* text : {"", "[[\"8.8.8.8:1\",[1,2,3,4]],[\"x\",[1,2,3,4]]]", "\x00\x01"}) {
    std::ofstream(folder() / "peers.json", std::ios::trunc) << text;
    load_peers(*node);
    EXPECT_TRUE(node->net.addresses.empty()) << text;
  }
  // A pipe would never end and a huge file would take the memory: refused unread.
  for (const test::OddFile& odd : test::odd_files(kPeersFileMaxBytes)) {
    std::filesystem::remove(folder() / "peers.json");
    ASSERT_TRUE(odd.make(folder() / "peers.json")) << odd.name;
    load_peers(*node);
    EXPECT_TRUE(node->net.addresses.empty()) << odd.name;
  }
  std::filesystem::remove(folder() / "peers.json");
  std::filesystem::create_directory(folder() / "peers.json");
  // A save that cannot move its file over a folder changes nothing and says nothing.
  testing::internal::CaptureStderr();
  save_peers(*node);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "peers.json"));
}

TEST_F(PeersFileNode, ASaveWaitsForTheOneUnderWay) {
  std::unique_lock first(node->net.save_mutex);  // as a save in progress holds it
  std::atomic<bool> done{false};
  std::thread second([&] {
    save_peers(*node);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(folder() / "peers.tmp"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "peers.json"));
  first.unlock();
  second.join();
  EXPECT_EQ(read_peers_file(folder() / "peers.json"), "[]");
}

TEST_F(PeersFileNode, TwoSavesAtOnceNeverMixTheirFiles) {
  std::atomic<bool> running{true};
  // The table keeps changing while two threads save it and a third reads the file.
  std::thread writer([&] {
    for (std::uint32_t round = 0; running; ++round) {
      std::lock_guard lock(node->net.addresses_mutex);
      node->net.addresses.clear();
      const std::uint32_t n = 500 + round % 1000;
      for (std::uint32_t i = 0; i < n; ++i)
        add_address(node->net.addresses,
                    SocketAddress{IpAddress::v4({13, std::uint8_t(round), std::uint8_t(i >> 8), std::uint8_t(i)}), 1},
                    round);
    }
  });
  // A first file, so that every read finds one; the saves go on until the reader has
  // read while they ran, however the threads are scheduled.
  save_peers(*node);
  std::atomic<std::size_t> reads{0};
  std::size_t good = 0;
  auto saver = [&] {
    for (int i = 0; i < 10 || reads < 20; ++i) save_peers(*node);
  };
  std::thread a(saver), b(saver);
  std::thread reader([&] {
    while (running) {
      auto text = read_peers_file(folder() / "peers.json");
      if (!text) continue;
      if (parse_peers_json(*text)) ++good;
      ++reads;
    }
  });
  a.join();
  b.join();
  running = false;
  writer.join();
  reader.join();
  EXPECT_EQ(good, reads.load());
  EXPECT_GE(reads.load(), 20u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "peers.tmp"));
  EXPECT_TRUE(parse_peers_json(*read_peers_file(folder() / "peers.json")));
}

}  // namespace
}  // namespace klov
