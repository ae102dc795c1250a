// What handling one peer message comes to: go on, end the connection quietly, or a
// penalty whose score adds up per peer (a total above 99 ends the connection with a ban).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ser/reader.h"

namespace klov {

struct Penalty {
  std::string text;
  std::uint32_t score = 100;
  friend bool operator==(const Penalty&, const Penalty&) = default;
};

// A payload that does not decode: "decode error: " + the decoder's text, score 100.
Penalty decode_penalty(DecodeError error);

class Outcome {
 public:
  enum class Kind : std::uint8_t { Ok, Disconnect, Penalty };

  static Outcome ok() { return Outcome(Kind::Ok, {}); }
  static Outcome disconnect() { return Outcome(Kind::Disconnect, {}); }
  static Outcome penalize(Penalty p) { return Outcome(Kind::Penalty, std::move(p)); }
  // Implicit, so that a decoder's refusal can be returned as it is.
  Outcome(Penalty p) : Outcome(Kind::Penalty, std::move(p)) {}

  Kind kind() const { return kind_; }
  bool is_ok() const { return kind_ == Kind::Ok; }
  // Meaningful for Kind::Penalty only.
  const Penalty& penalty() const { return penalty_; }

  friend bool operator==(const Outcome&, const Outcome&) = default;

 private:
  Outcome(Kind k, Penalty p) : kind_(k), penalty_(std::move(p)) {}
  Kind kind_;
  Penalty penalty_;
};

}  // namespace klov
