// The peers.json reader over any text: it refuses or gives at most 8,000 entries, and
// what it gives writes back to a file that reads the same and writes back byte for byte.
#include <string_view>

#include "net/peers_file.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = parse_peers_json(text);
  if (!entries) return 0;
  check(entries->size() <= MAX_ADDRESSES);
  const std::string first = encode_peers_json(*entries);
  auto again = parse_peers_json(first);
  check(again && *again == *entries);
  check(encode_peers_json(*again) == first);
  return 0;
}
