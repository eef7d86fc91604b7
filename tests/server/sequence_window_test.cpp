// The window of client sequence numbers a session has acted on: copies are
// known, numbers passed over stay new, and a session keeps working through
// any number of packets and across the wrap from 65535 to 0.
#include "sequence_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "peer.hpp"

namespace dovetel::server {
namespace {

constexpr unsigned kWindow = SequenceWindow::kWindow;

TEST(SequenceWindow, KnowsCopiesAndNumbersPassedOverAcrossTheWrap) {
  // The same story from three starting points: low, just before the wrap,
  // and far from both.
  for (const std::uint16_t first : {std::uint16_t{1}, std::uint16_t{65530}, std::uint16_t{40000}}) {
    SCOPED_TRACE(first);
    SequenceWindow w;
    const auto at = [first](int k) { return static_cast<std::uint16_t>(first + k); };
    EXPECT_FALSE(w.seen(at(0)));
    w.mark(at(0));
    EXPECT_TRUE(w.seen(at(0)));
    // 3 arrives before 1 and 2: those stay new, 3 is known.
    w.mark(at(3));
    EXPECT_FALSE(w.seen(at(1)));
    EXPECT_FALSE(w.seen(at(2)));
    EXPECT_TRUE(w.seen(at(3)));
    EXPECT_FALSE(w.seen(at(4)));
    w.mark(at(1));
    EXPECT_TRUE(w.seen(at(1)));
    EXPECT_FALSE(w.seen(at(2)));
    // A jump of more than the window: everything in the new window is new
    // but the number itself; anything older is taken for a late copy.
    w.mark(at(3 + static_cast<int>(kWindow) + 10));
    EXPECT_TRUE(w.seen(at(3 + static_cast<int>(kWindow) + 10)));
    EXPECT_FALSE(w.seen(at(3 + static_cast<int>(kWindow) + 9)));
    EXPECT_FALSE(w.seen(at(15)));
    EXPECT_TRUE(w.seen(at(2))) << "older than the window: a late copy";
    EXPECT_FALSE(w.seen(at(3 + static_cast<int>(kWindow) + 11)));
  }
}

// A long session: 200,000 packets in order (the numbers wrap three times),
// each new once and a copy right after, and a copy from the window's far
// end still known.
TEST(SequenceWindow, ALongSessionKeepsTellingNewFromCopies) {
  SequenceWindow w;
  std::uint16_t n = 100;
  for (int k = 0; k < 200000; ++k, ++n) {
    ASSERT_FALSE(w.seen(n)) << k;
    w.mark(n);
    ASSERT_TRUE(w.seen(n)) << k;
    if (k >= static_cast<int>(kWindow)) {
      ASSERT_TRUE(w.seen(static_cast<std::uint16_t>(n - (kWindow - 1)))) << k;
    }
  }
}

// What a session keeps stays small: no per-number set of the whole space.
TEST(SequenceWindow, ASessionRecordStaysWithinAKilobyte) {
  EXPECT_LE(sizeof(SequenceWindow), kWindow / 8 + 8);
  EXPECT_LE(sizeof(Peer), 1024u);
}

}  // namespace
}  // namespace dovetel::server
