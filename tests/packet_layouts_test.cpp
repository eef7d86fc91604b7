// The packet layouts both sides use: each written against bytes laid out by
// hand with the test builders, read back, and refused where a malformed
// datagram is refused.
#include "dovetel/packet_layouts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "support/raw_client.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {
namespace {

// Used on both sides of the comparisons, in the packets laid out by hand and in the headers the
// layouts write.
constexpr std::uint32_t kUin = 123456789;
constexpr std::uint16_t kSequence = 7;

using Write = std::function<void(PacketWriter&)>;
using ReadAndWrite = std::function<void(ByteReader&, PacketWriter&)>;

// Runs one writer on a buffer of the given capacity and returns the bytes it produced. A write
// that doesn't fit fails the test here, so callers need no check of their own; passing an exact
// capacity turns this into a test of the size.
Bytes written(const Write& write, std::size_t capacity = kCommandBufferSize) {
  std::vector<std::uint8_t> buffer(capacity);
  PacketWriter out(buffer.data(), buffer.size());
  write(out);
  EXPECT_TRUE(out.ok());
  // Only the bytes written are returned, so the unused rest of the buffer takes no part in
  // comparisons.
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(out.size()));
}

// What a datagram reads as, written again by the same layout.
Bytes read_and_written(const Bytes& datagram, const ReadAndWrite& again) {
  ByteReader in(datagram.data(), datagram.size());
  // The reader lives in this function and is captured by reference, so the callback may read
  // several parts of the datagram from it while the writer fills up.
  return written([&](PacketWriter& out) { again(in, out); });
}

// Only the command differs between client packets here. It has to be called before the body is
// written, because a body writer appends to what the writer already holds.
void client_header(PacketWriter& out, std::uint16_t command) {
  layout::write_client_header(out, {kProtocolVersion, command, kSequence, kUin});
}

// Unlike the client's, this header has no UIN; a reply that needs one, such as the login reply,
// carries it in its body.
void server_header(PacketWriter& out, std::uint16_t command) {
  layout::write_server_header(out, {kProtocolVersion, command, kSequence});
}

// Carries the header over through its struct, so a field the reader misplaced comes out wrong in
// the rewritten packet.
void copy_client_header(ByteReader& in, PacketWriter& out) {
  layout::write_client_header(out, layout::read_client_header(in));
}

// The same for packets from the server, where version, command and sequence are the whole header.
void copy_server_header(ByteReader& in, PacketWriter& out) {
  layout::write_server_header(out, layout::read_server_header(in));
}

// The third text is empty on purpose, so that an empty field between filled ones has to survive
// writing and reading.
const layout::NameTexts kNames{"nick", "first", "", "e@example.org"};

// The same four texts as in kNames, laid out by the test builder instead of the code under test.
// Change one and the other has to follow.
Bytes name_fields() { return Fields().text("nick").text("first").text("").text("e@example.org"); }

// One packet in three forms: bytes by hand, values to write, and a read followed by a write. The
// bytes by hand are what gives the round trip its worth, since a reader and a writer with the same
// mistake would agree with each other.
struct LayoutCase {
  const char* name;
  Bytes wire;  // laid out by hand
  Write write;
  ReadAndWrite read_and_write;
};

