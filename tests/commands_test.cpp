// Session command packets, byte for byte, as the server receives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dovetel/client.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

// own UIN 123456789 is 15 cd 5b 07 on the wire.
constexpr Uin kUin = 123456789;

class Commands : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    init_session(kUin, "abc");
    session.sequence = 7;
    session.own_port = htons(4000);
    session.own_address = inet_addr("10.1.2.3");
  }

  // What the calls so far sent: queued at the peer before each send returns.
  std::vector<Bytes> wire() { return peer.queued(); }
};

// One call, the datagrams it must produce in order, and the counter afterwards. An empty list
// means that nothing may be sent, although the counter can still move on.
struct PacketCase {
  const char* name;
  std::function<void()> send;
  std::vector<const char*> datagrams;
  std::uint16_t sequence_after;
};

// Command 10 and the server's number 0x1234, both low byte first, then the own UIN. An
// acknowledgement carries the number it answers, so the session's own counter stays at 7.
const char* const kAck1234 = "02 00 0a 00 34 12 15 cd 5b 07";

TEST_F(Commands, EachPacketByteForByte) {
  const PacketCase cases[] = {
      {"login: port high byte first, password with its zero, two numbers",
       [] { login(kStatusOnline); },
       {"02 00 e8 03 07 00 15 cd 5b 07  0f a0 00 00  04 00 61 62 63 00  72 00 04 00"
        "  0a 01 02 03  06  00 00 00 00  03 00 00 00  08 00  00 00 00 00  04 00 72 00"},
       9},
      {"login at 65535 wraps inside the packet",
       [] {
         // The header takes 65535, and the second number inside the packet wraps to 0, seen as 00
         // 00 after 03 00 00 00. The counter is then left at 1.
         session.sequence = 65535;
         login(0xFFFFFFFF);
       },
       {"02 00 e8 03 ff ff 15 cd 5b 07  0f a0 00 00  04 00 61 62 63 00  72 00 04 00"
        "  0a 01 02 03  06  ff ff ff ff  03 00 00 00  00 00  00 00 00 00  04 00 72 00"},
       1},
      {"acknowledge: six copies with the server's number",
       [] { acknowledge(0x1234); },
       {kAck1234, kAck1234, kAck1234, kAck1234, kAck1234, kAck1234},
       7},
      {"keep-alive pair",
       [] { send_keep_alive(); },
       {"02 00 2e 04 07 00 15 cd 5b 07", "02 00 1e 05 08 00 15 cd 5b 07"},
       9},
      {"confirm old messages",
       [] { confirm_old_messages(); },
       {"02 00 42 04 07 00 15 cd 5b 07"},
       8},
      {"login follow-up", [] { send_login_followup(); }, {"02 00 4c 04 07 00 15 cd 5b 07"}, 8},
      {"empty contact list", [] { send_contact_list(); }, {"02 00 06 04 07 00 15 cd 5b 07 00"}, 8},
      {"contact list in order of addition, duplicates kept",
       [] {
         add_contact(10);
         add_contact(0x01020304);
         add_contact(10);
         send_contact_list();
       },
       {"02 00 06 04 07 00 15 cd 5b 07 03  0a 00 00 00  04 03 02 01  0a 00 00 00"},
       8},
      {"visible list with nobody visible sends nothing but uses a number",
       [] {
         add_contact(10);
         send_visible_list();
       },
       {},
       8},
      {"visible list holds only the visible entries",
       [] {
         add_contact(10);
         add_contact(20);
         add_contact(30);
         // Contact 30 is marked before 10, yet the packet lists 10 first: the order is that of the
         // contact list, not of the marking.
         set_contact_visible(30);
         set_contact_visible(10);
         send_visible_list();
       },
       {"02 00 ae 06 07 00 15 cd 5b 07 02  0a 00 00 00  1e 00 00 00"},
       8},
      {"status change",
       [] { set_status(0x10013); },
       {"02 00 d8 04 07 00 15 cd 5b 07 13 00 01 00"},
       8},
      {"single-UIN command",
       [] { send_uin_command(0x11223344); },
       {"02 00 3c 05 07 00 15 cd 5b 07 44 33 22 11"},
       8},
      {"logout",
       [] { logout(); },
       {"02 00 38 04 07 00 15 cd 5b 07 14 00"
        " 42 5f 55 53 45 52 5f 44 49 53 43 4f 4e 4e 45 43 54 45 44 00  05 00"},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from number 7 and an empty contact list, because the rows share one session
    // and some add contacts.
    session.sequence = 7;
    clear_contacts();
    c.send();
    std::vector<Bytes> expected;
    for (const char* d : c.datagrams) expected.push_back(hex(d));
    EXPECT_EQ(wire(), expected);
    EXPECT_EQ(session.sequence, c.sequence_after);
  }
}

TEST_F(Commands, LoginSendsTheLocalAddressAndPortOfTheSocket) {
  // A real connection replaces the port and address set in SetUp, so the packet must show those of
  // the socket.
  ASSERT_GE(connect_server("127.0.0.1", peer.port()), 0);
  login(kStatusOnline);
  auto d = peer.receive();
  ASSERT_TRUE(d);
  const std::uint16_t port = peer.client_port();
  EXPECT_EQ(Bytes(d->begin() + 10, d->begin() + 14),
            Bytes({static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0}));
  // The address starts at offset 24: 10 bytes of header, 4 for the port, 2 for the length, 4 for
  // "abc" with its zero and 4 more. A password of another length would move it.
  EXPECT_EQ(Bytes(d->begin() + 24, d->begin() + 28), hex("7f 00 00 01"));
}

TEST_F(Commands, LoginClearsTheSeenBitmap) {
  // Marks the first and the last byte of the bitmap; 8192 bytes of 8 bits cover all 65536 sequence
  // numbers.
  session.seen_sequences[0] = 0x01;
  session.seen_sequences[8191] = 0x80;
  login(kStatusOnline);
  for (auto byte : session.seen_sequences) ASSERT_EQ(byte, 0);
}

TEST_F(Commands, AcknowledgeLogsOnceAndReturnsTheLastSend) {
  capture_logs(4);
  // The result is the size of a single copy, 10 bytes, not the 60 bytes of all six.
  EXPECT_EQ(acknowledge(0x1234), 10);
  EXPECT_EQ(logs, (std::vector<LogLine>{{4, "Acking\n"}}));
  EXPECT_EQ(wire().size(), 6u);
}

TEST_F(Commands, KeepAliveLogsAfterBothPackets) {
  capture_logs(4);
  std::size_t sent_before_log = 0;
  // This hook counts what has reached the peer at the moment the line is logged; a line written
  // between the two packets would give 1.
  session.hooks.on_log = [&](std::time_t, std::uint8_t level, const char* text) {
    sent_before_log = peer.queued().size();
    logs.push_back({level, text});
  };
  send_keep_alive();
  EXPECT_EQ(sent_before_log, 2u);
  EXPECT_EQ(logs, (std::vector<LogLine>{{4, "Send Keep Alive packet to the server\n"}}));
}

TEST_F(Commands, SendResultsArePassedOn) {
  // The results are packet sizes in bytes. A status change, for example, is 10 bytes of header and
  // 4 of status, which makes 14.
  EXPECT_EQ(login(kStatusOnline), 47);
  EXPECT_EQ(set_status(1), 14);
  EXPECT_EQ(session.last_status, 1u);
  EXPECT_EQ(logout(), 34);
  EXPECT_EQ(send_contact_list(), 11);
}

TEST_F(Commands, LoginDoesNotSetLastStatus) {
  login(0x20);
  EXPECT_EQ(session.last_status, kStatusOffline);
}

// Limits of what the packets can carry: at the limit the packet goes out
// whole; one past it the packet is refused with a level-2 line, nothing is
// sent and no sequence number is used.
struct LimitCase {
  const char* name;
  std::function<void()> prepare;
  std::function<ssize_t()> send;
  std::size_t sent_size;  // 0: refused
};

TEST_F(Commands, RefusesWhatAPacketCannotCarry) {
  // Adds n contacts and one more that is not visible. The contact list therefore holds n + 1
  // entries but the visible list only n, which is why their limits fall at different values of n.
  const auto contacts = [](int n, bool visible) {
    return [=] {
      for (int i = 0; i < n; ++i) {
        add_contact(static_cast<Uin>(1000 + i));
        if (visible) set_contact_visible(static_cast<Uin>(1000 + i));
      }
      add_contact(1);  // never visible
    };
  };
  const auto password = [](std::size_t n) {
    return [=] { init_session(kUin, std::string(n, 'p').c_str()); };
  };
  // The count is a single byte, so 255 entries are the most a list can carry: 11 + 4 * 255 = 1031
  // bytes. A login is 43 bytes plus the password and its zero, so 992 characters give 43 + 993 =
  // 1036.
  const LimitCase cases[] = {
      {"254 contacts plus one", contacts(254, false), send_contact_list, 11 + 4 * 255},
      {"255 contacts plus one", contacts(255, false), send_contact_list, 0},
      {"255 visible", contacts(255, true), send_visible_list, 11 + 4 * 255},
      {"256 visible", contacts(256, true), send_visible_list, 0},
      {"992-character password", password(992), [] { return login(0); }, 1036},
      {"993-character password", password(993), [] { return login(0); }, 0},
      {"no password at all", [] { release_session(); }, [] { return login(0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_contacts();
    // Restores a normal session first, since an earlier row may have left a long password behind.
    // The row's own preparation comes afterwards and may replace or release it.
    init_session(kUin, "abc");
    session.sequence = 7;
    c.prepare();
    logs.clear();
    capture_logs(4);
    const ssize_t result = c.send();
    auto sent = wire();
    if (c.sent_size > 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), c.sent_size);
      EXPECT_EQ(result, static_cast<ssize_t>(c.sent_size));
      EXPECT_TRUE(logs.empty());
      // Only the login is 1036 bytes long, and its byte at offset 10 belongs to the port. In the
      // list packets that byte is the count.
      if (c.sent_size != 1036) {
        EXPECT_EQ(sent[0][10], 255);
      }
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(session.sequence, 7);
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].level, 2);
    }
  }
}

TEST_F(Commands, RefusalLinesNeverCarryThePassword) {
  capture_logs(4);
  // At 1006 characters the password is over the limit, so the login is refused and logged. The
  // marker stands at the front, so even a shortened copy of the password in the line would be
  // found.
  const std::string secret = "S3cr3t" + std::string(1000, 'x');
  init_session(kUin, secret.c_str());
  EXPECT_EQ(login(0), -1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text.find("S3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace dovetel::test
