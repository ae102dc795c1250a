// The program's command line: every setting of the node comes from it. Made once by
// Config::from_args and consumed by Node::start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "params/params.h"

namespace klov {

struct ListenAddress {
  std::string host = "0.0.0.0";
  std::uint16_t port = 0;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

struct Config {
  std::optional<unsigned> threads;
  Params params = Params::main();  // with rpc_port replaced by -rpcport
  std::filesystem::path data_dir;
  std::vector<std::string> peers;  // every -addnode and -connect value, in order
  std::optional<ListenAddress> listen;
  bool connect_only = false;
  bool gen = false;
  bool solo = false;
  bool server = false;
  std::vector<std::string> commands;  // positional words, refused by the entry

  // The arguments after the program's own path. Fails with "Unknown option -<name>" or
  // "-<name> needs a number" for the first bad option.
  static std::expected<Config, std::string> from_args(const std::vector<std::string>& args);
};

// APPDATA/Klov when APPDATA is set (even empty), else the relative folder klov-data.
std::filesystem::path default_data_dir();

}  // namespace klov
