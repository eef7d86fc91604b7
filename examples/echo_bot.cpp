// echo-bot: two accounts in one process, on one poll loop, through the
// session object API (dovetel::Session). Each account logs in, greets the
// other with an acknowledged message, and answers every message it
// receives with an echo ("echo: <text>"), except echoes themselves, which
// would otherwise bounce between the two for ever.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "dovetel/session.hpp"

namespace {

using dovetel::Uin;

constexpr auto kRunLimit = std::chrono::seconds(20);
constexpr std::string_view kEchoPrefix = "echo: ";

// One of the two accounts: its session and how far it has come.
struct Account {
  dovetel::Session session;
  Uin uin = 0;
  Uin peer = 0;  // the other account, which it greets
  bool logged_in = false;
  std::string greeting;  // what it sends the peer first
  bool greeting_sent = false;
  std::uint16_t greeting_sequence = 0;
  bool greeting_acked = false;
  bool got_echo = false;                   // the peer echoed the greeting back
  bool echoed = false;                     // it has echoed at least one message
  std::set<std::uint16_t> unacked_echoes;  // sequence numbers of echoes in flight
  bool failed = false;

  bool done() const { return greeting_acked && got_echo && echoed && unacked_echoes.empty(); }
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
      account.session.send_message(account.peer, account.greeting.c_str());
  if (!sent) {
    std::printf("%u: cannot send: %s\n", account.uin, sent.error.message().c_str());
    account.failed = true;
    return;
  }
  account.greeting_sent = true;
  account.greeting_sequence = sent.sequence;
  std::printf("%u: sent \"%s\" to %u, seq %u\n", account.uin, account.greeting.c_str(),
              account.peer, unsigned{sent.sequence});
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
  // sequence number its send returned.
  hooks.on_acked = [&self](const dovetel::AckEvent& ack) {
    std::printf("%u: seq %u acknowledged after %d send(s)\n", self.uin, unsigned{ack.sequence},
                ack.attempts);
    if (self.greeting_sent && ack.sequence == self.greeting_sequence) self.greeting_acked = true;
    self.unacked_echoes.erase(ack.sequence);
  };
  hooks.on_give_up = [&self](const dovetel::GiveUpEvent& gave_up) {
    std::printf("%u: seq %u given up after %d send(s)\n", self.uin, unsigned{gave_up.sequence},
                gave_up.attempts);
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
    const dovetel::SendResult sent = self.session.send_message(m.from, echo.c_str());
    if (!sent) {
      // Too long to echo (the prefix makes it longer), or no connection.
      std::printf("%u: cannot echo: %s\n", self.uin, sent.error.message().c_str());
      self.failed = true;
      return;
    }
    self.echoed = true;
    self.unacked_echoes.insert(sent.sequence);
    std::printf("%u: echoed \"%s\" to %u, seq %u\n", self.uin, echo.c_str(), m.from,
                unsigned{sent.sequence});
  };
}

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
    // A new session sends with acknowledgement: the login goes out again
    // until the server acknowledges it, and on_acked names its sequence.
    const dovetel::SendResult sent = account.session.login(dovetel::kStatusOnline);
    if (!sent) {
      std::printf("%u: cannot log in: %s\n", account.uin, sent.error.message().c_str());
      return 1;
    }
    std::printf("%u: login sent, seq %u\n", account.uin, unsigned{sent.sequence});
  }

  // The event loop: wait for either socket or the nearer deadline of the
  // two sessions, read what has come, then let both sessions do what is
  // due (resends, give-ups, keep-alives).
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

    // fd() is -1 once a connection is closed, and poll skips it.
    std::array<pollfd, 2> ready{{{a.session.fd(), POLLIN, 0}, {b.session.fd(), POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), timeout) < 0) {
      if (errno == EINTR) continue;  // a signal: just wait again
      std::perror("poll");
      failed = true;
      break;
    }
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      // POLLERR too: a refused datagram shows there, and process() reports it.
      if ((ready[i].revents & (POLLIN | POLLERR)) != 0) accounts[i].session.process();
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
