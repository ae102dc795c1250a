/*
 * Turns a kind and its payload into the text users see; the three kinds without a payload have
 * fixed wording.
 */
#include "types/chain_error.h"

namespace klov {

std::string ChainError::display() const {
  // There is no default case, so a compiler can warn when a new Kind has no text.
  switch (kind_) {
    case Kind::Invalid: return "invalid: " + text_;
    case Kind::Rejected: return text_;
    case Kind::ParentUnknown: return "parent block not known";
    case Kind::MissingInputs: return "inputs missing or already spent";
    case Kind::AlreadyKnown: return "already known";
    case Kind::Database: return "database error: " + text_;
  }
  return text_;
}

}  // namespace klov
