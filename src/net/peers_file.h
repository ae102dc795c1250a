// peers.json: the address table kept across restarts, in the data folder. One JSON array
// without white space whose elements are [address text, {"seen","tried","ok","fails"}];
// read strictly, so that a damaged file is ignored whole and never half-loaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/address_table.h"

namespace klov {

class Node;

using AddressEntries = std::vector<std::pair<SocketAddress, AddrInfo>>;

// A longer peers.json is damaged: 8,000 entries of the longest form take 1.25 MB.
inline constexpr std::size_t kPeersFileMaxBytes = 4 << 20;

// The file's text for these entries, in their order.
std::string encode_peers_json(const AddressEntries& entries);

// The first 8,000 elements in file order, or none when the text is not such a file: the
// whole text must be one array (white space around it only) whose elements are arrays
// of exactly an address text that parses as a socket address and a record; a record is
// an object with the integer members "seen", "tried", "ok" (u64) and "fails" (u32), each
// exactly once, other members skipped, or an array of those four numbers in that order.
// Elements past the 8,000th must be as valid, but are not returned.
std::optional<AddressEntries> parse_peers_json(std::string_view text);

// Fills the address table from peers.json in the data folder: the parsed elements in
// file order, a later record of an address replacing an earlier one. A missing or
// unreadable file, anything but a regular file, and a file longer than
// kPeersFileMaxBytes change nothing and say nothing. Requires: no network lock held.
void load_peers(Node& node);

// Writes the address table to peers.json through peers.tmp (flushed, moved over the old
// file, the folder flushed). The table's lock is held only while it is copied; a second
// call waits until the first has moved its file into place. Failures are silent and
// leave the old peers.json. Requires: no network lock held.
void save_peers(Node& node);

}  // namespace klov
