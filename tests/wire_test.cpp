// Field helpers, the bounded packet writer and the bounded datagram reader.
#include "dovetel/wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "support/loopback_peer.hpp"

namespace dovetel::test {
namespace {

// Checks the low-byte-first helpers, the writer's all-or-nothing fields and the reader's limits
// against byte strings written out by hand. Each test builds its own buffer and shares no state
// with the others. The integer and text cases are tables whose loops use SCOPED_TRACE, so a
// failure names its row.
struct IntCase {
  std::uint32_t value;
  const char* le16;
  const char* le32;
};

TEST(FieldHelpers, WriteAndReadLowByteFirst) {
  const IntCase cases[] = {
      {0, "00 00", "00 00 00 00"},          {0x1234, "34 12", "34 12 00 00"},
      {0xFFFF, "ff ff", "ff ff 00 00"},     {0x075BCD15, "15 cd", "15 cd 5b 07"},
      {0xFFFFFFFF, "ff ff", "ff ff ff ff"}, {0x80000001, "01 00", "01 00 00 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Six bytes leave a guard on both sides of a field written at b + 1: b[0] before it, b[3] or
    // b[5] after it.
    std::uint8_t b[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    write_le16(b + 1, static_cast<std::uint16_t>(c.value));
    EXPECT_EQ(Bytes(b + 1, b + 3), hex(c.le16));
    EXPECT_EQ(b[0], 0xAA);
    EXPECT_EQ(b[3], 0xAA);
    EXPECT_EQ(read_le16(b + 1), static_cast<std::uint16_t>(c.value));
    // Must come after the 16-bit checks, because it overwrites b[3], their upper guard.
    write_le32(b + 1, c.value);
    EXPECT_EQ(Bytes(b + 1, b + 5), hex(c.le32));
    EXPECT_EQ(b[5], 0xAA);
    EXPECT_EQ(read_le32(b + 1), c.value);
  }
}

TEST(PacketWriter, TextFieldCountsItsZeroByte) {
  std::uint8_t buf[64];
  PacketWriter out(buf, sizeof buf);
  out.text("B_USER_DISCONNECTED", 19);
  ASSERT_TRUE(out.ok());
  // 19 characters and the zero byte make 20, which is 0x14, low byte first.
  Bytes expected = hex("14 00");
  for (char c : std::string("B_USER_DISCONNECTED"))
    expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0);
  EXPECT_EQ(Bytes(buf, buf + out.size()), expected);
}

TEST(PacketWriter, FieldThatDoesNotFitIsRefusedWholeAndNothingPastTheBufferChanges) {
  std::array<std::uint8_t, 8> mem;
  mem.fill(0xEE);
  // The writer is told of 5 of the 8 bytes, so the last three show any write past its capacity.
  PacketWriter out(mem.data(), 5);
  out.u32(0x01020304);
  EXPECT_TRUE(out.ok());
  out.u16(0xBEEF);  // needs 2, 1 left
  EXPECT_FALSE(out.ok());
  out.u8(7);  // would fit, but the packet is already broken
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.size(), 4u);
  // The fifth byte is within capacity yet still ee: a refused u16 does not leave even its first
  // byte behind.
  EXPECT_EQ(Bytes(mem.begin(), mem.end()), hex("04 03 02 01 ee ee ee ee"));
}

TEST(PacketWriter, TextThatDoesNotFitIsRefused) {
  std::uint8_t buf[8];
  PacketWriter exact(buf, sizeof buf);
  exact.text("abcde", 5);  // 2 + 5 + 1 = 8
  EXPECT_TRUE(exact.ok());
  PacketWriter over(buf, sizeof buf);
  // 2 + 6 + 1 = 9 exceeds 8, and the count is not written on its own, so the size stays 0.
  over.text("abcdef", 6);
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(over.size(), 0u);
}

TEST(ByteReader, FixedFieldsPastTheEndReadAsZero) {
  // Bytes beyond the datagram's size are there in memory but must never show.
  const std::uint8_t mem[] = {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF};
  ByteReader r(mem, 3);
  EXPECT_EQ(r.u32_at(0), 0x00030201u);
  EXPECT_EQ(r.u16_at(2), 0x0003);
  EXPECT_EQ(r.u16_at(3), 0);
  EXPECT_EQ(r.u8_at(100), 0);
  // Eight below the largest offset, the additions up to offset + 3 cannot wrap round to the real
  // bytes at 0.
  EXPECT_EQ(r.u32_at(~std::size_t{0} - 8), 0u);
  r.seek(1);
  EXPECT_EQ(r.u16(), 0x0302);
  EXPECT_EQ(r.u32(), 0u);
  // Reads past the end still advance the cursor: 1 + 2 + 4 = 7.
  EXPECT_EQ(r.offset(), 7u);
  EXPECT_FALSE(r.bad());
}

struct TextCase {
  const char* name;
  const char* datagram;
  std::size_t size;  // how much of the datagram counts
  const char* text;  // expected, or nullptr for a refused text
};

TEST(ByteReader, PrefixedTextsStayInsideTheDatagram) {
  const TextCase cases[] = {
      {"whole", "03 00 61 62 00 ff", 5, "ab"},
      {"empty", "01 00 00", 3, ""},
      {"zero inside its count", "04 00 61 00 62 63", 6, "a"},
      {"count runs past the end", "05 00 61 62 00 00 00", 5, nullptr},
      {"no zero inside its count", "03 00 61 62 63 00", 6, nullptr},
      {"count of zero", "00 00 61 00", 4, nullptr},
      {"prefix cut in half", "03 00", 1, nullptr},
      {"nothing left", "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must outlive the reader and t, which both point into its bytes.
    Bytes d = hex(c.datagram);
    ByteReader r(d.data(), c.size);
    const char* t = r.text();
    if (c.text == nullptr) {
      EXPECT_EQ(t, nullptr);
      EXPECT_TRUE(r.bad());
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t, c.text);
      EXPECT_FALSE(r.bad());
    }
  }
}

TEST(ByteReader, TextsFollowOneAnotherByTheirCounts) {
  // The counts 2, 1 and 3 put the cursor at 4, 7 and 12, where the lone 07 lies.
  Bytes d = hex("02 00 61 00 01 00 00 03 00 62 63 00 07");
  ByteReader r(d.data(), d.size());
  EXPECT_STREQ(r.text(), "a");
  EXPECT_STREQ(r.text(), "");
  EXPECT_STREQ(r.text(), "bc");
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.text(), nullptr);
  EXPECT_TRUE(r.bad());
}

}  // namespace
}  // namespace dovetel::test
