// echo-bot: two accounts in one process, on one poll loop, through the
// session object API (dovetel::Session). Each account logs in, greets the
// other with an acknowledged message, and answers every message it
// receives with an echo ("echo: <text>"), except echoes themselves, which
// would otherwise bounce between the two for ever.
//
// Each send carries a tag that on_acked and on_give_up give back, so the
// bot knows a greeting from an echo without keeping sequence numbers. The
// loop polls the descriptors that each session's sockets() names, and
// sleeps until the nearer of the two sessions' deadlines.
//
//   echo-bot --host H --port P --uin A --uin B
//
// The two passwords are the first two lines of standard input, A's first;
// they never appear on the command line or in the output. One line per
// event goes to standard output, library failures to standard error. The
// exit status is 0 once both greetings are acknowledged by the server and
// each account has received the other's echo of its greeting and has had
// its own echo acknowledged; 1 when a connection is lost or ended, a packet
// is given up, or the whole run takes longer than 20 seconds; 2 for a bad
// command line.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "dovetel/session.hpp"

namespace {

using dovetel::Uin;

constexpr auto kRunLimit = std::chrono::seconds(20);
constexpr std::string_view kEchoPrefix = "echo: ";
// The tags of what an account sends: its greeting, and its echoes, each
// with a number of its own from kFirstEchoTag on. The login takes no tag
// (0 in its events).
constexpr std::uint64_t kGreetingTag = 1;
constexpr std::uint64_t kFirstEchoTag = 2;

// One of the two accounts: its session and how far it has come.
struct Account {
  dovetel::Session session;
  Uin uin = 0;
  Uin peer = 0;  // the other account, which it greets
  bool logged_in = false;
  std::string greeting;  // what it sends the peer first
  bool greeting_acked = false;
  bool got_echo = false;  // the peer echoed the greeting back
  std::uint64_t next_echo_tag = kFirstEchoTag;
  std::size_t echoes_in_flight = 0;  // sent, neither acknowledged nor given up
  bool failed = false;

  bool echoed() const { return next_echo_tag != kFirstEchoTag; }
  bool done() const { return greeting_acked && got_echo && echoed() && echoes_in_flight == 0; }
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "echo-bot: %s\n"
               "usage: echo-bot --host H --port P --uin A --uin B\n"
               "The two passwords are read from standard input, one per line.\n",
               why);
  std::exit(2);
}

unsigned long number(const char* text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0 || value > max) {
    usage("not a number in range");
  }
  return value;
}

std::string read_password() {
  std::string line;
  if (!std::getline(std::cin, line) || line.empty()) usage("two passwords expected on stdin");
  return line;
}

// Sends the greeting; called when either account has logged in, it acts
// only once both have, so that the server delivers the greetings at once
// rather than storing them for later.
void greet(Account& account) {
  const dovetel::SendResult sent =
      account.session.send_message(account.peer, account.greeting.c_str(), kGreetingTag);
  if (!sent) {
    std::printf("%u: cannot send: %s\n", account.uin, sent.error.message().c_str());
    account.failed = true;
    return;
  }
  std::printf("%u: sent \"%s\" to %u, seq %u\n", account.uin, account.greeting.c_str(),
              account.peer, unsigned{sent.sequence});
}

// Sends the login; `sent.sequence` is what its on_acked will name.
void send_login(Account& account) {
  const dovetel::SendResult sent = account.session.login(dovetel::kStatusOnline);
  if (!sent) {
    std::printf("%u: cannot log in: %s\n", account.uin, sent.error.message().c_str());
    account.failed = true;
    return;
  }
  std::printf("%u: login sent, seq %u\n", account.uin, unsigned{sent.sequence});
}