// Builds the table of both directions, client packets first and then server packets. An assertion
// inside a reading lambda leaves only that lambda; the packet then stays without its body, so the
// comparison in the test fails as well. To add a layout, give the values distinct bytes where
// possible, so that swapped fields or a wrong byte order show.
std::vector<LayoutCase> layout_cases() {
  return {
      {"acknowledgement: the client header alone", client_packet(client_cmd::ack, kSequence, kUin),
       [](PacketWriter& out) { client_header(out, client_cmd::ack); }, copy_client_header},
      {"login", client_packet(client_cmd::login, kSequence, kUin, login_body(4000, "abc", 0x11, 8)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::login);
         // The port is given as two bytes, high byte first: 4000 is 0x0FA0, hence 0F and A0. The
         // address likewise goes out in the order given, while the status and the next sequence
         // number are ordinary integers.
         layout::write_login(out, {{0x0F, 0xA0}, "abc", {127, 0, 0, 1}, 0x11, 8});
       },
       [](ByteReader& in, PacketWriter& out) {
         // The header goes first because the writer appends; the login then lands behind it.
         copy_client_header(in, out);
         layout::Login login;
         ASSERT_TRUE(layout::read_login(in, login));
         layout::write_login(out, login);
       }},
      {"registration: no UIN in its header, the password without a zero byte",
       Fields()
           .le16(2)
           .le16(client_cmd::register_user)
           .le16(kSequence)
           .le16(2)
           .le16(6)
           .raw("secret")
           .le32(114)
           .le32(0),
       [](PacketWriter& out) { layout::write_registration(out, kSequence, {"secret"}); },
       [](ByteReader& in, PacketWriter& out) {
         layout::Registration request;
         ASSERT_TRUE(layout::read_registration(in, request));
         // This packet starts with version, command and sequence and no UIN, which is the shape of
         // the server header, so that reader fits here. It runs after the body has been read,
         // which works because the readers don't depend on where the previous one stopped.
         layout::write_registration(out, layout::read_server_header(in).sequence, request);
       }},
      {"text message",
       client_packet(client_cmd::send_message, kSequence, kUin, text_message_body(42, "hello")),
       [](PacketWriter& out) {
         client_header(out, client_cmd::send_message);
         // No count is passed; the writer derives it from the text and adds the zero byte.
         layout::write_message(out, {42, message_type::text, "hello"});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::write_message(out, layout::read_message(in));
       }},
      {"URL message: two fields in one text",
       client_packet(
           client_cmd::send_message, kSequence, kUin,
           Fields().le32(42).le16(message_type::url).le16(13).raw("a site\xFEurl.x").u8(0)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::send_message);
         // The separator is simply part of the text at this level: 6 + 1 + 5 characters and the
         // zero byte give the count of 13. Splitting the two fields is left to whoever uses the
         // message.
         layout::write_message(out, {42, message_type::url, "a site\xFEurl.x"});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::write_message(out, layout::read_message(in));
       }},
      {"contact list",
       client_packet(client_cmd::contact_list, kSequence, kUin,
                     Fields().u8(3).le32(10).le32(0x01020304).le32(10)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::contact_list);
         // The struct has a fixed array, and only the first count entries go on the wire. The
         // value 10 appears twice to show that the layout keeps duplicates and order as they are.
         layout::UinList list;
         list.count = 3;
         list.uins[0] = 10;
         list.uins[1] = 0x01020304;
         list.uins[2] = 10;
         layout::write_uin_list(out, list);
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::UinList list;
         ASSERT_TRUE(layout::read_uin_list(in, list));
         layout::write_uin_list(out, list);
       }},
      {"status change",
       client_packet(client_cmd::status_change, kSequence, kUin, Fields().le32(0x10013)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::status_change);
         // This value needs more than 16 bits, so a status cut to two bytes would be noticed.
         layout::write_status_change(out, {0x10013});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::write_status_change(out, layout::read_status_change(in));
       }},
      {"UIN command", client_packet(client_cmd::uin_command, kSequence, kUin, Fields().le32(555)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::uin_command);
         // The body is the bare number, low byte first.
         layout::write_uin_command(out, {555});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::write_uin_command(out, layout::read_uin_command(in));
       }},
      {"information request",
       client_packet(client_cmd::info_request, kSequence, kUin, Fields().le16(9).le32(4242)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::info_request);
         // The two fields differ in width, two bytes and then four, so exchanging them would
         // change the packet.
         layout::write_uin_request(out, {9, 4242});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::write_uin_request(out, layout::read_uin_request(in));
       }},
      {"search by names",
       client_packet(client_cmd::search_user, kSequence, kUin, Fields().le16(9).raw(name_fields())),
       [](PacketWriter& out) {
         client_header(out, client_cmd::search_user);
         // The number comes first, then the four texts, each with its own count and zero byte.
         layout::write_name_search(out, {9, kNames});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::NameSearch search;
         ASSERT_TRUE(layout::read_name_search(in, search));
         layout::write_name_search(out, search);
       }},
      {"own details, the flag negative",
       client_packet(client_cmd::update_info, kSequence, kUin,
                     Fields().le16(9).raw(name_fields()).u8(0xFF)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::update_info);
         // The flag is a signed byte, so -1 goes out as FF and has to come back as -1 to be
         // written the same way again.
         layout::write_own_details(out, {9, kNames, -1});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         layout::OwnDetails details;
         ASSERT_TRUE(layout::read_own_details(in, details));
         layout::write_own_details(out, details);
       }},
      {"logout",
       client_packet(client_cmd::logout, kSequence, kUin,
                     Fields().text("B_USER_DISCONNECTED").u8(5).u8(0)),
       [](PacketWriter& out) {
         client_header(out, client_cmd::logout);
         // Takes no values: the text and the two bytes after it are fixed by the layout.
         layout::write_logout(out);
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_client_header(in, out);
         // Nothing is read from the body, so for this packet the round trip proves only the
         // header; the body is covered by the comparison of the first write.
         layout::write_logout(out);
       }},
      {"server acknowledgement: the server header alone", ServerPacket(server_cmd::ack, kSequence),
       [](PacketWriter& out) { server_header(out, server_cmd::ack); }, copy_server_header},
      {"new UIN", ServerPacket(server_cmd::new_uin, kSequence).le16(0).le32(555666),
       [](PacketWriter& out) {
         server_header(out, server_cmd::new_uin);
         // The two zero bytes before the UIN come from the layout, not from the caller.
         layout::write_new_uin(out, {555666});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::NewUin reply;
         ASSERT_TRUE(layout::read_new_uin(in, reply));
         layout::write_new_uin(out, reply);
       }},
      {"login reply",
       ServerPacket(server_cmd::login_reply, kSequence).le32(kUin).raw(hex("c0 00 02 01")),
       [](PacketWriter& out) {
         server_header(out, server_cmd::login_reply);
         // The address stays four bytes in the order given, while the UIN before it goes low byte
         // first.
         layout::write_login_reply(out, {kUin, {0xC0, 0x00, 0x02, 0x01}});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::write_login_reply(out, layout::read_login_reply(in));
       }},
      {"user online",
       ServerPacket(server_cmd::user_online, kSequence)
           .le32(4242)
           .be32(0xC0000201)
           .be32(4000)
           .be32(0x0A010203)
           .u8(0)
           .le32(0x20),
       [](PacketWriter& out) {
         server_header(out, server_cmd::user_online);
         // Byte orders are mixed in this packet. Both addresses and the port are four bytes with
         // the high byte first, whereas the UIN and the status go low byte first. The zero byte
         // before the status is added by the layout and has no member in the struct.
         layout::write_user_online(out, {4242, 0xC0000201, 4000, 0x0A010203, 0x20});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::write_user_online(out, layout::read_user_online(in));
       }},
      {"user offline", ServerPacket(server_cmd::user_offline, kSequence).le32(4242),
       [](PacketWriter& out) {
         server_header(out, server_cmd::user_offline);
         layout::write_user_offline(out, {4242});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::write_user_offline(out, layout::read_user_offline(in));
       }},
      {"status update", ServerPacket(server_cmd::status_update, kSequence).le32(4242).le32(0x11),
       [](PacketWriter& out) {
         server_header(out, server_cmd::status_update);
         // Two numbers of the same width follow each other, so only their differing values would
         // reveal a swap.
         layout::write_user_status(out, {4242, 0x11});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::write_user_status(out, layout::read_user_status(in));
       }},
      {"information reply",
       ServerPacket(server_cmd::info_reply, kSequence).le16(9).le32(4242).raw(name_fields()).u8(1),
       [](PacketWriter& out) {
         server_header(out, server_cmd::info_reply);
         // The same four texts as in a search, here between the UIN and a closing flag of one
         // byte.
         layout::write_user_info(out, {9, 4242, kNames, 1});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::UserInfo info;
         ASSERT_TRUE(layout::read_user_info(in, info));
         layout::write_user_info(out, info);
       }},
      {"extended information reply",
       ServerPacket(server_cmd::ext_info_reply, kSequence)
           .le16(9)
           .le32(4242)
           .text("city")
           .le16(7)
           .u8(0xFE)
           .text("state")
           .le16(0x0102)
           .u8(1)
           .text("phone")
           .text("")
           .text("about me"),
       [](PacketWriter& out) {
         server_header(out, server_cmd::ext_info_reply);
         // The numbers between the texts differ in width: 7 and 0x0102 take two bytes, low byte
         // first, while -2 and 1 take one, with -2 going out as FE. The empty text near the end
         // shows that a missing entry still takes up its field.
         layout::write_ext_info(
             out, {9, 4242, "city", 7, -2, "state", 0x0102, 1, "phone", "", "about me"});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::ExtInfo info;
         ASSERT_TRUE(layout::read_ext_info(in, info));
         layout::write_ext_info(out, info);
       }},
      {"online message",
       ServerPacket(server_cmd::online_message, kSequence).le32(4242).le16(1).text("hi there"),
       [](PacketWriter& out) {
         server_header(out, server_cmd::online_message);
         layout::write_online_message(out, {4242, 1, "hi there"});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::write_online_message(out, layout::read_online_message(in));
       }},
      {"stored message",
       ServerPacket(server_cmd::stored_message, kSequence)
           .le32(4242)
           .le16(2001)
           .u8(2)
           .u8(3)
           .u8(4)
           .u8(5)
           .le16(4)
           .text("kept"),
       [](PacketWriter& out) {
         server_header(out, server_cmd::stored_message);
         // The year takes two bytes, and month, day, hour and minute one each. They hold 2, 3, 4
         // and 5, so exchanged neighbours can't go unnoticed.
         layout::write_stored_message(out, {4242, 2001, 2, 3, 4, 5, 4, "kept"});
       },
       [](ByteReader& in, PacketWriter& out) {
         copy_server_header(in, out);
         layout::write_stored_message(out, layout::read_stored_message(in));
       }},
  };
}

