// Server datagrams handed to the client's dispatcher, twice per input:
//
// 1. The global session, as process_incoming hands them after its read,
//    with every positional hook installed; the acknowledgements go out on a
//    socketpair.
// 2. A dovetel::Session object with acknowledged sending and a clock the
//    target moves by hand. Before the datagrams it has a login, a message
//    and the contact list in flight (and, as the flags say, a registration
//    request and messages until the in-flight table is full). Each datagram
//    goes through the dispatch Session::process runs after its read (and
//    under its rules: nothing once the connection is no longer alive, an
//    empty datagram dropped); between datagrams the clock moves on and
//    on_timer runs, so that acknowledgements meet the in-flight table,
//    packets are sent again and given up, and keep-alives go out. At the end
//    the clock runs through every deadline left. The object's socket is a
//    real UDP socket connected to a loopback "server" socket, which reads
//    what the client sends.
//
// Every hook, positional and typed, checks that each text it is handed lies
// inside the datagram's buffer and ends at a zero byte there. The object's
// in-flight table is followed from outside: on_acked fires at most once per
// number in flight, with the command, attempts and time since the first
// send that the table held; on_give_up only for numbers in flight, after
// the policy's last attempt; a packet leaves the table only through one of
// the two while the connection lives; the table never holds more than
// kMaxInFlight. On the wire, every tracked packet was in the table, goes
// out again byte for byte, never more often than its attempts and never
// after it left the table (a registration request goes out under a new
// number each time, four times at most); keep-alives come only from on_timer, a whole
// interval after the login or the previous one; after on_timer nothing is
// due.
//
// Input: one flag byte, then records, handled in order:
//   bit 0  Cyrillic conversion on
//   bit 1  each record starts with a clock byte (the time that passes after
//          its datagram: low six bits a count, high two bits the unit, 10 ms,
//          100 ms, 1 s or 10 s); otherwise 250 ms pass after each datagram
//   bit 2  a short retry policy (200 ms first time-out, 3 attempts)
//   bit 3  messages sent until the in-flight table refuses one
//   bit 4  a registration request in flight as well
//   bit 5  UTF-8 texts: every text a hook is handed must then be UTF-8 that
//          goes back to the wire whole (the unassigned byte's U+FFFD
//          aside), no longer than three bytes for each of the datagram's
//          bytes
//   bit 6  the object's message hooks decline every other message
//   bit 7  the global session awaits a login (as after login)
//
// A login reply that names another UIN, or comes when no login awaits it
// and is no copy of the reply acted on, must draw nothing from the object:
// no datagram, no on_logged_in. A message a hook declined must draw no
// acknowledgement, and its number must stay unmarked.
// A record is a 16-bit little-endian length and the datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "dovetel/client.hpp"
#include "global_layer.hpp"
#include "session_state.hpp"
#include "dovetel/session.hpp"
#include "fuzz_input.hpp"
#include "incoming.hpp"
#include "timers.hpp"

