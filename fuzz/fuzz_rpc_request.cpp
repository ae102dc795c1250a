// Request reading and parameter handling of the RPC: whatever the bytes, the body reader
// and the HTTP pieces fail cleanly, what they give back is well-formed, parameter texts
// read back to themselves, and the parameter rules agree with a plain reading.
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/dispatch_table.h"
#include "rpc/http.h"
#include "rpc/json_write.h"
#include "rpc/request.h"

using namespace klov;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void body_reader(std::string_view in) {
  auto req = parse_rpc_body(in);
  if (!req) {
    check(!req.error().empty());
    return;
  }
  check(is_valid_utf8(req->method()));
  for (auto p : req->params()) check(is_valid_utf8(p));

  // The parameter rules over whatever parameters came.
  RpcParams params = req->params();
  auto first = required_param(params, 0, kParamHash);
  check(first.has_value() == !params.empty());
  if (!first) check(first.error() == "missing <hash>");
  std::size_t joined = params.empty() ? 0 : params.size() - 1;
  for (auto p : params) joined += p.size();
  check(joined_params(params).size() == joined);
  auto count = optional_number_param(params, 0, 10, UINT64_MAX, kRpcCountNotNumber);
  if (params.empty() || params[0].empty()) check(count && *count == 10);
  find_rpc_command(req->method());
}

void param_texts(std::string_view in) {
  auto text = param_text(in);
  if (!text) return;
  std::size_t at = in.find_first_not_of(" \t\r\n");
  bool was_string = at != std::string_view::npos && in[at] == '"';
  if (was_string) {
    // A decoded string, written back as JSON, decodes to itself.
    SecretString quoted;
    append_json_string(quoted, *text);
    auto again = param_text(quoted.view());
    check(again && *again == *text);
  } else {
    // The compact form is a fixed point.
    auto again = param_text(*text);
    check(again && *again == *text);
  }
}

void numbers(std::string_view in) {
  for (std::uint64_t max : {std::uint64_t{0xFFFFFFFF}, UINT64_MAX}) {
    auto v = parse_unsigned_param(in, max);
    std::string_view digits = in;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t ref = 0;
    bool fits = false;
    if (plain) {
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), ref);
      fits = r.ec == std::errc() && r.ptr == digits.data() + digits.size() && ref <= max;
    }
    check(v.has_value() == fits);
    if (v) check(*v == ref);
  }
}

void http(std::string_view in) {
  std::size_t end = find_head_end(in, 0);
  if (end != 0) {
    check(end <= in.size());
    if (auto head = parse_http_head(in.substr(0, end))) {
      for (const auto& h : head->headers) check(!h.name.empty());
      (void)body_framing(*head);
    }
  }
  // The chunked decoder gives the same in one piece as split anywhere.
  std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (in.size() + 1);
  ChunkedDecoder whole, split;
  SecretString a, b;
  std::size_t used_a = whole.feed(in, a, 4096);
  std::size_t used_b = split.feed(in.substr(0, cut), b, 4096);
  if (split.status() == ChunkedDecoder::Status::More && used_b == cut)
    used_b += split.feed(in.substr(cut), b, 4096);
  check(whole.status() == split.status());
  check(a.view() == b.view());
  check(used_a == used_b);
  check(a.size() <= 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  body_reader(in);
  param_texts(in);
  numbers(in);
  http(in);
  return 0;
}
