#include "net/tx_requests.h"

#include <gtest/gtest.h>

namespace klov {
namespace {

using namespace std::chrono_literals;

Hash32 txid(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h;
}

// A peer's share is given back however its requests end: answered, expired, asked again
// of another peer, or the peer gone.
TEST(TxRequests, APeersShareFollowsItsOutstandingRequests) {
  TxRequests r;
  const auto t0 = TxRequests::Clock::now();
  r.ask(txid(1), 7, t0);
  r.ask(txid(2), 7, t0 + 1s);
  r.ask(txid(3), 7, t0 + 2s);
  r.ask(txid(4), 8, t0);
  EXPECT_EQ(r.outstanding(7), 3u);
  EXPECT_EQ(r.outstanding(8), 1u);

  EXPECT_TRUE(r.erase(txid(1)));
  EXPECT_FALSE(r.erase(txid(1)));
  EXPECT_EQ(r.outstanding(7), 2u);

  r.ask(txid(2), 8, t0 + 3s);  // asked again, of the other peer
  EXPECT_EQ(r.outstanding(7), 1u);
  EXPECT_EQ(r.outstanding(8), 2u);
  EXPECT_EQ(r.find(txid(2))->peer_id, 8u);

  EXPECT_EQ(r.expire(t0 + 5s, 5s), 1u);  // txid 4, exactly 5 s old
  EXPECT_EQ(r.outstanding(8), 1u);
  EXPECT_EQ(r.size(), 2u);

  // A peer that left frees its share; its request stays until it expires.
  r.peer_left(7);
  EXPECT_EQ(r.outstanding(7), 0u);
  EXPECT_TRUE(r.contains(txid(3)));
  EXPECT_EQ(r.expire(t0 + 10s, 5s), 2u);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.outstanding(7), 0u);
  EXPECT_EQ(r.outstanding(8), 0u);
}

}  // namespace
}  // namespace klov
