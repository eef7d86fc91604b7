// Messages the application declines: never acknowledged, so the server
// sends them again or keeps them; a copy is handled as new, and a declined
// stored message leaves its series unconfirmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "session_state.hpp"
#include "support/session_object_fixture.hpp"

namespace dovetel::test {
namespace {


// Wraps the four message hooks that the recorder installed: each records as
// before, then declines while `declining` is set.
void decline_while(SessionHooks& h, const bool& declining) {
  const auto wrap = [&declining](auto& hook) {
    hook = [inner = hook, &declining](const auto& event) {
      inner(event);
      if (declining) event.decline();
    };
  };
  wrap(h.on_message);
  wrap(h.on_url_message);
  wrap(h.on_auth_request);
  wrap(h.on_added);
}

class Declined : public SessionObjectTest {
 protected:
  void SetUp() override {
    SessionObjectTest::SetUp();
    decline_while(client.hooks(), declining);
  }

  std::size_t count_of(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; }));
  }

  bool declining = false;
};

Bytes stored(std::uint16_t sequence, const char* text) {
  return stored_message_packet(sequence, 4242, message_type::text, text);
}

TEST_F(Declined, AnOnlineMessageOfEachKindIsAcknowledgedOnlyOnceKept) {
  struct Case {
    const char* name;
    const char* event;  // how the recorder names it
    std::uint16_t type;
    const char* text;
  };
  const Case cases[] = {
      {"text", "message ", message_type::text, "hello"},
      {"URL", "url_message ", message_type::url, "desc\xfehttp://x"},
      {"authorization request", "auth_request ", message_type::auth_request,
       "nk\xfe"
       "Fi\xfeLa\xfe"
       "em\xfereason"},
      {"added notice", "added ", message_type::added,
       "nk\xfe"
       "Fi\xfeLa\xfe"
       "em\xfe"},
  };
  std::uint16_t sequence = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const Bytes message = ServerPacket(server_cmd::online_message, ++sequence)
                              .le32(4242)
                              .le16(c.type)
                              .le16(static_cast<std::uint16_t>(std::string(c.text).size() + 1))
                              .raw(c.text)
                              .u8(0);
    // Declined twice: reported each time, never acknowledged.
    declining = true;
    for (int copy = 1; copy <= 2; ++copy) {
      deliver(message);
      EXPECT_EQ(count_of(c.event), static_cast<std::size_t>(copy));
      EXPECT_EQ(sent(), std::vector<std::string>{});
      EXPECT_FALSE(client.is_seen(sequence));
    }
    // Kept the third time: acknowledged; a copy after that is only
    // acknowledged again, as every copy is.
    declining = false;
    deliver(message);
    EXPECT_EQ(count_of(c.event), 3u);
    EXPECT_EQ(sent(), acks(sequence));
    deliver(message);
    EXPECT_EQ(count_of(c.event), 3u);
    EXPECT_EQ(sent(), acks(sequence));
  }
}

TEST_F(Declined, ADeclinedStoredMessageLeavesTheWholeSeriesOnTheServer) {
  client.set_acknowledged_sending(false);
  impl_of(client).state.login_pending = true;
  deliver(ServerPacket(server_cmd::login_reply, 10).le32(kOwnUin).raw(hex("7f 00 00 01")));
  sent();
  deliver(ServerPacket(server_cmd::x1, 11));
  EXPECT_EQ(sent(), acks(11));
  deliver(stored(12, "kept"));
  EXPECT_EQ(sent(), acks(12));
  declining = true;
  deliver(stored(13, "declined"));
  EXPECT_EQ(sent(), std::vector<std::string>{});
  declining = false;

  // The end: acknowledged and reported, but not confirmed, so the server
  // deletes nothing of the series.
  events.clear();
  deliver(ServerPacket(server_cmd::x2, 14));
  EXPECT_EQ(sent(), acks(14));
  EXPECT_EQ(events, std::vector<std::string>{"stored_end"});

  // The server's copy of the declined message is handled as new.
  deliver(stored(13, "declined"));
  EXPECT_EQ(events.back(), "message 4242 04:05 3.2.2001 (stored) 'declined'");
  EXPECT_EQ(sent(), acks(13));

  // The next login's series, all kept, is confirmed again.
  client.login(kStatusOnline);
  sent();
  deliver(ServerPacket(server_cmd::login_reply, 20).le32(kOwnUin).raw(hex("7f 00 00 01")));
  sent();
  deliver(ServerPacket(server_cmd::x1, 21));
  deliver(stored(22, "again"));
  sent();
  deliver(ServerPacket(server_cmd::x2, 23));
  const std::vector<std::string> end = sent();
  EXPECT_EQ(std::count_if(end.begin(), end.end(),
                          [](const std::string& d) { return d.rfind("1090/", 0) == 0; }),
            1);
}

// A series whose end comes before a declined message was sent again is
// reported at its end all the same: waiting for the copy would not make it
// confirmable.
TEST_F(Declined, TheEndOfASeriesWithADeclinedMessageIsReportedAsItComes) {
  client.set_acknowledged_sending(false);
  impl_of(client).state.login_pending = true;
  deliver(ServerPacket(server_cmd::login_reply, 10).le32(kOwnUin).raw(hex("7f 00 00 01")));
  declining = true;
  deliver(ServerPacket(server_cmd::x1, 11));
  deliver(stored(13, "declined"));
  sent();
  events.clear();
  // Number 12 never came: the series is not whole, and is not confirmed.
  deliver(ServerPacket(server_cmd::x2, 14));
  EXPECT_EQ(sent(), acks(14));
  EXPECT_EQ(events, std::vector<std::string>{"stored_end"});
}

}  // namespace
}  // namespace dovetel::test
