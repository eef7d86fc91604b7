// Presence and user-information reports: status names, each report's
// fields, log line, hook and acknowledgement, and replies whose texts do not
// hold together.
#include <gtest/gtest.h>

#include <string>

#include "dovetel/client.hpp"
#include "support/incoming_fixture.hpp"

namespace dovetel::test {
namespace {

TEST(StatusName, LowNineBitsSelectTheNameOnlyAllOnesIsOffline) {
  // Only the exact value 0xFFFFFFFF is Offline; 0x1FF, which has the same low nine bits, is an
  // error. For other values the bits above the ninth are dropped: 0x200 leaves 0, Online, and
  // 0x00010001 leaves 1, Away. The nine bits are matched as one value, not as flags, so 0x101 is
  // an error although 0x100 and 0x001 both have names.
  const std::pair<StatusCode, const char*> cases[] = {
      {0xFFFFFFFF, "Offline"},   {0x000, "Online"},           {0x001, "Away"},
      {0x005, "Not available"},  {0x010, "Invisible mode 2"}, {0x011, "Occupied"},
      {0x013, "Do not disturb"}, {0x020, "Free for chat"},    {0x100, "Invisible"},
      {0x200, "Online"},         {0x00010001, "Away"},        {0x80000013, "Do not disturb"},
      {0x002, "Error"},          {0xFFFFFFFE, "Error"},       {0x1FF, "Error"},
      {0x101, "Error"},
  };
  for (const auto& [status, name] : cases) {
    SCOPED_TRACE(status);
    EXPECT_STREQ(status_name(status), name);
  }
}

// An extended info reply of user 1234 up to its fourth text:
// 'a' 0 0 'b' 0 0 'c' 'd'.
ServerPacket ext_info_to_text4() {
  // Stops short of the fifth text so that each caller can append its own, sound or broken.
  // Sequence 1 is the number the expected acknowledgement "10/1" carries.
  return ServerPacket(290, 1)
      .le16(0)
      .le32(1234)
      .text("a")
      .le16(0)
      .u8(0)
      .text("b")
      .le16(0)
      .u8(0)
      .text("c")
      .text("d");
}

// One incoming datagram and what it must cause. event is the hook call written out as text, so a
// field in the wrong place or with the wrong sign shows up in a plain string comparison.
struct EventCase {
  const char* name;
  Bytes datagram;
  std::string log;    // level 4; "" when the reply is bad
  std::string event;  // "" when the reply is bad
};

using UserEvents = IncomingTest;

// Checks the log, the hook and the acknowledgement of each datagram together. Auth in a search
// line is the inverse of the flag: 1 gives no, while 0, a missing flag and 0xFF, read as -1, give
// yes.
TEST_F(UserEvents, EachReportIsReadLoggedReportedAndAcknowledgedOnce) {
  // In the first case address and port keep their byte order, so a0 0f 00 00 reads as a00f0000,
  // while the UIN and status are little-endian. Missing trailing fields read as zero, hence Online
  // for a report cut after its UIN. Wire byte 0xE0 appears as 0xC1, the same letter in KOI8-R. In
  // the count case the 4 counted bytes are n, zero, x, zero: the text is n, and the next field
  // starts after all four.
  const EventCase cases[] = {
      {"user online: addresses and port read first byte most significant",
       ServerPacket(110, 1)
           .le32(1234)
           .raw(hex("c0 a8 00 01  a0 0f 00 00  0a 00 00 02  55"))
           .le32(0x11),
       "User 1234 (Occupied) logged on\n",
       "user_online 1234 status=00000011 address=c0a80001 port=a00f0000 real=0a000002"},
      {"user online, offline status",
       ServerPacket(110, 1).le32(1234).raw(Bytes(13, 0)).le32(0xFFFFFFFF),
       "User 1234 (Offline) logged on\n",
       "user_online 1234 status=ffffffff address=00000000 port=00000000 real=00000000"},
      {"user online ending after its UIN: the rest reads as zero", ServerPacket(110, 1).le32(1234),
       "User 1234 (Online) logged on\n",
       "user_online 1234 status=00000000 address=00000000 port=00000000 real=00000000"},
      {"user offline", ServerPacket(120, 1).le32(1234), "User 1234 logged off\n",
       "user_offline 1234"},
      {"status change keeps the high bits", ServerPacket(420, 1).le32(1234).le32(0x10001),
       "1234 changed status to Away\n", "user_status 1234 status=00010001"},
      {"info reply: every text converted, the nick too",
       ServerPacket(280, 1)
           .le16(0xBEEF)
           .le32(1234)
           .text("\xE0nick")
           .text("\xE0")
           .text("last")
           .text("e@x")
           .u8(1),
       "Info reply for 1234\n", "info_reply 1234 '\\xc1nick' '\\xc1' 'last' 'e@x' auth=1"},
      {"info reply with empty texts",
       ServerPacket(280, 1).le16(0).le32(1234).text("").text("").text("").text("").u8(0),
       "Info reply for 1234\n", "info_reply 1234 '' '' '' '' auth=0"},
      {"search result with flag 1: no authorization needed",
       ServerPacket(140, 1).le16(0).le32(77).text("n").text("f").text("l").text("e").u8(1),
       "User found 77, Nick: n, First Name: f, Last Name: l, EMail: e, Auth: no\n",
       "user_found 77 'n' 'f' 'l' 'e' auth=1"},
      {"search result with flag 0",
       ServerPacket(140, 1).le16(0).le32(77).text("n").text("f").text("l").text("e").u8(0),
       "User found 77, Nick: n, First Name: f, Last Name: l, EMail: e, Auth: yes\n",
       "user_found 77 'n' 'f' 'l' 'e' auth=0"},
      {"search result with flag 0xFF: signed",
       ServerPacket(140, 1).le16(0).le32(77).text("n").text("f").text("l").text("e").u8(0xFF),
       "User found 77, Nick: n, First Name: f, Last Name: l, EMail: e, Auth: yes\n",
       "user_found 77 'n' 'f' 'l' 'e' auth=-1"},
      {"search result ending after the e-mail: the flag reads as zero",
       ServerPacket(140, 1).le16(0).le32(77).text("n").text("f").text("l").text("e"),
       "User found 77, Nick: n, First Name: f, Last Name: l, EMail: e, Auth: yes\n",
       "user_found 77 'n' 'f' 'l' 'e' auth=0"},
      {"a text's count, not its zero byte, says where the next field starts",
       ServerPacket(140, 1)
           .le16(0)
           .le32(77)
           .le16(4)
           .raw(std::string_view("n\0x\0", 4))
           .text("f")
           .text("l")
           .text("e")
           .u8(1),
       "User found 77, Nick: n, First Name: f, Last Name: l, EMail: e, Auth: no\n",
       "user_found 77 'n' 'f' 'l' 'e' auth=1"},
      {"extended info: five texts, two numbers, two signed flags",
       ServerPacket(290, 1)
           .le16(0)
           .le32(1234)
           .text("t1")
           .le16(65535)
           .u8(0xFF)
           .text("t2")
           .le16(7)
           .u8(1)
           .text("t3")
           .text("t4")
           .text("t5"),
       "Extended info reply for 1234\n", "ext_info 1234 't1' 65535 -1 't2' 7 1 't3' 't4' 't5'"},
      {"extended info: every text converted",
       ServerPacket(290, 1)
           .le16(0)
           .le32(1234)
           .text("\xE0")
           .le16(0)
           .u8(0)
           .text("\xE0")
           .le16(0)
           .u8(0)
           .text("\xE0")
           .text("\xE0")
           .text("\xE0"),
       "Extended info reply for 1234\n",
       "ext_info 1234 '\\xc1' 0 0 '\\xc1' 0 0 '\\xc1' '\\xc1' '\\xc1'"},
      {"extended info: the last text ends at its zero byte, whatever its count",
       ext_info_to_text4().le16(0).raw("last").u8(0).raw("ignored"),
       "Extended info reply for 1234\n", "ext_info 1234 'a' 0 0 'b' 0 0 'c' 'd' 'last'"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases use sequence 1, so the record of seen numbers is cleared to keep a later case
    // from being taken for a repeat.
    session.seen_sequences.fill(0);
    logs.clear();
    events.clear();
    deliver(c.datagram);
    // The whole list is compared, so the report must be logged before the acknowledgement, with no
    // other line captured.
    EXPECT_EQ(logs, (std::vector<LogLine>{{4, c.log}, {4, "Acking\n"}}));
    EXPECT_EQ(events, std::vector<std::string>{c.event});
    EXPECT_EQ(answers(), times(6, "10/1"));
  }
}

// Replies whose texts run past the datagram or lack their zero byte: no
// hook, a level-2 line, and still six acknowledgements.
TEST_F(UserEvents, RepliesWhoseTextsDoNotHoldTogetherAreBadButAcknowledged) {
  // A counted text must fit in the packet and hold a zero byte within its count. With count 2 over
  // "ab" the zero that follows lies outside and does not help, and a count of zero leaves no room
  // for one. The last text of an extended reply may have a wrong count, but the count must be
  // there and a zero byte must follow.
  const std::pair<const char*, Bytes> cases[] = {
      {"ends right after the UIN", ServerPacket(280, 1).le16(0).le32(1)},
      {"ends inside the nick's count", ServerPacket(280, 1).le16(0).le32(1).u8(5)},
      {"nick's count runs past the end", ServerPacket(280, 1).le16(0).le32(1).le16(10).raw("ab")},
      {"nick has no zero byte inside its count",
       ServerPacket(280, 1).le16(0).le32(1).le16(2).raw("ab").u8(0).text("f").text("l").text("e")},
      {"nick's count is zero",
       ServerPacket(280, 1).le16(0).le32(1).le16(0).text("f").text("l").text("e").text("x")},
      {"search result whose e-mail runs past the end",
       ServerPacket(140, 1).le16(0).le32(1).text("n").text("f").text("l").le16(50).raw("e").u8(0)},
      {"extended info ending inside its first number",
       ServerPacket(290, 1).le16(0).le32(1).text("t1").u8(7)},
      {"extended info ending before the last text's count", ext_info_to_text4()},
      {"extended info whose last text has no zero byte", ext_info_to_text4().le16(3).raw("t5")},
  };
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    session.seen_sequences.fill(0);
    logs.clear();
    events.clear();
    deliver(datagram);
    EXPECT_EQ(logs, (std::vector<LogLine>{{2, "Bad packet!\n"}, {4, "Acking\n"}}));
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_EQ(answers(), times(6, "10/1"));
  }
}

TEST_F(UserEvents, ASearchResultLineIsCutToItsBuffer) {
  const std::string nick(600, 'n');
  deliver(ServerPacket(140, 1).le16(0).le32(77).text(nick).text("f").text("l").text("e").u8(1));
  ASSERT_FALSE(logs.empty());
  // The line is cut at 511 characters. "User found 77, Nick: " takes 21 of them, which leaves 490
  // of the 600 n's and none of the later fields.
  EXPECT_EQ(logs[0].text, "User found 77, Nick: " + std::string(511 - 21, 'n'));
  // The hook still gets the nick whole; only the log line is cut.
  EXPECT_EQ(events, std::vector<std::string>{"user_found 77 '" + nick + "' 'f' 'l' 'e' auth=1"});
}

TEST_F(UserEvents, BelowLevelFourHooksAndAcknowledgementsStillHappen) {
  session.log_level = 3;
  deliver(ServerPacket(110, 1).le32(1234));
  // The authorization flag is left out, and the reply still reaches its hook: unlike a text, this
  // last byte may be missing.
  deliver(ServerPacket(280, 2).le16(0).le32(1234).text("").text("").text("").text(""));
  deliver(ServerPacket(420, 3).le32(1234).le32(1));
  EXPECT_EQ(logs, std::vector<LogLine>{});
  EXPECT_EQ(events.size(), 3u);
  // Sequences 1, 2 and 3 differ, so the seen numbers need no clearing between deliveries.
  EXPECT_EQ(answers(), times(6, "10/1") + times(6, "10/2") + times(6, "10/3"));
}

}  // namespace
}  // namespace dovetel::test