namespace dovetel::fuzz {

namespace {

using detail::ReceivedPacket;
using namespace std::chrono_literals;

constexpr std::uint8_t kCyrillic = 1;
constexpr std::uint8_t kClockBytes = 2;
constexpr std::uint8_t kShortPolicy = 4;
constexpr std::uint8_t kFillTable = 8;
constexpr std::uint8_t kRegistration = 16;
constexpr std::uint8_t kUtf8 = 32;
constexpr std::uint8_t kDecline = 64;
constexpr std::uint8_t kGlobalLoginAwaited = 128;

constexpr Clock::duration kDefaultStep = 250ms;
constexpr Uin kOwnUin = 123456;
constexpr const char* kPassword = "fuzz-pw";

ReceivedPacket* current = nullptr;
bool utf8_texts = false;  // the sessions convert received texts to UTF-8
int sink = -1;           // the far end of the global session's socket
int server = -1;         // the loopback socket the session object talks to
std::uint16_t server_port = 0;  // host order

// --- Texts handed to hooks ----------------------------------------------------

// Inside the datagram's buffer, with its zero byte no further than the one
// that follows the datagram.
// A UTF-8 text lies in the library's own buffer: it must hold what the
// datagram can bring, and read back as Windows-1251 bytes.
void check_utf8_text(const char* text) {
  if (text == nullptr) fail("a hook was handed no text");
  const std::size_t limit = (current->size + 1) * kMaxDecodedPerWireByte;
  const std::size_t length = strnlen(text, limit + 1);
  if (length > limit) fail("a UTF-8 text longer than its datagram can make");
  std::string_view rest(text, length);
  static char wire[(kReceiveBufferSize + 1) * kMaxDecodedPerWireByte];
  while (!rest.empty()) {
    const WireText back = encode_text(TextEncoding::utf8, rest, wire, sizeof wire);
    if (back) break;
    // Only the unassigned byte's replacement character has no way back.
    if (back.error != make_error_code(errc::not_encodable) || back.character != 0xFFFD) {
      fail("a UTF-8 text that does not go back to the wire");
    }
    rest.remove_prefix(back.offset + 3);
  }
}

void check_text(const char* text) {
  if (current == nullptr) fail("a hook was handed a text outside the dispatch of a datagram");
  if (utf8_texts) return check_utf8_text(text);
  const auto* begin = reinterpret_cast<const char*>(current->bytes.data());
  const char* last = begin + current->size;
  if (text == nullptr || text < begin || text > last) fail("a hook's text lies outside the datagram");
  if (std::memchr(text, 0, static_cast<std::size_t>(last - text) + 1) == nullptr) {
    fail("a hook's text has no zero byte inside the datagram");
  }
}

void check_texts(std::initializer_list<const char*> texts) {
  for (const char* text : texts) check_text(text);
}

void check_log_line(std::uint8_t level, const char* text) {
  if (level < 1 || level > 4) fail("a log line with a level outside 1..4");
  if (std::strlen(text) >= kLogLineSize) fail("a log line longer than the log buffer");
}

// The positional hooks of the global session.
void install_positional_hooks(EventHooks& h) {
  h.on_log = [](std::time_t, std::uint8_t level, const char* text) { check_log_line(level, text); };
  h.on_logged_in = [] {};
  h.on_disconnected = [] {};
  h.on_server_ack = [](std::uint32_t) {};
  h.on_search_done = [] {};
  h.on_user_online = [](Uin, StatusCode, std::uint32_t, std::uint32_t, std::uint32_t) {};
  h.on_user_offline = [](Uin) {};
  h.on_user_status = [](Uin, StatusCode) {};
  h.on_info_reply = [](Uin, const char* nick, const char* first, const char* last,
                       const char* email, std::int8_t) { check_texts({nick, first, last, email}); };
  h.on_user_found = h.on_info_reply;
  h.on_ext_info_reply = [](Uin, const char* t1, std::uint16_t, std::int8_t, const char* t2,
                           std::uint16_t, std::int8_t, const char* t3, const char* t4,
                           const char* t5) { check_texts({t1, t2, t3, t4, t5}); };
  h.on_message = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                    const char* text) { check_text(text); };
  h.on_url_message = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                        std::uint16_t, const char* url,
                        const char* description) { check_texts({url, description}); };
  h.on_auth_request = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                         std::uint16_t, const char* nick, const char* first, const char* last,
                         const char* email,
                         const char* reason) { check_texts({nick, first, last, email, reason}); };
  h.on_added = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                  const char* nick, const char* first, const char* last,
                  const char* email) { check_texts({nick, first, last, email}); };
}

// The global session's socket: a socketpair whose far end drains what the
// client sends. A forced disconnect closes the client's end; the next input
// gets a new pair, so that every input starts connected.
void open_global_socket() {
  if (sink >= 0) close(sink);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) fail("socketpair");
  // The client's writes never wait: a full sink only loses acknowledgements.
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  session.udp_socket = pair[0];
  session.udp_open = true;
  session.connection_end = ConnectionStatus::closed;
  sink = pair[1];
}

