/*
 * Checks how command-line words become a Config, or an error text. Each test passes a list of
 * words through parse and looks at the fields or the message. The default data folder also depends
 * on APPDATA, so the fixture sets it before each test and removes it afterwards.
 */
#include "node/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace klov {
namespace {

std::expected<Config, std::string> parse(std::vector<std::string> args) {
  return Config::from_args(args);
}

class ConfigTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process; a fixed value keeps the expected paths
  // independent of the machine. Tests may change it, since TearDown clears it.
  void SetUp() override { setenv("APPDATA", "/home/u/AppData", 1); }
  void TearDown() override { unsetenv("APPDATA"); }
};

TEST_F(ConfigTest, Defaults) {
  auto c = parse({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->params.name, "main");
  EXPECT_EQ(c->data_dir, std::filesystem::path("/home/u/AppData/Klov"));
  EXPECT_EQ(c->listen, (ListenAddress{"0.0.0.0", 9483}));
  EXPECT_EQ(c->params.rpc_port, 9482);
  EXPECT_TRUE(c->peers.empty());
  EXPECT_FALSE(c->gen || c->solo || c->server || c->connect_only);
  EXPECT_FALSE(c->threads);
  EXPECT_TRUE(c->commands.empty());
}

TEST_F(ConfigTest, NetworkAndFolders) {
  auto r = parse({"-regtest", "-datadir=/x"});
  EXPECT_EQ(r->data_dir, std::filesystem::path("/x/regtest"));
  EXPECT_EQ(r->listen->port, 29483);
  EXPECT_EQ(r->params.rpc_port, 29482);
  EXPECT_EQ(parse({"-datadir=/x", "-testnet"})->data_dir, std::filesystem::path("/x/test"));
  // An explicit port survives a network option that comes after it.
  auto t = parse({"-rpcport=1", "-testnet"});
  EXPECT_EQ(t->params.name, "test");
  EXPECT_EQ(t->params.rpc_port, 1);
  // A network switch given a value selects nothing and is no error, unlike -gen=0 below, which
  // still turns gen on.
  EXPECT_EQ(parse({"-testnet=yes"})->params.name, "main");
  EXPECT_EQ(parse({"-testnet", "-regtest"})->params.name, "regtest");
  EXPECT_EQ(parse({"--regtest", "---testnet"})->params.name, "test");
  // Only the first equals sign separates name from value.
  EXPECT_EQ(parse({"-datadir=C:\\a=b"})->data_dir, std::filesystem::path("C:\\a=b"));
  unsetenv("APPDATA");
  EXPECT_EQ(parse({})->data_dir, std::filesystem::path("klov-data"));
  EXPECT_EQ(parse({"-regtest"})->data_dir, std::filesystem::path("klov-data/regtest"));
  // Set but empty is not the same as unset: the folder becomes the relative path Klov, not
  // klov-data.
  setenv("APPDATA", "", 1);
  EXPECT_EQ(parse({})->data_dir, std::filesystem::path("Klov"));
}

TEST_F(ConfigTest, Numbers) {
  EXPECT_EQ(parse({"-port=+80"})->listen->port, 80);
  EXPECT_EQ(parse({"-threads=0"})->threads, 0u);
  EXPECT_EQ(parse({"-port=1", "-port=2"})->listen->port, 2);
  // A leading plus is accepted, but not a minus, spaces, trailing letters, an empty value or
  // anything above 65535.
  for (std::string bad : {"-port=65536", "-port=-1", "-port= 80", "-port", "-port=", "-port=+",
                          "-port=8x", "-port=80 "})
    EXPECT_EQ(parse({bad}).error(), "-port needs a number") << bad;
  EXPECT_EQ(parse({"-rpcport=x"}).error(), "-rpcport needs a number");
  EXPECT_EQ(parse({"-threads"}).error(), "-threads needs a number");
}

TEST_F(ConfigTest, FlagsPeersAndNames) {
  EXPECT_TRUE(parse({"-gen=0"})->gen);
  EXPECT_FALSE(parse({"-nolisten"})->listen);
  // Both options feed one list in the order given, keeping duplicates and empty names; only
  // -connect sets connect_only.
  auto p = parse({"-connect=a", "-addnode=b", "-connect=a", "-addnode="});
  EXPECT_EQ(p->peers, (std::vector<std::string>{"a", "b", "a", ""}));
  EXPECT_TRUE(p->connect_only);
  EXPECT_FALSE(parse({"-addnode=b"})->connect_only);
  EXPECT_EQ(parse({"-Gen"}).error(), "Unknown option -Gen");
  // The message shows the name with a single dash and without its value.
  EXPECT_EQ(parse({"--foo=bar"}).error(), "Unknown option -foo");
  EXPECT_EQ(parse({"-"}).error(), "Unknown option -");
  EXPECT_EQ(parse({"--"}).error(), "Unknown option -");
}

TEST_F(ConfigTest, PositionalWordsEndTheOptions) {
  auto c = parse({"-gen", "wallet", "-server"});
  EXPECT_TRUE(c->gen);
  EXPECT_FALSE(c->server);
  EXPECT_EQ(c->commands, (std::vector<std::string>{"wallet", "-server"}));
  // Even an empty word ends the options, so -x after it is kept as a command instead of being
  // refused.
  auto e = parse({"-solo", "", "-x"});
  EXPECT_EQ(e->commands, (std::vector<std::string>{"", "-x"}));
  // Options come first: a bad option before a word is reported as the option.
  EXPECT_EQ(parse({"-bad", "word"}).error(), "Unknown option -bad");
}

}  // namespace
}  // namespace klov
