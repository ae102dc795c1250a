/*
 * Pins the texts that chain errors show: invalid and database errors get a prefix, a rejection
 * shows its reason bare, and the kinds without a reason have fixed texts.
 */
#include "types/chain_error.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

TEST(ChainError, DisplayTexts) {
  EXPECT_EQ(ChainError::invalid("merkle root mismatch").display(), "invalid: merkle root mismatch");
  EXPECT_EQ(ChainError::rejected("fee too low").display(), "fee too low");
  EXPECT_EQ(ChainError::database("chain tip is missing").display(),
            "database error: chain tip is missing");
  // A decode error can be given in place of text, and its own prefix then follows the database
  // one.
  EXPECT_EQ(ChainError::database(DecodeError::UnexpectedEnd).display(),
            "database error: decode error: unexpected end of data");
  EXPECT_EQ(ChainError::parent_unknown().display(), "parent block not known");
  EXPECT_EQ(ChainError::missing_inputs().display(), "inputs missing or already spent");
  EXPECT_EQ(ChainError::already_known().display(), "already known");
  EXPECT_EQ(ChainError::already_known().kind(), ChainError::Kind::AlreadyKnown);
  EXPECT_TRUE(ChainError::parent_unknown().text().empty());
}

}  // namespace
}  // namespace klov
