// The record of client sequence numbers a session has acted on: copies are
// known by number and bytes, numbers passed over stay new, a session keeps
// working across the wrap from 65535 to 0, and nothing a forger sends makes
// a real packet pass for a copy.
#include "sequence_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "peer.hpp"

namespace dovetel::server {
namespace {

using Verdict = SequenceRecord::Verdict;

// Fingerprints of a real packet and of forged ones under the same number.
constexpr std::uint32_t kReal = 0x1111;
constexpr std::uint32_t kForged = 0x2222;
constexpr std::uint32_t kForgedAgain = 0x3333;

std::uint16_t at(std::uint16_t first, int k) { return static_cast<std::uint16_t>(first + k); }

TEST(SequenceRecord, KnowsCopiesAndNumbersPassedOverAcrossTheWrap) {
  for (const std::uint16_t first : {std::uint16_t{1}, std::uint16_t{65530}, std::uint16_t{40000}}) {
    SCOPED_TRACE(first);
    SequenceRecord r;
    EXPECT_EQ(r.classify(at(first, 0), kReal), Verdict::fresh);
    r.mark(at(first, 0), kReal);
    EXPECT_EQ(r.classify(at(first, 0), kReal), Verdict::copy);
    // 3 arrives before 1 and 2: those stay new, 3 is known.
    r.mark(at(first, 3), kReal);
    EXPECT_EQ(r.classify(at(first, 1), kReal), Verdict::fresh);
    EXPECT_EQ(r.classify(at(first, 2), kReal), Verdict::fresh);
    EXPECT_EQ(r.classify(at(first, 3), kReal), Verdict::copy);
    EXPECT_EQ(r.classify(at(first, 4), kReal), Verdict::fresh);
    r.mark(at(first, 1), kReal);
    EXPECT_EQ(r.classify(at(first, 1), kReal), Verdict::copy);
    EXPECT_EQ(r.classify(at(first, 2), kReal), Verdict::fresh);
    r.forget(at(first, 1));
    EXPECT_EQ(r.classify(at(first, 1), kReal), Verdict::fresh) << "undone: new again";
  }
}

// 200,000 packets in order (the numbers wrap three times), each new once
// and a copy right after; a copy from the exact records' far end is still
// known, and one older than that is neither acted on nor acknowledged.
TEST(SequenceRecord, ALongSessionKeepsTellingNewFromCopies) {
  SequenceRecord r;
  r.start_at(99);
  std::uint16_t n = 100;
  for (int k = 0; k < 200000; ++k, ++n) {
    ASSERT_EQ(r.classify(n, kReal + static_cast<std::uint32_t>(k)), Verdict::fresh) << k;
    r.mark(n, kReal + static_cast<std::uint32_t>(k));
    ASSERT_EQ(r.classify(n, kReal + static_cast<std::uint32_t>(k)), Verdict::copy) << k;
    if (k >= static_cast<int>(SequenceRecord::kMaxRecords)) {
      const int back = static_cast<int>(SequenceRecord::kMaxRecords) - 1;
      ASSERT_EQ(r.classify(static_cast<std::uint16_t>(n - back),
                           kReal + static_cast<std::uint32_t>(k - back)),
                Verdict::copy)
          << k;
      ASSERT_EQ(r.classify(static_cast<std::uint16_t>(n - back - 1),
                           kReal + static_cast<std::uint32_t>(k - back - 1)),
                Verdict::unknown)
          << k;
    }
  }
}

// What a forger without a view of the traffic can send: a number far ahead
// (which would make every later real packet look old), or the next numbers
// the client will use, before or after the real packet.
TEST(SequenceRecord, AForgedPacketNeverMakesARealOnePassForACopy) {
  SequenceRecord r;
  r.start_at(1);
  r.mark(2, kReal);

  // Far ahead: dropped, and the record does not move.
  EXPECT_EQ(r.classify(20000, kForged), Verdict::implausible);
  EXPECT_EQ(r.classify(3, kReal), Verdict::fresh);

  // Ahead within reach: acted on, but the real packets behind it stay new,
  // and so does the real packet under its number. The real packets that
  // share its exact record's slot keep only their bit: a copy of one of
  // them is not acknowledged (its client reports it not confirmed).
  const std::uint16_t reach = static_cast<std::uint16_t>(2 + SequenceRecord::kMaxAhead);
  ASSERT_EQ(r.classify(reach, kForged), Verdict::fresh);
  r.mark(reach, kForged);
  for (std::uint16_t n = 3; n != reach; ++n) {
    ASSERT_EQ(r.classify(n, kReal), Verdict::fresh) << n;
    r.mark(n, kReal);
    const bool shares_slot = n > SequenceRecord::kFirstRecords &&
                             n % SequenceRecord::kMaxRecords == reach % SequenceRecord::kMaxRecords;
    ASSERT_EQ(r.classify(n, kReal), shares_slot ? Verdict::unknown : Verdict::copy) << n;
  }
  EXPECT_EQ(r.classify(reach, kReal), Verdict::fresh) << "the forged packet's bytes differ";

  // The next number, forged before the real packet and again after it.
  const std::uint16_t next = static_cast<std::uint16_t>(reach + 1);
  r.mark(next, kForged);
  ASSERT_EQ(r.classify(next, kReal), Verdict::fresh);
  r.mark(next, kReal);
  EXPECT_EQ(r.classify(next, kReal), Verdict::copy);
  ASSERT_EQ(r.classify(next, kForgedAgain), Verdict::fresh);
  r.mark(next, kForgedAgain);
  EXPECT_EQ(r.classify(next, kReal), Verdict::copy) << "a forgery after it changes nothing";

  // Forged after the real one: the real copy is still a copy.
  const std::uint16_t later = static_cast<std::uint16_t>(next + 1);
  r.mark(later, kReal);
  r.mark(later, kForged);
  EXPECT_EQ(r.classify(later, kReal), Verdict::copy);
  EXPECT_EQ(r.classify(later, kForged), Verdict::copy);

  // Two forgeries under the number ahead of the real packet: the real one
  // is still acted on, and its copy too (a duplicate, not a loss).
  const std::uint16_t guessed = static_cast<std::uint16_t>(later + 1);
  r.mark(guessed, kForged);
  r.mark(guessed, kForgedAgain);
  ASSERT_EQ(r.classify(guessed, kReal), Verdict::fresh);
  r.mark(guessed, kReal);
  EXPECT_EQ(r.classify(guessed, kReal), Verdict::fresh);
}

// A forged number one lap of the exact records ahead keeps its slot, so the
// real packets of that slot are still told apart by their bytes.
TEST(SequenceRecord, AForgedNumberAheadDoesNotHideTheRealOneBehindIt) {
  SequenceRecord r;
  r.start_at(1);
  for (std::uint16_t n = 2; n < 2 + SequenceRecord::kFirstRecords; ++n) r.mark(n, kReal);
  const std::uint16_t real = 2 + SequenceRecord::kFirstRecords;
  const auto forged = static_cast<std::uint16_t>(real + SequenceRecord::kMaxRecords);
  r.mark(forged, kForged);
  ASSERT_EQ(r.classify(real, kReal), Verdict::fresh) << "passed over by the forged number";
  r.mark(real, kReal);
  // Its exact record lost the slot to the forged number, but its bit is
  // set: a copy is neither acted on twice nor acknowledged.
  EXPECT_EQ(r.classify(real, kReal), Verdict::unknown);
  ASSERT_EQ(r.classify(forged, kReal), Verdict::fresh);
}

// What a session keeps stays small: no per-number set of the whole space,
// and a quiet session's exact records are few.
TEST(SequenceRecord, ASessionRecordStaysSmall) {
  EXPECT_LE(sizeof(SequenceRecord), SequenceRecord::kWindow / 8 + 48);
  EXPECT_LE(sizeof(Peer), 1024u);
}

}  // namespace
}  // namespace dovetel::server