void drain_sink() {
  std::uint8_t buf[2048];
  while (recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// --- The session object ---------------------------------------------------------

// What the target knows of one client sequence number.
enum class Fate : std::uint8_t { unknown, in_flight, acked, given_up, dropped };

struct Tracked {
  Fate fate = Fate::unknown;
  std::uint16_t command = 0;
  Operation operation = Operation::other;
  int attempts = 0;           // as the table held them last, or as the hook said
  int sent = 0;               // copies seen on the wire
  Clock::time_point tracked;  // the clock when the packet entered the table
  std::vector<std::uint8_t> bytes;  // its first copy on the wire
};

// The state of one input's session object. Everything the hooks look at is
// here, so a hook can tell what the session had in flight.
struct ObjectRun {
  Session* session = nullptr;
  Clock::time_point now{};
  RetryPolicy policy;
  std::array<Tracked, 65536> numbers{};
  std::vector<std::uint16_t> live;  // numbers in flight as of the last look
  std::vector<std::uint16_t> touched;  // numbers whose record is to be cleared
  std::uint16_t scanned_to = 1;     // numbers below this were looked at
  bool in_timer = false;
  bool connected = false;
  int disconnects = 0;
  bool registration_sent = false;
  int registrations = 0;
  int registration_requests = 0;  // seen on the wire
  Clock::time_point period_start{};  // the last login reply or keep-alive
  bool logged_in = false;
  int logins = 0;            // on_logged_in calls
  std::size_t datagrams = 0;  // client datagrams the server socket read
  bool decline = false;      // the message hooks decline every other message
  bool declining = false;    // the next message is declined
  int declined = 0;          // messages declined during the current dispatch
};

ObjectRun* run = nullptr;  // allocated once: its table of numbers is large

void check_table_bound() {
  if (run->session->in_flight() > kMaxInFlight) fail("more than kMaxInFlight packets in flight");
}

// Brings the record of numbers up to date with the in-flight table: numbers
// taken since the last look that are in the table now, and the numbers in
// flight before that have left it. While the connection lives, a packet
// leaves only through on_acked or on_give_up, which record it themselves.
void look_at_table() {
  detail::SessionState& s = impl_of(*run->session).state;
  const bool alive = run->session->status() == ConnectionStatus::alive;
  std::vector<std::uint16_t> still;
  for (const std::uint16_t n : run->live) {
    Tracked& t = run->numbers[n];
    if (t.fate != Fate::in_flight) continue;  // a hook took it out
    const detail::InFlightPacket* p = s.in_flight.find(n);
    if (p == nullptr) {
      if (alive) fail("a packet left the in-flight table without on_acked or on_give_up");
      t.fate = Fate::dropped;
      continue;
    }
    if (p->command != t.command || p->operation != t.operation) {
      fail("a packet in flight changed its command");
    }
    if (p->attempts < t.attempts) fail("a packet in flight lost attempts");
    t.attempts = p->attempts;
    still.push_back(n);
  }
  for (std::uint16_t n = run->scanned_to; n != s.sequence; ++n) {
    const detail::InFlightPacket* p = s.in_flight.find(n);
    if (p == nullptr) continue;
    Tracked& t = run->numbers[n];
    if (t.fate != Fate::unknown) fail("a number already done with is in flight again");
    run->touched.push_back(n);
    t.fate = Fate::in_flight;
    t.command = p->command;
    t.operation = p->operation;
    t.attempts = p->attempts;
    t.tracked = run->now;
    if (!detail::is_tracked(p->command)) fail("a packet of an untracked command is in flight");
    if (p->attempts != 1) fail("a new packet in flight does not count its first send");
    still.push_back(n);
  }
  run->scanned_to = s.sequence;
  run->live = std::move(still);
  if (run->live.size() != run->session->in_flight()) {
    fail("the in-flight table holds a packet under a number nobody sent");
  }
  check_table_bound();
}

// What the client sent since the last look, as the server socket read it.
void look_at_wire(bool from_timer) {
  std::uint8_t buf[2048];
  for (;;) {
    const ssize_t n = recv(server, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    if (n < static_cast<ssize_t>(kClientHeaderSize)) fail("the client sent a datagram shorter than a header");
    ++run->datagrams;
    const ByteReader in(buf, static_cast<std::size_t>(n));
    const std::uint16_t command = in.u16_at(2);
    const std::uint16_t sequence = in.u16_at(4);
    // A new login ends the keep-alives until its reply; a copy sent again
    // changes nothing.
    if (command == client_cmd::login && run->numbers[sequence].sent == 0) run->logged_in = false;
    if (command == client_cmd::keep_alive) {
      if (!from_timer) fail("a keep-alive went out from somewhere else than on_timer");
      if (!run->logged_in) fail("a keep-alive went out before a login reply");
      const Clock::duration interval = impl_of(*run->session).state.keep_alive_interval;
      if (run->now - run->period_start < interval) fail("a keep-alive came early");
      run->period_start = run->now;
    }
    if (!detail::is_tracked(command)) continue;
    if (command == client_cmd::register_user) {
      // Each request of a registration goes out under a number of its own.
      if (++run->registration_requests > 4) fail("a registration went out more than four times");
      continue;
    }
    Tracked& t = run->numbers[sequence];
    switch (t.fate) {
      case Fate::unknown:
        fail("a packet went out that was never in the in-flight table");
      case Fate::acked:
      case Fate::given_up:
        fail("a packet went out after it left the in-flight table");
      default:
        break;
    }
    if (t.sent == 0) {
      t.bytes.assign(buf, buf + n);
    } else if (t.bytes.size() != static_cast<std::size_t>(n) ||
               std::memcmp(t.bytes.data(), buf, t.bytes.size()) != 0) {
      fail("a packet went out again with other bytes");
    }
    ++t.sent;
    if (t.sent > t.attempts) fail("a packet went out more often than its attempts");
  }
}

// After every call into the session object.
void after_call(bool from_timer) {
  look_at_table();
  look_at_wire(from_timer);
}

template <typename Event>
void maybe_decline(const Event& e) {
  if (!run->decline) return;
  run->declining = !run->declining;
  if (!run->declining) return;
  e.decline();
  ++run->declined;
}

void install_typed_hooks(SessionHooks& h) {
  h.on_log = [](std::time_t, std::uint8_t level, const char* text) { check_log_line(level, text); };
  h.on_logged_in = [] {
    run->logged_in = true;
    ++run->logins;
    run->period_start = run->now;
  };
  h.on_disconnected = [](const DisconnectEvent& e) {
    if (e.status != ConnectionStatus::lost && e.status != ConnectionStatus::ended) {
      fail("on_disconnected with a status that is no end");
    }
    if (!e.reason) fail("on_disconnected without a reason");
    if (run->session->fd() != -1) fail("on_disconnected before the socket was closed");
    if (++run->disconnects > 1) fail("the end of one connection reported twice");
    run->logged_in = false;
  };
  h.on_server_ack = [](std::uint16_t sequence) {
    if (current == nullptr || sequence != detail::packet_sequence(*current)) {
      fail("on_server_ack names another number than its datagram's");
    }
  };
  h.on_acked = [](const AckEvent& e) {
    Tracked& t = run->numbers[e.sequence];
    if (t.fate == Fate::acked) fail("on_acked twice for one number");
    if (t.fate != Fate::in_flight) fail("on_acked for a number that was not in flight");
    if (run->in_timer || current == nullptr) fail("on_acked without an acknowledgement");
    if (e.operation == Operation::registration) {
      // A registration is settled by its answer.
      if (current->reader().u16_at(2) != server_cmd::new_uin) {
        fail("on_acked for a registration without its answer");
      }
    } else if (current->reader().u16_at(2) != server_cmd::ack ||
               detail::packet_sequence(*current) != e.sequence) {
      fail("on_acked for another number than the acknowledgement's");
    }
    if (e.operation != t.operation) fail("on_acked names another operation than the table held");
    if (e.attempts != t.attempts) fail("on_acked names other attempts than the table held");
    if (e.elapsed != run->now - t.tracked) fail("on_acked's time is not the time since the first send");
    if (impl_of(*run->session).state.in_flight.find(e.sequence) != nullptr) {
      fail("on_acked while the packet is still in flight");
    }
    t.fate = Fate::acked;
    check_table_bound();
  };
  h.on_give_up = [](const GiveUpEvent& e) {
    Tracked& t = run->numbers[e.sequence];
    if (t.fate != Fate::in_flight) fail("on_give_up for a number that was not in flight");
    if (!run->in_timer) fail("on_give_up outside on_timer");
    if (e.operation != t.operation) fail("on_give_up names another operation than the table held");
    const int last_attempt = e.operation == Operation::registration ? 4 : run->policy.max_attempts;
    if (e.attempts != t.attempts || e.attempts != last_attempt) {
      fail("on_give_up before the policy's last attempt");
    }
    if (impl_of(*run->session).state.in_flight.find(e.sequence) != nullptr) {
      fail("on_give_up while the packet is still in flight");
    }
    t.fate = Fate::given_up;
    check_table_bound();
  };
  h.on_registered = [](Uin uin) {
    if (!run->registration_sent) fail("on_registered without a registration request");
    if (++run->registrations > 1) fail("on_registered twice for one request");
    if (current == nullptr || current->reader().u16_at(2) != server_cmd::new_uin ||
        current->reader().u32_at(8) != uin) {
      fail("on_registered with another UIN than the reply's");
    }
  };
  h.on_search_done = [] {};
  h.on_user_online = [](const UserOnlineEvent&) {};
  h.on_user_offline = [](Uin) {};
  h.on_user_status = [](const UserStatusEvent&) {};
  h.on_info_reply = [](const UserInfoEvent& e) {
    check_texts({e.nick, e.first_name, e.last_name, e.email});
  };
  h.on_user_found = h.on_info_reply;
  h.on_ext_info_reply = [](const ExtInfoEvent& e) {
    check_texts({e.text1, e.text2, e.text3, e.text4, e.text5});
  };
  h.on_message = [](const MessageEvent& e) {
    check_text(e.text);
    maybe_decline(e);
  };
  h.on_url_message = [](const UrlMessageEvent& e) {
    check_texts({e.url, e.description});
    maybe_decline(e);
  };
  h.on_auth_request = [](const AuthRequestEvent& e) {
    check_texts({e.nick, e.first_name, e.last_name, e.email, e.reason});
    maybe_decline(e);
  };
  h.on_added = [](const AddedEvent& e) {
    check_texts({e.nick, e.first_name, e.last_name, e.email});
    maybe_decline(e);
  };
}

// Dispatches one datagram to the object and checks what the trust rules
// ask of it: a login reply nobody awaits draws nothing, a declined message
// no acknowledgement.
void dispatch_to_object(ReceivedPacket& packet) {
  detail::SessionState& s = impl_of(*run->session).state;
  const ByteReader in = packet.reader();
  const std::uint16_t command = in.u16_at(2);
  const std::uint16_t sequence = detail::packet_sequence(packet);
  const bool copy_of_reply = s.login_replied && sequence == s.login_reply_sequence &&
                             run->session->is_seen(sequence);
  const bool reply_wanted =
      in.u32_at(kServerHeaderSize) == kOwnUin && (s.login_pending || copy_of_reply);
  const std::size_t datagrams_before = run->datagrams;
  const int logins_before = run->logins;
  run->declined = 0;
  current = &packet;
  detail::dispatch_packet(s, packet);
  current = nullptr;
  after_call(false);
  if (command == server_cmd::login_reply && !reply_wanted) {
    if (run->datagrams != datagrams_before) fail("a login reply nobody awaits drew a datagram");
    if (run->logins != logins_before) fail("a login reply nobody awaits logged the session in");
  }
  if (run->declined > 0) {
    if (run->datagrams != datagrams_before) fail("a declined message drew a datagram");
    if (run->session->is_seen(sequence)) fail("a declined message's number stays marked");
  }
}

// A packet the setup sends must go out and wait in the table.
void expect_in_flight(const SendResult& result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error.message().c_str());
    fail("a packet of the setup was not sent");
  }
  after_call(false);
  if (run->numbers[result.sequence].fate != Fate::in_flight) {
    fail("a packet of the setup is not in flight");
  }
}

void run_timer() {
  run->in_timer = true;
  const ConnectionStatus status = run->session->on_timer();
  run->in_timer = false;
  after_call(true);
  if (status == ConnectionStatus::alive && run->session->timeout_ms() == 0) {
    fail("something is still due right after on_timer");
  }
}

Clock::duration clock_step(std::uint8_t b) {
  const int count = b & 0x3F;
  switch (b >> 6) {
    case 0:
      return count * 10ms;
    case 1:
      return count * 100ms;
    case 2:
      return count * 1s;
    default:
      return count * 10s;
  }
}

struct Datagram {
  const std::uint8_t* bytes;
  std::size_t size;
  Clock::duration step;  // after it
};

// One received datagram in a buffer as the read leaves it: a longer one cut,
// zero bytes after it.
void fill(ReceivedPacket& packet, const Datagram& d) {
  packet.size = d.size < kReceiveBufferSize ? d.size : kReceiveBufferSize;
  std::memcpy(packet.bytes.data(), d.bytes, packet.size);
  std::memset(packet.bytes.data() + packet.size, 0, packet.bytes.size() - packet.size);
}

void run_object(std::uint8_t flags, const std::vector<Datagram>& datagrams) {
  ObjectRun& r = *run;
  const std::uint16_t start = 1;
  r.now = Clock::time_point{} + 1000h;
  r.live.clear();
  r.scanned_to = start;
  r.in_timer = false;
  r.disconnects = 0;
  r.registration_sent = false;
  r.registrations = 0;
  r.registration_requests = 0;
  r.logged_in = false;
  r.logins = 0;
  r.decline = (flags & kDecline) != 0;
  r.declining = false;
  for (const std::uint16_t n : r.touched) r.numbers[n] = Tracked{};
  r.touched.clear();

  Session session([] { return run->now; });
  r.session = &session;
  if (impl_of(session).state.sequence != start) fail("a new session does not start at number 1");
  if ((flags & kShortPolicy) != 0) {
    RetryPolicy policy;
    policy.initial_timeout = 200ms;
    policy.max_timeout = 1s;
    policy.max_attempts = 3;
    session.set_acknowledged_sending(true, policy);
  }
  r.policy = impl_of(session).state.retry;
  if (!session.acknowledged_sending()) fail("a new session sends without acknowledgement");
  session.set_log_level(4);
  session.set_cyrillic_conversion((flags & kCyrillic) != 0);
  session.set_text_encoding((flags & kUtf8) != 0 ? TextEncoding::utf8 : TextEncoding::koi8_r);
  install_typed_hooks(session.hooks());
  session.set_credentials(kOwnUin, kPassword);
  session.add_contact(1001);
  session.add_contact(1002);
  session.set_contact_visible(1002);
  if (session.connect("127.0.0.1", server_port)) fail("the session object cannot connect");

  // Numbers 1 (and 2 inside the login), 3 and 4; then the registration and
  // the messages that fill the table.
  expect_in_flight(session.login(kStatusOnline), "login");
  expect_in_flight(session.send_message(1001, "hello"), "message");
  expect_in_flight(session.send_contact_list(), "contact list");
  if ((flags & kRegistration) != 0) {
    expect_in_flight(session.send_registration(), "registration");
    r.registration_sent = true;
  }
  if ((flags & kFillTable) != 0) {
    for (;;) {
      const bool full = session.in_flight() == kMaxInFlight;
      const SendResult sent = session.send_message(1002, "more");
      after_call(false);
      if (full) {
        if (sent.error != make_error_code(errc::in_flight_full)) {
          fail("a message beyond a full in-flight table was not refused as such");
        }
        break;
      }
      if (!sent) fail("a message was refused before the in-flight table was full");
    }
  }

  ReceivedPacket packet;
  for (const Datagram& d : datagrams) {
    if (session.status() != ConnectionStatus::alive) break;
    if (d.size > 0) {
      fill(packet, d);
      dispatch_to_object(packet);
    }
    r.now += d.step;
    run_timer();
  }
  // Time runs on through every deadline: what is still in flight is sent
  // again and given up.
  for (int round = 0; round < 1024 && session.status() == ConnectionStatus::alive &&
                      session.in_flight() > 0;
       ++round) {
    r.now = std::max(r.now, session.next_deadline());
    run_timer();
  }
  if (session.status() == ConnectionStatus::alive && session.in_flight() > 0) {
    fail("packets stay in flight after every deadline has passed");
  }
  r.session = nullptr;
}

}  // namespace
}  // namespace dovetel::fuzz