TEST(PacketLayouts, EachWritesTheBytesLaidOutByHandAndReadsThemBack) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    // Checks the writer alone against the bytes by hand.
    EXPECT_EQ(written(c.write), c.wire);
    // Starts from the bytes by hand and not from the writer's output, so the reader is judged
    // independently of the previous check.
    EXPECT_EQ(read_and_written(c.wire, c.read_and_write), c.wire);
  }
}

// What the fields mean to the code that uses them, read from bytes laid
// out by hand.
TEST(PacketLayouts, FieldsReadAsTheirUsersTakeThem) {
  // A round trip can't tell whether two fields of the same width have swapped their names, so here
  // each field is compared with the value its name promises.
  const Bytes login =
      client_packet(client_cmd::login, kSequence, kUin, login_body(4000, "pw", 0x20, 8));
  ByteReader login_in(login.data(), login.size());
  // Reading the header is not a condition for reading the body: the two server packets further
  // down have their bodies read straight from a new reader.
  const layout::ClientHeader header = layout::read_client_header(login_in);
  EXPECT_EQ(header.command, client_cmd::login);
  EXPECT_EQ(header.sequence, kSequence);
  EXPECT_EQ(header.uin, kUin);
  layout::Login body;
  ASSERT_TRUE(layout::read_login(login_in, body));
  EXPECT_EQ(body.port[0], 0x0F);  // 4000, high byte first
  EXPECT_EQ(body.port[1], 0xA0);
  EXPECT_EQ(body.password, "pw");
  // Port and address remain raw bytes in the struct, so they are compared byte by byte, unlike the
  // status and the next sequence number.
  EXPECT_EQ(Bytes(body.address, body.address + 4), hex("7f 00 00 01"));
  EXPECT_EQ(body.status, 0x20u);
  EXPECT_EQ(body.next_sequence, 8);

  // Written as plain bytes to fix the order: c0 00 02 01 must read as 0xC0000201 and 00 00 0f a0
  // as 4000. The single 00 after the second address has to be skipped, or the status would start
  // one byte early and read as 0x2000.
  const Bytes online = ServerPacket(server_cmd::user_online, 3)
                           .le32(4242)
                           .raw(hex("c0 00 02 01  00 00 0f a0  0a 01 02 03  00"))
                           .le32(0x20);
  ByteReader online_in(online.data(), online.size());
  const layout::UserOnline notice = layout::read_user_online(online_in);
  EXPECT_EQ(notice.uin, 4242u);
  EXPECT_EQ(notice.address, 0xC0000201u);
  EXPECT_EQ(notice.port, 4000u);
  EXPECT_EQ(notice.real_address, 0x0A010203u);
  EXPECT_EQ(notice.status, 0x20u);

  // Laid out with different values for the neighbouring one-byte fields, so that each must land in
  // its own member.
  const Bytes stored = ServerPacket(server_cmd::stored_message, 3)
                           .le32(4242)
                           .le16(2001)
                           .u8(2)
                           .u8(3)
                           .u8(4)
                           .u8(5)
                           .le16(1)
                           .text("x");
  ByteReader stored_in(stored.data(), stored.size());
  const layout::StoredMessage m = layout::read_stored_message(stored_in);
  EXPECT_EQ(m.sender, 4242u);
  EXPECT_EQ(m.year, 2001);
  EXPECT_EQ(m.month, 2);
  EXPECT_EQ(m.day, 3);
  EXPECT_EQ(m.hour, 4);
  EXPECT_EQ(m.minute, 5);
  EXPECT_EQ(m.type, 1);
  EXPECT_EQ(m.text, "x");
}

