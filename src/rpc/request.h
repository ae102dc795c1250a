// An RPC call as the dispatcher sees it: the method text and the parameters, each already
// turned into text, and the reading of a request body into one.
//
// The body is read by the program's own JSON reader rather than a library's: every
// string it decodes goes into wiped buffers (parameters may be passphrases or recovery
// words), its nesting is bounded, and it never builds a tree of the whole body, so a
// body of ten million bytes costs about its own size again in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/secret.h"

namespace klov {

// The parameter texts of one call, position 0 first.
using RpcParams = std::span<const std::string_view>;

// What a command gives: the reply's "result", or the text of its "error".
using RpcOutcome = std::expected<nlohmann::json, std::string>;

// Containers nested deeper than this in a body are refused by the reader.
inline constexpr int kRpcMaxJsonDepth = 128;

// The texts the reader gives for a body that is not UTF-8 / not one JSON value. The
// second is followed by " at line " N " column " M (1-based; the column counts bytes and
// names the last byte read when the text ended too early, 0 for an empty text).
inline constexpr std::string_view kRpcNotUtf8Text = "stream did not contain valid UTF-8";

class RpcRequest {
 public:
  RpcRequest() = default;
  RpcRequest(RpcRequest&&) noexcept = default;
  RpcRequest& operator=(RpcRequest&&) noexcept = default;

  // A request made directly, for callers that do not start from a body (tests, tools).
  static RpcRequest make(std::string_view method, std::span<const std::string_view> params);
  static RpcRequest make(std::string_view method, std::initializer_list<std::string_view> params) {
    return make(method, std::span<const std::string_view>(params.begin(), params.size()));
  }

  // Empty when the body had no "method" string.
  std::string_view method() const { return method_; }
  RpcParams params() const { return params_; }

 private:
  friend class RpcBodyReader;
  // Holds the text of the method and of every parameter; wiped when released. Its data
  // stays put when the request is moved, so the views stay valid.
  SecretString storage_;
  std::string_view method_;
  std::vector<std::string_view> params_;
};

// The dispatcher as the server calls it; it runs on the server's thread.
using RpcHandler = std::function<RpcOutcome(const RpcRequest&)>;

// Reads a request body:
// - bytes that are not UTF-8 fail with kRpcNotUtf8Text;
// - text that is not exactly one JSON value (RFC 8259; blanks around it allowed) fails
//   with the reader's description of the fault, " at line ", the line and " column ",
//   the column, for example "expected value at line 1 column 1";
// - the method is the value's "method" member when the value is an object and that
//   member is a string, else empty; the parameters are param_text of every element of its
//   "params" member when that is an array, else none. When a member name repeats, the
//   last one counts. Other members are read only to check the syntax.
std::expected<RpcRequest, std::string> parse_rpc_body(std::string_view body);

// param_text of one JSON value given as its text: a string gives its characters without
// quotes or escapes; anything else its compact JSON: integers that fit 64 bits as their
// digits ("-0" as 0), other numbers as doubles in shortest form with ".0" added to whole
// values (so 10.0 stays "10.0" and 1e2 becomes "100.0"), objects with keys in byte order
// and repeated keys given once (the last), no blanks. Fails as parse_rpc_body does.
std::expected<std::string, std::string> param_text(std::string_view json_value);

}  // namespace klov
