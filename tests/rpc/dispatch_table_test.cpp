// The command table, the help text and the parameter rules that every command shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "rpc/dispatch_table.h"

namespace klov {
namespace {

// Compares the whole text so that a change to any column, blank or line end shows up. The 25th
// command, help, has no line of its own here, which is why there are 24 lines against 25 names in
// the table.
TEST(RpcTable, HelpTextByteForByte) {
  const std::string expected =
      "getinfo                              overview of this node\n"
      "getblockcount                        height of the best chain\n"
      "getblockhash <height>\n"
      "getblock <hash>\n"
      "gettransaction <txid>                a wallet or memory pool transaction\n"
      "gettxoutsetinfo                      count and total of all unspent coins\n"
      "getmininginfo\n"
      "getpeerinfo\n"
      "getdeploymentinfo                    state of network upgrades\n"
      "getbalance\n"
      "getnewaddress [label]\n"
      "listaddresses\n"
      "validateaddress <address>\n"
      "listtransactions [count]\n"
      "sendtoaddress <address> <amount> [note] [passphrase]\n"
      "sendrawtransaction <hex>\n"
      "setgenerate <true|false> [threads]   turn mining on or off\n"
      "encryptwallet <new passphrase> [old passphrase]\n"
      "dumpphrase [passphrase]              show the 24-word recovery phrase\n"
      "restorewallet <24 words>             replace the wallet (the old file is kept)\n"
      "backupwallet <file>\n"
      "addnode <host[:port]>\n"
      "generate <count>                     mine instantly (regtest only)\n"
      "stop";
  EXPECT_EQ(rpc_help_text(), expected);
  EXPECT_EQ(rpc_help_text().size(), 940u);
  // There are 24 lines but 23 line ends: the last line, stop, ends without one.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 23);
}

TEST(RpcTable, EveryNameFindsItsOwnCommandAndNothingElseMatches) {
  // Adding or removing a command means changing this count, and the help text above if the command
  // is listed there.
  ASSERT_EQ(kRpcCommandNames.size(), 25u);
  for (std::size_t i = 0; i < kRpcCommandNames.size(); ++i) {
    auto c = find_rpc_command(kRpcCommandNames[i]);
    ASSERT_TRUE(c) << kRpcCommandNames[i];
    // The enum value of a command is its index in kRpcCommandNames, so the two must keep the same
    // order: moving a name without moving its enumerator fails here.
    EXPECT_EQ(static_cast<std::size_t>(*c), i);
    EXPECT_EQ(rpc_command_name(*c), kRpcCommandNames[i]);
  }
  EXPECT_EQ(find_rpc_command("stop"), RpcCommand::Stop);
  EXPECT_EQ(find_rpc_command("help"), RpcCommand::Help);
  // The match is exact: case counts, blanks and line ends are not trimmed, and neither a prefix
  // (get) nor a longer word (stopp) finds a command.
  for (std::string_view m : {"", "GETINFO", "getinfo ", " getinfo", "getInfo", "get", "stopp",
                             "getinfo\n"}) {
    EXPECT_FALSE(find_rpc_command(m)) << m;
  }
  // The name is echoed just as it came, so an empty name leaves two quotes side by side and a
  // trailing blank stays visible.
  EXPECT_EQ(unknown_command_text(""), "Unknown command ''. Try help.");
  EXPECT_EQ(unknown_command_text("GETINFO"), "Unknown command 'GETINFO'. Try help.");
  EXPECT_EQ(unknown_command_text("getinfo "), "Unknown command 'getinfo '. Try help.");
}

TEST(RpcTable, RequiredAndOptionalParameters) {
  std::vector<std::string_view> list = {"", "second"};
  RpcParams params(list);

  auto first = required_param(params, 0, kParamHash);
  ASSERT_TRUE(first);  // an empty text is present
  EXPECT_EQ(*first, "");
  // Index 2 is one past the two parameters. The error is built from the label passed in, so it
  // names the parameter in the same form as the help text.
  auto missing = required_param(params, 2, kParamFlag);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing <true|false>");
  EXPECT_EQ(required_param({}, 0, kParamNewPassphrase).error(), "missing <new passphrase>");

  // text_param turns a missing parameter into an empty text, so its callers cannot tell the two
  // apart; required_param can.
  EXPECT_EQ(text_param(params, 1), "second");
  EXPECT_EQ(text_param(params, 5), "");
  EXPECT_FALSE(passphrase_param(params, 0));  // empty: no passphrase
  EXPECT_FALSE(passphrase_param(params, 2));  // missing: no passphrase
  EXPECT_EQ(passphrase_param(params, 1), "second");

  // Only the exact text counts as true among these spellings; 1 and a trailing blank do not.
  EXPECT_TRUE(flag_param("true"));
  for (std::string_view t : {"TRUE", "True", "1", "false", "", "true "}) EXPECT_FALSE(flag_param(t));
}

TEST(RpcTable, UnsignedNumbers) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    // No value means that the text must be refused.
    std::optional<std::uint64_t> value;
  };
  // The maximum is inclusive: with u32, 4294967295 is accepted and 4294967296 is refused. For u64
  // the refused neighbour is 2^64, which would wrap to 0 if overflow were not noticed while the
  // digits are added up.
  constexpr std::uint64_t u32 = 0xFFFFFFFF, u64 = UINT64_MAX;
  const Case cases[] = {
      {"0", u32, 0},
      {"+0", u32, 0},
      {"007", u32, 7},
      {"4294967295", u32, 4294967295u},
      {"4294967296", u32, std::nullopt},
      {"18446744073709551615", u64, UINT64_MAX},
      {"18446744073709551616", u64, std::nullopt},
      {"99999999999999999999999", u64, std::nullopt},
      {"", u64, std::nullopt},
      {"+", u64, std::nullopt},
      {"-", u64, std::nullopt},
      {"-1", u64, std::nullopt},
      {"++1", u64, std::nullopt},
      {" 1", u64, std::nullopt},
      {"1 ", u64, std::nullopt},
      {"0x10", u64, std::nullopt},
      {"10.0", u64, std::nullopt},
      {"1e3", u64, std::nullopt},
      {"\xd9\xa3", u64, std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  // Comparing optionals checks both things at once: whether the text was accepted and, if so, its
  // value.
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_param(c.text, c.max), c.value) << c.text;
}

TEST(RpcTable, OptionalNumbersFallBackOnlyWhenMissingOrEmpty) {
  // Reads parameter 0 of a fresh list, with a default of 10 and no upper limit below UINT64_MAX.
  auto count = [](std::vector<std::string_view> list) {
    return optional_number_param(RpcParams(list), 0, kRpcDefaultListCount, UINT64_MAX,
                                 kRpcCountNotNumber);
  };
  EXPECT_EQ(count({}), 10u);
  EXPECT_EQ(count({""}), 10u);
  EXPECT_EQ(count({"10"}), 10u);
  // An explicit 0 is a value and must not be mistaken for a missing count.
  EXPECT_EQ(count({"0"}), 0u);
  // A text that is present but malformed is an error with the message passed in; falling back to
  // 10 would hide the mistake.
  EXPECT_EQ(count({"10.0"}).error(), "count must be a number");
  EXPECT_EQ(count({"ten"}).error(), "count must be a number");
}

TEST(RpcTable, JoinedWordsAndThreadCounts) {
  std::vector<std::string_view> words = {"abandon", "ability", "able"};
  // Words are joined by one blank, so a phrase sent as separate parameters and the same phrase
  // sent as one quoted parameter give the same text.
  EXPECT_EQ(joined_params(words).view(), "abandon ability able");
  std::vector<std::string_view> one = {"abandon ability able"};
  EXPECT_EQ(joined_params(one).view(), "abandon ability able");
  EXPECT_EQ(joined_params({}).view(), "");

  // The result lies between 1 and the second argument: 0 is raised to 1, and UINT64_MAX is cut to
  // 8.
  EXPECT_EQ(clamp_thread_count(0, 8), 1u);
  EXPECT_EQ(clamp_thread_count(4, 8), 4u);
  EXPECT_EQ(clamp_thread_count(8, 8), 8u);
  EXPECT_EQ(clamp_thread_count(UINT64_MAX, 8), 8u);
  // With an upper bound of 0 the lower bound wins, so there is still one thread. std::clamp(3, 1,
  // 0) would be undefined, since its bounds are reversed.
  EXPECT_EQ(clamp_thread_count(3, 0), 1u);
}

TEST(RpcTable, ChainErrorsShowTheirDisplayText) {
  EXPECT_EQ(chain_error_text(ChainError::missing_inputs()), "inputs missing or already spent");
  EXPECT_EQ(chain_error_text(ChainError::already_known()), "already known");
  // Only this kind of error carries a reason, which follows the prefix unchanged.
  EXPECT_EQ(chain_error_text(ChainError::invalid("bad-txns")), "invalid: bad-txns");
}

}  // namespace
}  // namespace klov