// A datagram, the reader to try on it, and whether that reader must accept it. Only the verdict
// counts; the values read are dropped.
struct ParseCase {
  const char* name;
  Bytes datagram;
  std::function<bool(ByteReader&)> parse;
  bool accepted;
};

// This and the helpers below give the readers one common signature for the table. They pass a new
// reader without reading the header first, so each body reader must find its own start.
bool parse_login(ByteReader& in) {
  layout::Login login;
  return layout::read_login(in, login);
}
// Needed for the same table although this packet's header is shorter than the other client
// packets'; the reader copes with that itself.
bool parse_registration(ByteReader& in) {
  layout::Registration request;
  return layout::read_registration(in, request);
}
// The verdict depends on the count byte agreeing with the bytes that follow.
bool parse_uin_list(ByteReader& in) {
  layout::UinList list;
  return layout::read_uin_list(in, list);
}
bool parse_name_search(ByteReader& in) {
  layout::NameSearch search;
  return layout::read_name_search(in, search);
}
bool parse_own_details(ByteReader& in) {
  layout::OwnDetails details;
  return layout::read_own_details(in, details);
}
// Here a refusal doesn't mean that nothing was read: the struct is filled as far as the bytes go.
bool parse_new_uin(ByteReader& in) {
  layout::NewUin reply;
  return layout::read_new_uin(in, reply);
}
bool parse_user_info(ByteReader& in) {
  layout::UserInfo info;
  return layout::read_user_info(in, info);
}
bool parse_ext_info(ByteReader& in) {
  layout::ExtInfo info;
  return layout::read_ext_info(in, info);
}