// Installs the hooks of one account. Hooks run inside process() and
// on_timer() of its session; they capture the Account, which must
// therefore stay where it is (it is never moved).
void install_hooks(Account& self, Account& other) {
  dovetel::SessionHooks& hooks = self.session.hooks();

  // Failures only (level 1); the library never logs a password.
  self.session.set_log_level(1);
  hooks.on_log = [&self](std::time_t, std::uint8_t level, const char* text) {
    std::fprintf(stderr, "%u: log %u: %s", self.uin, unsigned{level}, text);
  };

  // A host name is looked up first: the connection opens later.
  hooks.on_connected = [&self] { send_login(self); };

  hooks.on_logged_in = [&self, &other] {
    self.logged_in = true;
    std::printf("%u: logged in\n", self.uin);
    if (other.logged_in) {  // the second of the two: both may greet now
      greet(self);
      greet(other);
    }
  };

  // Called once per connection; the socket is closed already.
  hooks.on_disconnected = [&self](const dovetel::DisconnectEvent& e) {
    std::printf("%u: connection %s\n", self.uin, dovetel::connection_status_name(e.status));
    self.failed = true;
  };

  // Every packet sent with acknowledgement (login, contact list, messages,
  // ...) ends in exactly one of on_acked and on_give_up, naming the
  // sequence number its send returned, the operation and the send's tag.
  hooks.on_acked = [&self](const dovetel::AckEvent& ack) {
    std::printf("%u: seq %u acknowledged after %d send(s) (%s, tag %llu)\n", self.uin,
                unsigned{ack.sequence}, ack.attempts, dovetel::operation_name(ack.operation),
                static_cast<unsigned long long>(ack.tag));
    if (ack.tag == kGreetingTag) self.greeting_acked = true;
    if (ack.tag >= kFirstEchoTag) --self.echoes_in_flight;
  };
  hooks.on_give_up = [&self](const dovetel::GiveUpEvent& gave_up) {
    std::printf("%u: seq %u given up after %d send(s) (%s, tag %llu)\n", self.uin,
                unsigned{gave_up.sequence}, gave_up.attempts,
                dovetel::operation_name(gave_up.operation),
                static_cast<unsigned long long>(gave_up.tag));
    self.failed = true;
  };

  hooks.on_message = [&self](const dovetel::MessageEvent& m) {
    // m.text points into the library's buffer: valid during this call only.
    const std::string_view text = m.text;
    std::printf("%u: received \"%s\" from %u%s\n", self.uin, m.text, m.from,
                m.stored ? " (stored)" : "");
    if (text.starts_with(kEchoPrefix)) {
      // An echo is never echoed; this one may be the answer to our greeting.
      if (m.from == self.peer && text.substr(kEchoPrefix.size()) == self.greeting) {
        self.got_echo = true;
      }
      return;
    }
    const std::string echo = std::string(kEchoPrefix) + m.text;
    const dovetel::SendResult sent =
        self.session.send_message(m.from, echo.c_str(), self.next_echo_tag);
    if (!sent) {
      // Too long to echo (the prefix makes it longer), or no connection.
      std::printf("%u: cannot echo: %s\n", self.uin, sent.error.message().c_str());
      self.failed = true;
      return;
    }
    ++self.next_echo_tag;
    ++self.echoes_in_flight;
    std::printf("%u: echoed \"%s\" to %u, seq %u\n", self.uin, echo.c_str(), m.from,
                unsigned{sent.sequence});
  };
}

constexpr std::size_t kMaxSockets = dovetel::Session::kMaxSockets;

// Writes the session's descriptors and what each waits for to `out` (room
// for kMaxSockets); returns how many.
std::size_t add_sockets(const dovetel::Session& session, pollfd* out) {
  std::array<dovetel::Session::SocketInterest, kMaxSockets> interest;
  const std::size_t n = session.sockets(interest.data(), interest.size());
  for (std::size_t k = 0; k < n; ++k) {
    const short events =
        static_cast<short>((interest[k].read ? POLLIN : 0) | (interest[k].write ? POLLOUT : 0));
    out[k] = pollfd{interest[k].fd, events, 0};
  }
  return n;
}

