// Every payload decoder of the peer protocol over any bytes: a refusal carries a score
// and one of the known texts, and what decodes encodes back to the bytes it came from.
#include <string>

#include "net/payloads.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;

namespace {

void check_refusal(const Penalty& p) {
  check(p.score == 100);
  check(p.text.starts_with("decode error: ") || p.text == "too many items" ||
        p.text == "too many headers" || p.text == "locator too long");
}

bool starts_with(ByteView whole, const Bytes& part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const Bytes whole(in.begin(), in.end());

  if (auto v = decode_version(in)) check(starts_with(in, encode_version(*v)));
  else check_refusal(v.error());

  if (auto n = decode_nonce(in)) check(starts_with(in, encode_nonce(*n)));
  else check_refusal(n.error());

  if (auto items = decode_inv(in)) {
    check(items->size() <= MAX_INV);
    Bytes again;
    write_compact_size(again, items->size());
    for (const InvItem& item : *items) {
      write_u8(again, item.kind);
      write_hash(again, item.hash);
    }
    check(again == whole);
  } else {
    check_refusal(items.error());
  }

  if (auto headers = decode_headers(in)) {
    check(headers->size() <= MAX_HEADERS);
    if (!headers->empty()) check(encode_headers(*headers) == whole);
  } else {
    check_refusal(headers.error());
  }

  if (auto locator = decode_getheaders(in)) {
    check(locator->size() <= MAX_LOCATOR);
    check(starts_with(in, encode_getheaders(*locator)));
  } else {
    check_refusal(locator.error());
  }

  if (auto entries = decode_addr(in)) {
    check(entries->size() <= MAX_ADDR);
    Reader r(in);
    // With at most 500 records the list encodes back to the bytes it was read from.
    if (auto count = r.read_compact_size(); count && *count <= MAX_ADDR)
      check(starts_with(in, encode_addr(*entries)));
  } else {
    check_refusal(entries.error());
  }

  if (auto tx = decode_tx_message(in)) check(tx->encode_full() == whole);
  else check_refusal(tx.error());
  if (auto block = decode_block_message(in)) check(encode_block(*block) == whole);
  else check_refusal(block.error());

  const std::string text(reinterpret_cast<const char*>(data), size);
  for (char c : printable_ascii(text)) check(c >= 32 && c <= 126);
  return 0;
}
