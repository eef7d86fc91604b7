// The session record, its start values, init/release and the contact list.
#include <gtest/gtest.h>

#include <vector>

#include "dovetel/client.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

// Pins down the session record, from its start values to the contact list it holds. The first test
// looks at a fresh ClientSession of its own; the others act on the fixture's session through free
// functions such as init_session and add_contact, then read the result from its fields or by
// walking the list. A new init replaces identity, password and seen sequences, while the counter,
// hooks, contacts, proxy settings and log level carry over.
TEST(ClientSessionStart, HoldsTheDocumentedInitialValues) {
  ClientSession s;
  EXPECT_EQ(s.own_uin, 0u);
  EXPECT_FALSE(s.password.has_value());
  EXPECT_EQ(s.sequence, 1);
  EXPECT_EQ(s.udp_socket, -1);
  EXPECT_EQ(s.proxy_socket, -1);
  EXPECT_EQ(s.log_level, 0);
  EXPECT_EQ(s.cyrillic_conversion, 1);
  const auto* addr = reinterpret_cast<const std::uint8_t*>(&s.own_address);
  EXPECT_EQ((std::vector<std::uint8_t>{addr[0], addr[1], addr[2], addr[3]}),
            (std::vector<std::uint8_t>{0x7F, 0x00, 0x00, 0x01}));
  EXPECT_EQ(s.own_port, 0u);
  EXPECT_EQ(s.last_status, 0xFFFFFFFFu);
  for (auto byte : s.seen_sequences) ASSERT_EQ(byte, 0);
  EXPECT_EQ(s.contacts.first(), nullptr);
  EXPECT_EQ(s.proxy.enabled, 0);
  EXPECT_FALSE(s.proxy.host || s.proxy.user || s.proxy.password);
  // The OR of the three ports is 0 only if each of them is 0.
  EXPECT_EQ(s.proxy.port | s.proxy.server_port | s.proxy.bound_port, 0);
  EXPECT_EQ(s.proxy.use_auth, 0);
  EXPECT_EQ(s.proxy.server_ip, 0u);
  EXPECT_FALSE(s.hooks.on_log || s.hooks.on_logged_in || s.hooks.on_disconnected ||
               s.hooks.on_message || s.hooks.on_auth_request);
}

using SessionLifecycle = SessionTest;

TEST_F(SessionLifecycle, InitTwiceKeepsOnlyTheSecondIdentityAndLeavesTheCounter) {
  // Differs from the start value 1, so an init that reset the counter would show.
  session.sequence = 4242;
  init_session(111, "first");
  session.seen_sequences[3] = 0xFF;
  init_session(222, "second");
  EXPECT_EQ(session.own_uin, 222u);
  ASSERT_TRUE(session.password.has_value());
  EXPECT_EQ(*session.password, "second");
  EXPECT_EQ(session.seen_sequences[3], 0);
  EXPECT_EQ(session.sequence, 4242);
}

TEST_F(SessionLifecycle, InitCopiesThePasswordAndReleaseDropsIt) {
  // A writable array: the change made after init would show through if the session had kept only
  // the pointer.
  char caller_text[] = "secret";
  init_session(5, caller_text);
  caller_text[0] = 'X';
  EXPECT_EQ(*session.password, "secret");
  release_session();
  EXPECT_FALSE(session.password.has_value());
  release_session();  // nothing left to release
  EXPECT_FALSE(session.password.has_value());
}

TEST_F(SessionLifecycle, InitLeavesHooksContactsAndProxyAlone) {
  int calls = 0;
  session.hooks.on_logged_in = [&] { ++calls; };
  add_contact(9);
  session.proxy.port = 1080;
  session.log_level = 3;
  init_session(1, "pw");
  ASSERT_TRUE(session.hooks.on_logged_in);
  session.hooks.on_logged_in();
  EXPECT_EQ(calls, 1);
  ASSERT_NE(first_contact(), nullptr);
  EXPECT_EQ(session.proxy.port, 1080);
  EXPECT_EQ(session.log_level, 3);
}

using Contacts = SessionTest;

std::vector<std::pair<Uin, int>> contact_dump() {
  std::vector<std::pair<Uin, int>> out;
  for (const ContactEntry* e = first_contact(); e != nullptr; e = e->next) {
    out.emplace_back(e->uin, e->visible);
  }
  return out;
}

TEST_F(Contacts, KeepOrderOfAdditionAndAllowDuplicates) {
  add_contact(30);
  add_contact(10);
  add_contact(30);
  add_contact(20);
  EXPECT_EQ(contact_dump(), (std::vector<std::pair<Uin, int>>{{30, 0}, {10, 0}, {30, 0}, {20, 0}}));
  // This compares pointers, so it tells the first 30 from the third entry, which holds the same
  // values.
  EXPECT_EQ(find_contact(30), first_contact());
  EXPECT_EQ(find_contact(99), nullptr);
}

TEST_F(Contacts, SetVisibleMarksEveryEntryOfTheUinAndCreatesNone) {
  add_contact(30);
  add_contact(10);
  add_contact(30);
  set_contact_visible(30);
  // No entry has 77, so the list must still have its three entries afterwards.
  set_contact_visible(77);
  EXPECT_EQ(contact_dump(), (std::vector<std::pair<Uin, int>>{{30, 1}, {10, 0}, {30, 1}}));
}

TEST_F(Contacts, RemoveTakesEveryEntryOfTheUinAndKeepsTheRestInOrder) {
  // 5 stands at the head, in the middle and at the tail, so one call has to unlink at each
  // position and leave 6 and 7.
  for (Uin u : {5u, 6u, 5u, 7u, 5u}) add_contact(u);
  set_contact_visible(7);
  remove_contact(5);
  EXPECT_EQ(contact_dump(), (std::vector<std::pair<Uin, int>>{{6, 0}, {7, 1}}));
  remove_contact(42);
  EXPECT_EQ(contact_dump().size(), 2u);
}

TEST_F(Contacts, RemovingTheOnlyEntryEmptiesTheList) {
  add_contact(1);
  remove_contact(1);
  EXPECT_EQ(first_contact(), nullptr);
  // Both calls now meet an empty list and must leave it so.
  remove_contact(1);
  clear_contacts();
  EXPECT_EQ(first_contact(), nullptr);
}

TEST_F(Contacts, ClearEmptiesAndTheListCanBeRefilled) {
  for (Uin u = 1; u <= 100; ++u) add_contact(u);
  clear_contacts();
  EXPECT_EQ(first_contact(), nullptr);
  add_contact(8);
  EXPECT_EQ(contact_dump(), (std::vector<std::pair<Uin, int>>{{8, 0}}));
}

}  // namespace
}  // namespace dovetel::test