// Where one session's descriptors are in the poll array.
struct Watched {
  std::size_t first = 0;
  std::size_t count = 0;
};

// The smaller of two poll time-outs, where -1 means "none".
int smaller_timeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

int main(int argc, char** argv) {
  // Each line reaches a pipe or file as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string host;
  int port = 0;
  std::array<Account, 2> accounts;
  int uins = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const char* value = argv[++i];
    if (option == "--host") {
      host = value;
    } else if (option == "--port") {
      port = static_cast<int>(number(value, 65535));
    } else if (option == "--uin") {
      if (uins == 2) usage("exactly two --uin");
      accounts[static_cast<std::size_t>(uins++)].uin = static_cast<Uin>(number(value, 0xFFFFFFFF));
    } else {
      usage("unknown option");
    }
  }
  if (host.empty() || port == 0 || uins != 2) usage("--host, --port and two --uin are required");

  Account& a = accounts[0];
  Account& b = accounts[1];
  a.peer = b.uin;
  b.peer = a.uin;
  install_hooks(a, b);
  install_hooks(b, a);

  for (Account& account : accounts) {
    // The session keeps its own copy of the password; ours is wiped.
    std::string password = read_password();
    account.session.set_credentials(account.uin, password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    account.greeting = "hello from " + std::to_string(account.uin);
    if (const std::error_code e = account.session.connect(host.c_str(), port)) {
      std::printf("%u: cannot connect: %s\n", account.uin, e.message().c_str());
      return 1;
    }
  }
  for (Account& account : accounts) {
    // A numeric address is open at once; a name is looked up on the loop
    // below, and on_connected sends the login then. A new session sends
    // with acknowledgement: the login goes out again until the server
    // acknowledges it.
    if (account.session.status() == dovetel::ConnectionStatus::alive) send_login(account);
    if (account.failed) return 1;
  }

  // The event loop: wait for the descriptors of both sessions or the nearer
  // deadline of the two, let a session with a ready descriptor handle it,
  // then let both do what is due (resends, give-ups, keep-alives, steps of
  // connecting).
  const auto give_up_at = std::chrono::steady_clock::now() + kRunLimit;
  bool failed = false;
  while (!(a.done() && b.done())) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      std::printf("time-out after %lld s\n", static_cast<long long>(kRunLimit.count()));
      failed = true;
      break;
    }
    int timeout = smaller_timeout(a.session.timeout_ms(), b.session.timeout_ms());
    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));

    // Each session's descriptors, asked for anew on every turn: they
    // change while a session connects, and poll keeps no set between
    // calls anyway.
    std::array<Watched, 2> watched;
    std::array<pollfd, 2 * kMaxSockets> ready{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      watched[i].first = n;
      watched[i].count = add_sockets(accounts[i].session, ready.data() + n);
      n += watched[i].count;
    }
    if (poll(ready.data(), n, timeout) < 0) {
      if (errno == EINTR) continue;  // a signal: just wait again
      std::perror("poll");
      failed = true;
      break;
    }
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      // Any event, POLLERR too: a refused datagram shows there, and
      // process() reports it.
      const auto first = ready.begin() + static_cast<std::ptrdiff_t>(watched[i].first);
      if (std::any_of(first, first + static_cast<std::ptrdiff_t>(watched[i].count),
                      [](const pollfd& p) { return p.revents != 0; })) {
        accounts[i].session.process();
      }
    }
    for (Account& account : accounts) account.session.on_timer();

    if (a.failed || b.failed) {
      failed = true;
      break;
    }
  }

  for (Account& account : accounts) {
    if (account.session.status() == dovetel::ConnectionStatus::alive) account.session.logout();
    // The sessions' destructors close the sockets.
  }
  if (!failed) std::puts("done: both greetings and both echoes acknowledged");
  return failed ? 1 : 0;
}
