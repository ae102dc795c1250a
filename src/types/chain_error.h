// The one failure type of the chain state: a refused header, block or transaction, or a
// failure of the chain database. Callers branch on kind(); users see display().
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "ser/reader.h"

namespace klov {

class ChainError {
 public:
  enum class Kind : std::uint8_t {
    Invalid,        // breaks a consensus rule; shown after "invalid: "
    Rejected,       // refused by policy or not acceptable now; shown unchanged
    ParentUnknown,  // "parent block not known"
    MissingInputs,  // "inputs missing or already spent"
    AlreadyKnown,   // "already known"
    Database,       // chain.db failed or holds unusable data; shown after "database error: "
  };

  static ChainError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static ChainError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static ChainError parent_unknown() { return {Kind::ParentUnknown, {}}; }
  static ChainError missing_inputs() { return {Kind::MissingInputs, {}}; }
  static ChainError already_known() { return {Kind::AlreadyKnown, {}}; }
  static ChainError database(std::string text) { return {Kind::Database, std::move(text)}; }
  // A stored record that does not decode: "decode error: " and the decoder's message.
  static ChainError database(DecodeError error) { return database(klov::display(error)); }

  Kind kind() const { return kind_; }
  // The payload of Invalid, Rejected and Database; empty for the others.
  const std::string& text() const { return text_; }
  std::string display() const;

  friend bool operator==(const ChainError&, const ChainError&) = default;

 private:
  ChainError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The display text, for diagnostics and test output.
inline std::ostream& operator<<(std::ostream& os, const ChainError& e) { return os << e.display(); }

template <class T>
using ChainResult = std::expected<T, ChainError>;

}  // namespace klov