using namespace dovetel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::open_global_socket();
  fuzz::install_positional_hooks(session.hooks);

  fuzz::server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fuzz::server < 0 ||
      bind(fuzz::server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fuzz::fail("the loopback server socket");
  }
  // Room for everything one step of an input sends.
  const int room = 1 << 20;
  setsockopt(fuzz::server, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  socklen_t length = sizeof address;
  getsockname(fuzz::server, reinterpret_cast<sockaddr*>(&address), &length);
  fuzz::server_port = ntohs(address.sin_port);
  fuzz::run = new fuzz::ObjectRun;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Records records(data, size);
  const std::uint8_t flags = records.byte();
  std::vector<fuzz::Datagram> datagrams;
  for (;;) {
    Clock::duration step = fuzz::kDefaultStep;
    if ((flags & fuzz::kClockBytes) != 0) {
      if (records.empty()) break;
      step = fuzz::clock_step(records.byte());
    }
    const std::uint8_t* record = nullptr;
    std::size_t length = 0;
    if (!records.next(record, length)) break;
    datagrams.push_back({record, length, step});
  }

  // The global session, the same for every input: only what a server could
  // change is reset.
  if (!session.udp_open) fuzz::open_global_socket();
  init_session(fuzz::kOwnUin, fuzz::kPassword);
  session.log_level = 4;
  session.cyrillic_conversion = flags & fuzz::kCyrillic;
  session.text_encoding =
      (flags & fuzz::kUtf8) != 0 ? TextEncoding::utf8 : TextEncoding::koi8_r;
  // Texts are UTF-8 only while conversion is on.
  fuzz::utf8_texts = (flags & fuzz::kUtf8) != 0 && (flags & fuzz::kCyrillic) != 0;
  session.seen_sequences.fill(0);
  session.last_status = kStatusOnline;
  session.login_pending = (flags & fuzz::kGlobalLoginAwaited) != 0;
  session.login_replied = false;
  clear_contacts();
  add_contact(1001);
  add_contact(1002);
  set_contact_visible(1002);
  {
    // One global call's worth: the default session's state as the record
    // says, its hooks served through the record's tables.
    Session::Impl& global = impl_of(default_session());
    detail::RecordSync call(global);
    for (const fuzz::Datagram& d : datagrams) {
      detail::ReceivedPacket packet;
      fuzz::fill(packet, d);
      fuzz::current = &packet;
      detail::dispatch_packet(global.state, packet);
      fuzz::current = nullptr;
      fuzz::drain_sink();
    }
  }

  fuzz::run_object(flags, datagrams);
  return 0;
}
