// Request reading and parameter handling of the RPC: whatever the bytes, the body reader
// and the HTTP pieces fail cleanly, what they give back is well-formed, parameter texts
// read back to themselves, the parameter rules agree with a plain reading, and the
// dispatcher over a real regtest node answers any parameters with a value or a text.
//
// State kept across inputs: one node for the whole run, which the commands may change
// (mining switched on, a wallet restored), so a finding may need the inputs run before
// it. Reproduce it alone first, then, if it passes alone, after the campaign's corpus in
// one process:
//   build/sanitize/fuzz/fuzz_rpc_request <crash file>
//   build/sanitize/fuzz/fuzz_rpc_request <corpus folder>/* <crash file>
#include <stdlib.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/dispatch.h"
#include "rpc/dispatch_table.h"
#include "rpc/http.h"
#include "rpc/json_write.h"
#include "rpc/request.h"
#include "rpc/server.h"
#include "service/node.h"
#include "fuzz_check.h"

using namespace klov;
using fuzz::check;

namespace {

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

// One regtest node for the whole run, in a folder removed at the end.
Node& fuzz_node() {
  static NodeHandle* node = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klov-fuzz-rpc-XXXXXX").string();
    static const std::filesystem::path dir = mkdtemp(tmpl.data());
    auto config = Config::from_args({"-regtest", "-nolisten", "-datadir=" + dir.string()});
    check(config.has_value());
    auto started = Node::start(std::move(*config));
    check(started.has_value());
    auto* handle = new NodeHandle(std::move(*started));
    std::atexit([] {
      (*node)->shutdown();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return handle;
  }();
  return **node;
}

// Commands that may run on any parameters here: not those that write files where the
// parameters say, grow without bound, take seconds of key derivation, mine, or stop.
bool safe_to_fuzz(RpcCommand c) {
  switch (c) {
    case RpcCommand::GetNewAddress:
    case RpcCommand::EncryptWallet:
    case RpcCommand::BackupWallet:
    case RpcCommand::AddNode:
    case RpcCommand::Generate:
    case RpcCommand::Stop:
      return false;
    default:
      return true;
  }
}

// The command of the first byte, with the parameters of the body (or none when it is not
// one): every outcome is a value that can be written out or a non-empty text, and a
// missing parameter is reported under its own name.
void dispatcher(std::string_view in) {
  if (in.empty()) return;
  const auto pick = static_cast<unsigned char>(in[0]) % kRpcCommandCount;
  const auto command = static_cast<RpcCommand>(pick);
  if (!safe_to_fuzz(command)) return;
  auto req = parse_rpc_body(in.substr(1));
  RpcRequest none;
  const RpcRequest& r = req ? *req : none;
  RpcOutcome outcome = dispatch_rpc(fuzz_node(), rpc_command_name(command), r.params());
  if (outcome) {
    check(is_valid_utf8(rpc_reply_body(outcome).view()));
  } else {
    check(!outcome.error().empty());
    if (outcome.error().starts_with("missing <")) check(outcome.error().ends_with(">"));
  }
  if (req && !find_rpc_command(req->method())) {
    auto unknown = dispatch_rpc(fuzz_node(), req->method(), req->params());
    check(!unknown && unknown.error() == unknown_command_text(req->method()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  body_reader(in);
  param_texts(in);
  numbers(in);
  http(in);
  dispatcher(in);
  return 0;
}