// Puts a whole header before the given body, so a refusal can only come from the body.
Bytes login_packet(const Bytes& body) { return client_packet(client_cmd::login, 1, kUin, body); }
// Built field by field because this packet has no UIN; the client packet builder would put one in.
Bytes registration(const Bytes& body) {
  return Fields().le16(2).le16(client_cmd::register_user).le16(1).raw(body);
}
Bytes contact_list(const Bytes& body) {
  return client_packet(client_cmd::contact_list, 1, kUin, body);
}
// Everything up to the last text is well formed, which leaves that text alone to decide the
// verdict. The last text has a rule of its own and so gets several rows.
Bytes ext_info(const Bytes& last) {
  return ServerPacket(server_cmd::ext_info_reply, 1)
      .le16(0)
      .le32(4242)
      .text("a")
      .le16(0)
      .u8(0)
      .text("b")
      .le16(0)
      .u8(0)
      .text("c")
      .text("d")
      .raw(last);
}

TEST(PacketLayouts, MalformedDatagramsAreRefusedWhereTheyAlwaysWere) {
  // The port 4000 and the two zero bytes that stand before the password's count in a login.
  const Bytes port_and_zeros = hex("0f a0 00 00");
  // Rows pair a refusal with its nearest accepted neighbour. A login password needs its zero byte
  // within the count: 3 with "abc" fails even though zeros follow. A registration password is
  // taken by length alone, so 6 fits "secret" and 7 is one too many. Plain numbers missing at the
  // end read as zero and don't cause a refusal. The last extended text ends at its zero byte
  // whatever its count says, 0x7777 included, but both bytes of that count must be there.
  const ParseCase cases[] = {
      {"login: the password runs past the end",
       login_packet(Fields().raw(port_and_zeros).le16(10).raw("abc")), parse_login, false},
      {"login: no zero byte inside the password's count",
       login_packet(Fields().raw(port_and_zeros).le16(3).raw("abc").le32(0).le32(0)), parse_login,
       false},
      {"login: a count of zero", login_packet(Fields().raw(port_and_zeros).le16(0).le32(0)),
       parse_login, false},
      {"login: the datagram ends after the port", login_packet(hex("0f a0")), parse_login, false},
      {"login: the datagram ends after the password; the rest reads as zero",
       login_packet(Fields().raw(port_and_zeros).text("abc")), parse_login, true},

      {"registration: a length of zero", registration(Fields().le16(2).le16(0).le32(114)),
       parse_registration, false},
      {"registration: the length runs one past the end",
       registration(Fields().le16(2).le16(7).raw("secret")), parse_registration, false},
      {"registration: the password ends the datagram",
       registration(Fields().le16(2).le16(6).raw("secret")), parse_registration, true},
      {"registration: nothing after the header", registration({}), parse_registration, false},
      {"registration: a zero byte inside is read as it is (the server refuses it itself)",
       registration(Fields().le16(2).le16(3).raw("a").u8(0).raw("b")), parse_registration, true},

      {"contact list: fewer UINs than counted", contact_list(Fields().u8(2).le32(10)),
       parse_uin_list, false},
      {"contact list: the last UIN cut", contact_list(Fields().u8(1).le16(10)), parse_uin_list,
       false},
      {"contact list: no count byte", contact_list({}), parse_uin_list, false},
      {"contact list: empty", contact_list(Fields().u8(0)), parse_uin_list, true},
      {"contact list: as many UINs as counted", contact_list(Fields().u8(2).le32(10).le32(11)),
       parse_uin_list, true},

      {"search: the last text runs past the end",
       client_packet(client_cmd::search_user, 1, kUin,
                     Fields().le16(9).text("a").text("b").text("c").le16(5).raw("d")),
       parse_name_search, false},
      {"search: a text missing",
       client_packet(client_cmd::search_user, 1, kUin,
                     Fields().le16(9).text("a").text("b").text("c")),
       parse_name_search, false},
      {"search: four whole texts",
       client_packet(client_cmd::search_user, 1, kUin, Fields().le16(9).raw(name_fields())),
       parse_name_search, true},

      {"own details: a text without its zero byte",
       client_packet(client_cmd::update_info, 1, kUin,
                     Fields().le16(9).text("a").le16(1).raw("b").text("c").text("d").u8(1)),
       parse_own_details, false},
      {"own details: the flag missing reads as zero",
       client_packet(client_cmd::update_info, 1, kUin, Fields().le16(9).raw(name_fields())),
       parse_own_details, true},

      {"new UIN: one byte short", ServerPacket(server_cmd::new_uin, 1).le16(0).le16(1).u8(2),
       parse_new_uin, false},
      {"new UIN: whole", ServerPacket(server_cmd::new_uin, 1).le16(0).le32(555), parse_new_uin,
       true},

      {"user information: a text runs past the end",
       ServerPacket(server_cmd::info_reply, 1).le16(0).le32(4242).text("a").le16(40).raw("b"),
       parse_user_info, false},
      {"user information: the flag missing reads as zero",
       ServerPacket(server_cmd::info_reply, 1).le16(0).le32(4242).raw(name_fields()),
       parse_user_info, true},

      {"extended information: the last count is not trusted",
       ext_info(Fields().le16(0x7777).raw("e").u8(0)), parse_ext_info, true},
      {"extended information: the last text has no zero byte", ext_info(Fields().le16(2).raw("e")),
       parse_ext_info, false},
      {"extended information: the last count is missing", ext_info(Fields().u8(2)), parse_ext_info,
       false},
      {"extended information: a middle text runs past the end",
       ServerPacket(server_cmd::ext_info_reply, 1)
           .le16(0)
           .le32(4242)
           .text("a")
           .le16(0)
           .u8(0)
           .le16(50)
           .raw("b"),
       parse_ext_info, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader works on the row's own bytes, which stay in place for as long as the table does.
    ByteReader in(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(c.parse(in), c.accepted);
  }
}

// The body has the two leading zero bytes and then 34 12 56. The reader returns false, but has
// already put these in place from the low end and taken the missing fourth byte as zero, giving
// 0x00561234. Code that logs the number depends on the struct being filled despite the refusal.
TEST(PacketLayouts, ANewUinCutShortStillReadsItsBytesForTheLog) {
  const Bytes reply = ServerPacket(server_cmd::new_uin, 1).le16(0).le16(0x1234).u8(0x56);
  ByteReader in(reply.data(), reply.size());
  layout::NewUin got;
  EXPECT_FALSE(layout::read_new_uin(in, got));
  EXPECT_EQ(got.uin, 0x00561234u);
}

// The count is passed over and the text runs to the first zero byte or to the end of the datagram.
// The three message readers have to agree on this, so each body is put through all of them.
TEST(PacketLayouts, AMessageTextEndsAtItsZeroByteOrTheDatagramsEndWhateverItsCount) {
  struct Case {
    const char* name;
    Bytes body;  // after the recipient (42) and the kind (1)
    std::string text;
  };
  // With a count of 100 the text still stops at the zero byte and "def" is left out; with a count
  // of 2 all six characters are read. Where the count itself is cut or missing there is nothing
  // left to read, and the text is empty instead of the packet being refused.
  const Case cases[] = {
      {"a count longer than the text", Fields().le16(100).raw("abc").u8(0).raw("def"), "abc"},
      {"a count shorter than the text", Fields().le16(2).raw("abcdef").u8(0), "abcdef"},
      {"no zero byte: up to the end", Fields().le16(4).raw("abcdef"), "abcdef"},
      {"nothing after the count", Fields().le16(4), ""},
      {"the count cut", Fields().u8(4), ""},
      {"no count", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is placed after a recipient and a kind, the same two fields that precede it in an
    // online message.
    const Bytes from_client =
        client_packet(client_cmd::send_message, 1, kUin, Fields().le32(42).le16(1).raw(c.body));
    ByteReader client_in(from_client.data(), from_client.size());
    // The text points into the datagram and is no copy, so the datagram has to outlive the
    // message.
    const layout::Message message = layout::read_message(client_in);
    EXPECT_EQ(message.recipient, 42u);
    EXPECT_EQ(message.type, 1);
    EXPECT_EQ(message.text, c.text);
    // An empty text still points inside the datagram, at its end at most.
    EXPECT_LE(static_cast<const void*>(message.text.data()),
              static_cast<const void*>(from_client.data() + from_client.size()));

    // The same bytes in the form the server delivers, where the number before the kind is the
    // sender's.
    const Bytes online = ServerPacket(server_cmd::online_message, 1).le32(42).le16(1).raw(c.body);
    ByteReader online_in(online.data(), online.size());
    EXPECT_EQ(layout::read_online_message(online_in).text, c.text);

    // In a stored message the date and time stand between the sender and the kind; their values
    // don't matter to the text.
    const Bytes stored = ServerPacket(server_cmd::stored_message, 1)
                             .le32(42)
                             .le16(2001)
                             .u8(1)
                             .u8(1)
                             .u8(0)
                             .u8(0)
                             .le16(1)
                             .raw(c.body);
    ByteReader stored_in(stored.data(), stored.size());
    EXPECT_EQ(layout::read_stored_message(stored_in).text, c.text);
  }
}

// The readers that return a struct directly have no way to refuse, so a short datagram shows only
// as zeros and empty texts. Callers that must tell a missing field from a real zero can't do it
// from the struct.
TEST(PacketLayouts, FieldsBeyondTheEndReadAsZero) {
  const Bytes header_only = client_packet(client_cmd::send_message, 1, kUin);
  ByteReader in(header_only.data(), header_only.size());
  const layout::Message message = layout::read_message(in);
  EXPECT_EQ(message.recipient, 0u);
  EXPECT_EQ(message.type, 0);
  EXPECT_TRUE(message.text.empty());

  // Two of the four status bytes are present. As the low ones come first, the value is 0x13 and
  // the missing upper half counts as zero.
  const Bytes half_status = client_packet(client_cmd::status_change, 1, kUin, hex("13 00"));
  ByteReader status_in(half_status.data(), half_status.size());
  EXPECT_EQ(layout::read_status_change(status_in).status, 0x13u);

  // Only the first address byte, 10, is there; the other three are filled with zeros, so no
  // leftover memory shows up in the address.
  const Bytes short_reply = ServerPacket(server_cmd::login_reply, 1).le32(kUin).u8(10);
  ByteReader reply_in(short_reply.data(), short_reply.size());
  const layout::LoginReply reply = layout::read_login_reply(reply_in);
  EXPECT_EQ(reply.uin, kUin);
  EXPECT_EQ(Bytes(reply.address, reply.address + 4), hex("0a 00 00 00"));
}

// The login fills the command buffer exactly with the longest password the
// client sends; one character more does not fit.
TEST(PacketLayouts, TheLongestLoginPasswordFillsTheCommandBuffer) {
  // The limit and one above it: the first must fit exactly and the second must fail, which pins
  // the constant from both sides.
  for (const std::size_t length : {kMaxLoginPassword, kMaxLoginPassword + 1}) {
    SCOPED_TRACE(length);
    const std::string password(length, 'p');
    std::uint8_t buffer[kCommandBufferSize];
    PacketWriter out(buffer, sizeof buffer);
    client_header(out, client_cmd::login);
    // The other fields have a fixed width, so zeros will do; only the length of the password
    // changes the size.
    layout::write_login(out, {{0, 0}, password, {0, 0, 0, 0}, 0, 0});
    // One question at the end is enough, because a write that didn't fit is remembered by the
    // writer.
    EXPECT_EQ(out.ok(), length == kMaxLoginPassword);
    if (out.ok()) {
      // A full buffer shows that the constant is the largest possible value and not just a small
      // enough one.
      EXPECT_EQ(out.size(), kCommandBufferSize);
    }
  }
}

TEST(PacketLayouts, ARegistrationPasswordLongerThanItsCountCanSayIsRefused) {
  for (const std::size_t length :
       {layout::kMaxRegistrationLength, layout::kMaxRegistrationLength + 1}) {
    SCOPED_TRACE(length);
    const std::string password(length, 'p');
    // The buffer grows with the password, so there is room in both passes. A refusal can therefore
    // come only from the limit on the length and not from lack of space.
    std::vector<std::uint8_t> buffer(layout::kRegistrationFixedSize + length);
    PacketWriter out(buffer.data(), buffer.size());
    layout::write_registration(out, 1, {password});
    EXPECT_EQ(out.ok(), length == layout::kMaxRegistrationLength);
    if (out.ok()) {
      // Fitting exactly also confirms the constant for the fixed part, which is ten bytes before
      // the password and eight after it.
      EXPECT_EQ(out.size(), buffer.size());
    }
  }
}

// The server sizes its buffers for these bodies from the constants.
TEST(PacketLayouts, FixedBodiesFillTheirNamedSizes) {
  // A size constant and the writer whose body it describes.
  struct Case {
    const char* name;
    std::size_t size;
    Write write;
  };
  // The bodies are written without a header, so the constants don't include one. A new UIN takes 2
  // + 4 = 6 bytes, a login reply 4 + 4 = 8, and a user online notice four numbers, a zero byte and
  // the status, 21 in total. The values are arbitrary, since none of the fields varies in length.
  const Case cases[] = {
      {"new UIN", layout::kNewUinBodySize,
       [](PacketWriter& out) { layout::write_new_uin(out, {1}); }},
      {"login reply", layout::kLoginReplyBodySize,
       [](PacketWriter& out) {
         layout::write_login_reply(out, {1, {1, 2, 3, 4}});
       }},
      {"user online", layout::kUserOnlineBodySize,
       [](PacketWriter& out) {
         layout::write_user_online(out, {1, 2, 3, 4, 5});
       }},
      {"user offline", layout::kUserOfflineBodySize,
       [](PacketWriter& out) { layout::write_user_offline(out, {1}); }},
      {"status update", layout::kUserStatusBodySize,
       [](PacketWriter& out) {
         layout::write_user_status(out, {1, 2});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are covered: a constant that is too small makes the write fail inside
    // written(), and one that is too large leaves the result shorter than expected.
    EXPECT_EQ(written(c.write, c.size).size(), c.size);
  }
}

// The client refuses a search or its details by these sizes before it
// builds the packet.
TEST(PacketLayouts, TextRequestSizesAreTheSizesWritten) {
  // The third entry has a zero byte inside its nick. It is given with an explicit length of 3,
  // since the plain literal would end at that zero, and it shows that sizes follow the length of
  // the text and not its first zero.
  const layout::NameTexts names[] = {
      {"", "", "", ""},
      kNames,
      {std::string_view("a\0b", 3), "x", "yy", "zzz"},
  };
  for (const layout::NameTexts& n : names) {
    SCOPED_TRACE(n.nick);
    const layout::NameSearch search{1, n};
    // The size covers the body alone, as no header is written here. Four empty texts give 2 for
    // the number and 3 for each text, so 14; the size function and the writer have to change
    // together.
    EXPECT_EQ(layout::name_search_size(search),
              written([&](PacketWriter& out) { layout::write_name_search(out, search); }).size());
    const layout::OwnDetails details{1, n, 1};
    // One byte more than the search with the same texts, for the flag at the end.
    EXPECT_EQ(layout::own_details_size(details),
              written([&](PacketWriter& out) { layout::write_own_details(out, details); }).size());
  }
}

TEST(PacketLayouts, AFullContactListFitsTheCommandBuffer) {
  layout::UinList list;
  list.count = kMaxListEntries;
  // A different value in each slot, so that the last entry can be recognised after reading.
  for (std::size_t i = 0; i < kMaxListEntries; ++i) list.uins[i] = static_cast<std::uint32_t>(i);
  // Written with the default capacity, the command buffer's size, so a list too long for it would
  // already fail inside written().
  const Bytes packet = written([&](PacketWriter& out) {
    client_header(out, client_cmd::contact_list);
    layout::write_uin_list(out, list);
  });
  ByteReader in(packet.data(), packet.size());
  layout::UinList back;
  ASSERT_TRUE(layout::read_uin_list(in, back));
  EXPECT_EQ(std::size_t{back.count}, kMaxListEntries);
  // The last entry is the one that would be lost if the packet had been cut or the count misread.
  EXPECT_EQ(back.uins[kMaxListEntries - 1], kMaxListEntries - 1);
}

TEST(PacketLayouts, SettingAServerPacketsNumberChangesOnlyItsSequenceField) {
  Bytes packet = ServerPacket(server_cmd::online_message, 0).le32(42).le16(1).text("hi");
  // Changes the finished packet in place: 0xBEEF becomes EF BE in the fifth and sixth bytes, after
  // the version and the command. One packet can thus be built once and numbered later.
  layout::set_server_sequence(packet.data(), packet.size(), 0xBEEF);
  // Compared as a whole with a packet built with that number from the start, so a stray write into
  // the command or the body would show too.
  EXPECT_EQ(packet,
            Bytes(ServerPacket(server_cmd::online_message, 0xBEEF).le32(42).le16(1).text("hi")));
}

}  // namespace
}  // namespace dovetel::test
