// Writes the fuzz targets' seed inputs into <dir>/<target>/seed-<name>:
// server packets built field by field as the tests build them, and client
// packets as the library itself sends them, captured on a loopback socket.
//
//   make-fuzz-seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dovetel/client.hpp"
#include "dovetel/protocol.hpp"
#include "support/loopback_peer.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"

namespace {

using namespace dovetel;
using test::Bytes;
using test::Fields;
using test::ServerPacket;

std::filesystem::path out_dir;

void write_seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = out_dir / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("seed-" + name), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text_seed(const std::string& target, const std::string& name, const std::string& text) {
  write_seed(target, name, Bytes(text.begin(), text.end()));
}

// Datagrams as records of a 16-bit little-endian length and the bytes.
Bytes records(const std::vector<Bytes>& datagrams) {
  Bytes out;
  for (const Bytes& d : datagrams) {
    out.push_back(static_cast<std::uint8_t>(d.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(d.size() >> 8));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

Bytes stored(std::uint16_t sequence, std::uint16_t type, const std::string& text) {
  return ServerPacket(server_cmd::stored_message, sequence)
      .le32(1001).le16(2026).u8(12).u8(16).u8(14).u8(50).le16(type)
      .le16(static_cast<std::uint16_t>(text.size() + 1)).raw(text).u8(0);
}

Bytes online(std::uint16_t sequence, std::uint16_t type, const std::string& text) {
  return ServerPacket(server_cmd::online_message, sequence)
      .le32(1002).le16(type).le16(static_cast<std::uint16_t>(text.size() + 1)).raw(text).u8(0);
}

// The client datagram target's session object puts client numbers 1 (the
// login; 2 is taken inside it), 3 (a message) and 4 (the contact list) in
// flight before the datagrams, then 5 (a registration request, flag bit 4)
// and messages from there on until the table is full (flag bit 3). A login
// reply makes it send the follow-up, the contact list and the visible list
// under the next three numbers.
constexpr std::uint8_t kCyrillic = 1;
constexpr std::uint8_t kClockBytes = 2;
constexpr std::uint8_t kShortPolicy = 4;
constexpr std::uint8_t kFillTable = 8;
constexpr std::uint8_t kRegistration = 16;
constexpr std::uint8_t kDecline = 64;             // the object declines every other message
constexpr std::uint8_t kGlobalLoginAwaited = 128;  // the global session awaits a login

// Clock bytes of the target: a count in the low six bits, the unit in the
// high two (10 ms, 100 ms, 1 s, 10 s).
constexpr std::uint8_t tenths(int n) { return static_cast<std::uint8_t>(0x40 | n); }
constexpr std::uint8_t seconds(int n) { return static_cast<std::uint8_t>(0x80 | n); }

Bytes server_ack(std::uint16_t client_sequence) {
  return ServerPacket(server_cmd::ack, client_sequence);
}

// With flag bit 1: each datagram after the time that passes after it.
Bytes timed_records(std::uint8_t flags, const std::vector<std::pair<std::uint8_t, Bytes>>& datagrams) {
  Bytes out = {flags};
  for (const auto& [step, d] : datagrams) {
    out.push_back(step);
    const Bytes r = records({d});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

Bytes untimed_records(std::uint8_t flags, const std::vector<Bytes>& datagrams) {
  Bytes out = {flags};
  const Bytes r = records(datagrams);
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

void session_object_seeds() {
  const Bytes login_reply = ServerPacket(server_cmd::login_reply, 1).le32(123456).u8(127).u8(0)
                                .u8(0).u8(1).le32(0).le32(0);
  // Every number in flight acknowledged, one of them twice, and two numbers
  // that never were in flight: the one inside the login and one never sent.
  write_seed("client_datagram", "object-acks",
             untimed_records(0, {server_ack(1), server_ack(3), server_ack(3), server_ack(4),
                                 server_ack(2), server_ack(99)}));
  // Acknowledgements after the first resend (1.5 s, the first time-out is
  // 1 s), and one after a long silence.
  write_seed("client_datagram", "object-late-acks",
             timed_records(kClockBytes, {{tenths(15), ServerPacket(server_cmd::x1, 1)},
                                         {0, server_ack(1)},
                                         {seconds(20), server_ack(3)},
                                         {0, server_ack(4)}}));
  // A login reply, the acknowledgements of what follows it, then two
  // minutes of silence with a keep-alive in each.
  write_seed("client_datagram", "object-keep-alive",
             timed_records(kClockBytes | kCyrillic,
                           {{0, login_reply},
                            {0, server_ack(1)},
                            {0, server_ack(3)},
                            {0, server_ack(4)},
                            {0, server_ack(5)},
                            {0, server_ack(6)},
                            {seconds(61), server_ack(7)},
                            {seconds(61), ServerPacket(server_cmd::x1, 2)},
                            {0, server_ack(8)}}));
  // The short policy: three attempts, then given up; the late
  // acknowledgement of a number given up changes nothing.
  write_seed("client_datagram", "object-give-up",
             timed_records(kClockBytes | kShortPolicy,
                           {{seconds(10), ServerPacket(server_cmd::x1, 1)},
                            {seconds(10), ServerPacket(server_cmd::x1, 2)},
                            {seconds(10), ServerPacket(server_cmd::x1, 3)},
                            {0, server_ack(3)},
                            {0, server_ack(4)}}));
  // A full table: one slot freed, then a login reply whose follow-up takes
  // it and whose lists are refused.
  write_seed("client_datagram", "object-table-full",
             untimed_records(kFillTable, {server_ack(3), login_reply, server_ack(20)}));
  // A registration request answered twice, then acknowledged.
  const Bytes new_uin = ServerPacket(server_cmd::new_uin, 1).le16(0).le32(654321);
  write_seed("client_datagram", "object-registration",
             untimed_records(kRegistration, {new_uin, new_uin, server_ack(5)}));
  // Login replies: one for another UIN while the login awaits its reply,
  // the real one, a copy of it, and a second reply nobody awaits. The
  // global session awaits a login as well.
  const Bytes other_uin = ServerPacket(server_cmd::login_reply, 7).le32(654321).u8(127).u8(0)
                              .u8(0).u8(1);
  const Bytes unawaited = ServerPacket(server_cmd::login_reply, 8).le32(123456).u8(10).u8(0)
                              .u8(0).u8(2);
  write_seed("client_datagram", "object-login-replies",
             untimed_records(kGlobalLoginAwaited,
                             {other_uin, login_reply, login_reply, unawaited, server_ack(1)}));
  // Messages declined every other time, the same number twice, and a
  // stored series with a declined message in it.
  const Bytes online_text = online(20, message_type::text, "declined, then kept");
  write_seed("client_datagram", "object-declined",
             untimed_records(kDecline | kGlobalLoginAwaited,
                             {login_reply, online_text, online_text, online_text,
                              ServerPacket(server_cmd::x1, 21), stored(22, message_type::text, "a"),
                              stored(23, message_type::text, "b"), ServerPacket(server_cmd::x2, 24),
                              stored(23, message_type::text, "b")}));
  // The server ends the session with packets in flight.
  write_seed("client_datagram", "object-forced-disconnect",
             untimed_records(0, {server_ack(3), ServerPacket(server_cmd::force_disconnect, 2),
                                 server_ack(1)}));
}

void client_datagram_seeds() {
  const std::string sep = "\xFE";
  const std::vector<std::pair<std::string, Bytes>> packets = {
      {"ack", ServerPacket(server_cmd::ack, 3)},
      {"new-uin", ServerPacket(server_cmd::new_uin, 1).le16(0).le32(123456)},
      {"login-reply", ServerPacket(server_cmd::login_reply, 1).le32(123456).u8(127).u8(0).u8(0).u8(1)
                          .le32(0).le32(0)},
      {"user-online", ServerPacket(server_cmd::user_online, 2).le32(1001).be32(0x7F000001)
                          .be32(4000).be32(0x7F000001).u8(4).le32(0x11)},
      {"user-offline", ServerPacket(server_cmd::user_offline, 3).le32(1001)},
      {"user-found", ServerPacket(server_cmd::user_found, 4).le16(7).le32(1001).text("nick")
                         .text("\xE8\xEC\xFF").text("last").text("a@b").u8(1)},
      {"search-done", ServerPacket(server_cmd::search_done, 5).le16(7).u8(0)},
      {"stored-text", stored(6, message_type::text, "hello\xE8")},
      {"stored-url", stored(7, message_type::url, "description" + sep + "http://example.org/")},
      {"stored-auth", stored(8, message_type::auth_request,
                              "nick" + sep + "first" + sep + "last" + sep + "e@mail" + sep + "1" + sep + "please")},
      {"stored-added", stored(9, message_type::added,
                               "nick" + sep + "first" + sep + "last" + sep + "e@mail" + sep + "1")},
      {"x2", ServerPacket(server_cmd::x2, 10)},
      {"force-disconnect", ServerPacket(server_cmd::force_disconnect, 11)},
      {"busy", ServerPacket(server_cmd::busy, 12)},
      {"online-text", online(13, message_type::text, "hi there$")},
      {"online-url", online(14, message_type::url, "see" + sep + "http://example.org/")},
      {"info-reply", ServerPacket(server_cmd::info_reply, 15).le16(9).le32(1001).text("nick")
                         .text("first").text("last").text("e@mail").u8(0)},
      {"ext-info-reply", ServerPacket(server_cmd::ext_info_reply, 16).le16(9).le32(1001)
                             .text("city").le16(49).u8(1).text("state").le16(30).u8(0)
                             .text("phone").text("home page").text("about me")},
      {"status-update", ServerPacket(server_cmd::status_update, 17).le32(1001).le32(0x01)},
      {"x1", ServerPacket(server_cmd::x1, 18)},
      {"unknown", ServerPacket(0x7777, 19).le32(1)},
      // Longer than what is read of a datagram: cut at 1030 bytes.
      {"online-too-long", online(20, message_type::text, std::string(1100, 'y'))},
  };
  for (const auto& [name, packet] : packets) {
    Bytes input = {1};  // Cyrillic conversion on
    const Bytes r = records({packet});
    input.insert(input.end(), r.begin(), r.end());
    write_seed("client_datagram", name, input);
  }
  // A conversation: login reply, a message, its repeat, the old-message end.
  Bytes conversation = {0};
  const Bytes r = records({packets[2].second, packets[14].second, packets[14].second,
                           packets[11].second, ServerPacket(server_cmd::ack, 1)});
  conversation.insert(conversation.end(), r.begin(), r.end());
  write_seed("client_datagram", "conversation", conversation);
  session_object_seeds();
}

void message_file_seeds() {
  write_text_seed("message_file", "two-entries", "1001\nhello$world\n1002\nsecond\n");
  write_text_seed("message_file", "crlf-blanks", "  1001 \r\nline one\r\n\n\n");
  write_text_seed("message_file", "empty-message", "1001\n\n1002\nno newline at the end");
  write_text_seed("message_file", "bad-uin", "1001\nfine\n12abc\nrefused\n");
  write_text_seed("message_file", "too-large", "2147483648\nno\n");
  write_text_seed("message_file", "missing-message", "1001\n");
  write_seed("message_file", "zero-byte", Bytes{'1', '\n', 'a', 0, 'b', '\n'});
}

void config_seeds() {
  write_text_seed("config_tokens", "all-keys",
                  "uid=1001 password=secret url=http://example.org/ messages=/tmp/m\n"
                  "icqhost=127.0.0.1 icqport=4000\n");
  write_text_seed("config_tokens", "letter-case", "UID=7\tPassWord=x\nICQPORT=65535");
  write_text_seed("config_tokens", "refused", "icqport=0 uid=4294967297 password=twelve-chars");
  write_text_seed("config_tokens", "no-equals", "just words and = signs =x x=");
  // The later keys, and a time-out that is also an option's value.
  write_text_seed("config_tokens", "later-keys",
                  "confirm=yes wait=0.25 inbox=/tmp/in charset=utf-8 timeout=90.5");
  write_text_seed("config_tokens", "timeout-value", "86399.999");
}

// The SOCKS5 target: a negotiation's pieces, each after a clock byte
// (tenths of a second; bit 7 ends the proxy's side), or relayed datagrams
// as records.
constexpr std::uint8_t kRelayed = 1;
constexpr std::uint8_t kPassword = 2;
constexpr std::uint8_t kProxyIpv6 = 4;
constexpr std::uint8_t kUdpIpv6 = 8;
constexpr std::uint8_t kLongUser = 16;
constexpr std::uint8_t kHangUp = 0x80;

Bytes pieces(std::uint8_t flags, const std::vector<std::pair<std::uint8_t, Bytes>>& sent) {
  Bytes out = {flags};
  for (const auto& [clock, piece] : sent) {
    out.push_back(clock);
    const Bytes r = records({piece});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

void socks5_seeds() {
  const Bytes success = {5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40};
  Bytes success6 = {5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
  success6.resize(4 + 15, 0);
  success6.insert(success6.end(), {1, 0x9C, 0x40});
  Bytes any6 = {5, 0, 0, 4};
  any6.resize(4 + 16, 0);
  any6.insert(any6.end(), {0x9C, 0x40});
  write_seed("socks5", "no-auth", pieces(0, {{0, {5, 0}}, {0, success}}));
  write_seed("socks5", "password", pieces(kPassword, {{0, {5, 2}}, {0, {1, 0}}, {0, success}}));
  write_seed("socks5", "auth-refused", pieces(kPassword, {{0, {5, 2}}, {0, {1, 1}}}));
  write_seed("socks5", "association-refused",
             pieces(0, {{0, {5, 0}}, {0, {5, 2, 0, 1, 0, 0, 0, 0, 0, 0}}}));
  write_seed("socks5", "refusal-code-alone", pieces(0, {{0, {5, 0}}, {0, {5, 5}}}));
  write_seed("socks5", "any-address",
             pieces(0, {{0, {5, 0}}, {0, {5, 0, 0, 1, 0, 0, 0, 0, 0x9C, 0x40}}}));
  write_seed("socks5", "domain-address",
             pieces(0, {{0, {5, 0}}, {0, {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}}}));
  write_seed("socks5", "ipv6-relay",
             pieces(kPassword | kProxyIpv6 | kUdpIpv6, {{0, {5, 2}}, {0, {1, 0}}, {0, success6}}));
  write_seed("socks5", "ipv6-any-address", pieces(kProxyIpv6 | kUdpIpv6, {{0, {5, 0}}, {0, any6}}));
  // Every byte on its own, a little later each time.
  std::vector<std::pair<std::uint8_t, Bytes>> split;
  for (const Bytes& reply : {Bytes{5, 2}, Bytes{1, 0}, success6}) {
    for (const std::uint8_t b : reply) split.push_back({3, {b}});
  }
  write_seed("socks5", "split", pieces(kPassword | kUdpIpv6, split));
  // Half a success, then silence past the deadline; and a hang-up inside a
  // method reply.
  write_seed("socks5", "timeout", pieces(0, {{0, {5, 0}}, {50, {5, 0, 0, 1}}, {60, {}}}));
  write_seed("socks5", "hang-up", pieces(0, {{kHangUp, {5}}}));
  write_seed("socks5", "long-user", pieces(kPassword | kLongUser, {{0, {5, 2}}}));
  // From the relay: the prefix naming 127.0.0.1:4000 or [2001:db8::1]:4000,
  // then a server packet.
  const Bytes prefix = {0, 0, 0, 1, 127, 0, 0, 1, 0x0F, 0xA0};
  Bytes prefix6 = {0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
  prefix6.resize(4 + 15, 0);
  prefix6.insert(prefix6.end(), {1, 0x0F, 0xA0});
  auto datagram = [](const Bytes& head, const Bytes& packet) {
    Bytes d = head;
    d.insert(d.end(), packet.begin(), packet.end());
    return d;
  };
  auto relayed = [](const std::vector<Bytes>& datagrams) {
    Bytes out = {kRelayed};
    const Bytes r = records(datagrams);
    out.insert(out.end(), r.begin(), r.end());
    return out;
  };
  write_seed("socks5", "relayed-message",
             relayed({datagram(prefix, online(3, message_type::text, "via relay")),
                      datagram(prefix6, online(3, message_type::text, "via relay"))}));
  write_seed("socks5", "relayed-ack",
             relayed({datagram(prefix, ServerPacket(server_cmd::ack, 1)),
                      datagram(prefix6, ServerPacket(server_cmd::ack, 1))}));
  write_seed(
      "socks5", "relayed-wrong-sender",
      relayed({datagram({0, 0, 0, 1, 10, 0, 0, 1, 0x0F, 0xA0}, ServerPacket(server_cmd::x1, 4))}));
  write_seed("socks5", "relayed-fragment", relayed({{0, 0, 1, 1, 127, 0, 0, 1, 0x0F, 0xA0}}));
  // Longer than the receiving side reads: dropped whole, never cut.
  write_seed("socks5", "relayed-too-long",
             relayed({datagram(prefix, online(5, message_type::text, std::string(1100, 'x'))),
                      datagram(prefix6, online(5, message_type::text, std::string(1100, 'x')))}));
}

// Client packets as the library sends them, captured from a loopback
// socket: `act` runs with a session connected there.
std::vector<Bytes> captured(Uin uin, const char* password, const std::function<void()>& act) {
  test::LoopbackPeer peer;
  init_session(uin, password);
  add_contact(uin == 100000 ? 100001 : 100000);
  set_contact_visible(uin == 100000 ? 100001 : 100000);
  if (connect_server("127.0.0.1", peer.port()) < 0) {
    std::fprintf(stderr, "cannot connect a loopback socket\n");
    std::exit(1);
  }
  act();
  // What act() sent is queued at the peer by the time it returns.
  std::vector<Bytes> datagrams = peer.queued();
  // A login names the client's port, which the system chose: fixed here,
  // so that the seeds come out the same on every run.
  for (Bytes& d : datagrams) {
    if (d.size() >= 14 && test::command_of(d) == client_cmd::login) {
      d[10] = 0x92;
      d[11] = 0x10;
      d[12] = 0;
      d[13] = 0;
    }
  }
  disconnect_server();
  release_session();
  return datagrams;
}

// Records for the server target: one byte (client 0 or 1, no clock step),
// then each datagram as a length and its bytes.
Bytes server_records(const std::vector<std::pair<int, Bytes>>& datagrams) {
  Bytes out;
  for (const auto& [who, d] : datagrams) {
    out.push_back(static_cast<std::uint8_t>(who));
    const Bytes r = records({d});
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

void server_datagram_seeds() {
  constexpr Uin alice = 100000;
  constexpr Uin bob = 100001;
  const auto bob_login = captured(bob, "bob-pw", [] { login(kStatusOnline); });
  const std::vector<std::pair<std::string, std::function<void()>>> commands = {
      {"contact-list", [] { send_contact_list(); send_visible_list(); }},
      {"message", [] { send_message(bob, "hello bob"); }},
      {"url", [] { send_url(bob, "http://example.org/", "a link"); }},
      {"grant", [] { grant_authorization(bob); }},
      {"info", [] { request_info(bob); request_ext_info(bob); }},
      {"search", [] { search_by_uin(bob); search_by_names("", "bob", "", ""); }},
      {"update-info", [] { update_own_info(OwnInfo{"alice2", "Alice", "A", "a@example.org", 1}); }},
      {"status", [] { set_status(0x11); send_keep_alive(); }},
      {"old-messages", [] { confirm_old_messages(); send_login_followup(); }},
      {"uin-command", [] { send_uin_command(bob); }},
      {"logout", [] { logout(); }},
  };
  for (const auto& command : commands) {
    const auto& [name, act] = command;
    std::vector<std::pair<int, Bytes>> seq;
    for (const Bytes& d : bob_login) seq.push_back({1, d});
    // The pair, not its binding, is captured: clang 14 cannot capture a
    // structured binding.
    const auto alice_session = captured(alice, "alice-pw", [&command] {
      login(kStatusOnline);
      command.second();
    });
    for (const Bytes& d : alice_session) seq.push_back({0, d});
    write_seed("server_datagram", name, server_records(seq));
  }
  // A message to bob while he is offline, then his login: it is stored and
  // delivered, and he confirms it.
  {
    std::vector<std::pair<int, Bytes>> seq;
    const auto alice_session = captured(alice, "alice-pw", [] {
      login(kStatusOnline);
      send_message(bob, "stored");
    });
    for (const Bytes& d : alice_session) seq.push_back({0, d});
    for (const Bytes& d : bob_login) seq.push_back({1, d});
    seq.push_back({1, test::client_packet(client_cmd::ack, 1, bob)});
    seq.push_back({1, test::client_packet(client_cmd::ack_old_messages, 2, bob)});
    write_seed("server_datagram", "stored-then-delivered", server_records(seq));
  }
  // A text longer than the server relays, which the library never sends.
  {
    std::vector<std::pair<int, Bytes>> seq;
    for (const Bytes& d : captured(alice, "alice-pw", [] { login(kStatusOnline); })) {
      seq.push_back({0, d});
    }
    seq.push_back({0, test::client_packet(client_cmd::send_message, 100, alice,
                                          test::text_message_body(bob, std::string(1010, 'z')))});
    write_seed("server_datagram", "message-too-long", server_records(seq));
  }
  // Bob online acknowledges everything he is sent (the server numbers from 1
  // here), so alice's message is relayed, then deleted.
  {
    std::vector<std::pair<int, Bytes>> seq;
    for (const Bytes& d : bob_login) seq.push_back({1, d});
    for (const Bytes& d : captured(alice, "alice-pw", [] {
           login(kStatusOnline);
           send_message(bob, "relayed, then deleted");
         })) {
      seq.push_back({0, d});
    }
    for (std::uint16_t n = 1; n <= 8; ++n) {
      seq.push_back({1, test::client_packet(client_cmd::ack, n, bob)});
    }
    write_seed("server_datagram", "relayed-and-acknowledged", server_records(seq));
  }
  // Forged packets under alice's address and UIN: a number far ahead, the
  // numbers she uses next, acknowledgements of numbers never sent, and a
  // login of bob's account from her address.
  {
    std::vector<std::pair<int, Bytes>> seq;
    for (const Bytes& d : captured(alice, "alice-pw", [] { login(kStatusOnline); })) {
      seq.push_back({0, d});
    }
    seq.push_back({0, test::client_packet(client_cmd::keep_alive, 20000, alice)});
    for (std::uint16_t n = 3; n < 8; ++n) {
      seq.push_back({0, test::client_packet(client_cmd::keep_alive, n, alice)});
    }
    for (std::uint16_t n = 3; n < 8; ++n) {
      seq.push_back({0, test::client_packet(client_cmd::send_message, n, alice,
                                            test::text_message_body(bob, "real"))});
    }
    for (std::uint16_t n = 100; n < 120; ++n) {
      seq.push_back({0, test::client_packet(client_cmd::ack, n, alice)});
    }
    for (const Bytes& d : bob_login) seq.push_back({0, d});
    seq.push_back({0, test::client_packet(client_cmd::ack, 1, bob)});
    write_seed("server_datagram", "forged-numbers", server_records(seq));
  }
  const auto registration = captured(0, "new-pw", [] { send_registration("new-pw"); });
  std::vector<std::pair<int, Bytes>> seq;
  for (const Bytes& d : registration) seq.push_back({0, d});
  write_seed("server_datagram", "registration", server_records(seq));
  write_seed("server_datagram", "wrong-password",
             server_records({{0, captured(alice, "wrong", [] { login(kStatusOnline); })[0]}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-fuzz-seeds <corpus directory>\n");
    return 2;
  }
  out_dir = argv[1];
  client_datagram_seeds();
  message_file_seeds();
  config_seeds();
  socks5_seeds();
  server_datagram_seeds();
  return 0;
}
