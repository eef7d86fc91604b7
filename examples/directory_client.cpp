// An application of the dovetel library beside the dovetel program: it
// registers a new account on a server (or logs in with a given one),
// publishes its nick, searches the directory by nick, asks for a user's
// details, and prints every answer as its hook receives it. Everything can
// go through a SOCKS5 proxy.
//
//   directory-client --host H --port P [--uin N] [--nick NICK]
//                    [--search NICK] [--info UIN] [--proxy HOST:PORT [--proxy-user U]]
//
// The account's password is the first line of standard input; with
// --proxy-user the proxy's password is the second. Neither ever appears on
// the command line or in the output.
//
// It is one dovetel::Session on one poll loop, and nothing in it waits
// but poll: the name lookups and the proxy's negotiation run as the loop
// calls process() and on_timer(), the registration is a request like any
// other (on_registered brings the UIN, on_give_up its end without one), and
// each directory request carries a tag that its acknowledgement or give-up
// names. The run ends once every answer is in: exit status 0; 1 when the
// connection, the registration or the login fails, a request is given up,
// or the run takes longer than 30 seconds; 2 for a bad command line.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "dovetel/session.hpp"

namespace {

using dovetel::Uin;

constexpr auto kRunLimit = std::chrono::seconds(30);

// What each request is, as its acknowledgement and give-up name it.
enum Tag : std::uint64_t {
  kRegistrationTag = 1,
  kOwnDetailsTag,
  kSearchTag,
  kInfoTag,
  kExtInfoTag,
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 4000;
  std::optional<Uin> uin;  // none: register a new account
  std::string nick;
  std::string search;
  std::optional<Uin> info;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::string proxy_user;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "directory-client: %s\n"
               "usage: directory-client --host H --port P [--uin N] [--nick NICK] "
               "[--search NICK] [--info UIN] [--proxy HOST:PORT [--proxy-user U]]\n"
               "The password is read from standard input.\n",
               why);
  std::exit(2);
}

unsigned long number(const char* text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) {
    usage("not a number in range");
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const char* value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = static_cast<int>(number(value, 65535));
    } else if (arg == "--uin") {
      o.uin = static_cast<Uin>(number(value, 0xFFFFFFFF));
    } else if (arg == "--nick") {
      o.nick = value;
    } else if (arg == "--search") {
      o.search = value;
    } else if (arg == "--info") {
      o.info = static_cast<Uin>(number(value, 0xFFFFFFFF));
    } else if (arg == "--proxy") {
      const char* colon = std::strrchr(value, ':');
      if (colon == nullptr) usage("--proxy takes HOST:PORT");
      o.proxy_host.assign(value, colon);
      o.proxy_port = static_cast<std::uint16_t>(number(colon + 1, 65535));
    } else if (arg == "--proxy-user") {
      o.proxy_user = value;
    } else {
      usage("unknown option");
    }
  }
  if (o.host.empty() || o.port == 0) usage("--host and --port name the server");
  return o;
}

std::string read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) usage("no password on standard input");
  return line;
}

// The session, what the run waits for, and how it ended.
class Client {
 public:
  explicit Client(Options options) : options_(std::move(options)) { install_hooks(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int run(const std::string& password, const std::string& proxy_password);

 private:
  void install_hooks();
  void begin();
  void log_in();
  void send_requests();
  void finish_if_done();
  void fail(const char* line) {
    std::puts(line);
    failed_ = true;
  }

  Options options_;
  dovetel::Session session_;
  bool logged_in_ = false;
  // Requests sent and not answered yet.
  bool own_details_pending_ = false;
  bool search_pending_ = false;
  bool info_pending_ = false;
  bool ext_info_pending_ = false;
  bool done_ = false;
  bool failed_ = false;
};

void Client::install_hooks() {
  dovetel::SessionHooks& hooks = session_.hooks();
  // Failures only; the library never logs a password.
  session_.set_log_level(1);
  hooks.on_log = [](std::time_t, std::uint8_t level, const char* text) {
    std::printf("log %d: %s", level, text);
  };
  // A name, or a proxy, is dealt with on the loop first.
  hooks.on_connected = [this] { begin(); };
  hooks.on_disconnected = [this](const dovetel::DisconnectEvent& e) {
    std::printf("disconnected: %s\n", e.reason.message().c_str());
    failed_ = true;
  };
  hooks.on_registered = [this](Uin uin) {
    std::printf("registered as UIN %lu\n", static_cast<unsigned long>(uin));
    log_in();
  };
  hooks.on_logged_in = [this] {
    logged_in_ = true;
    std::printf("logged in as UIN %lu\n", static_cast<unsigned long>(session_.uin()));
    send_requests();
  };
  hooks.on_acked = [this](const dovetel::AckEvent& ack) {
    // The other requests end with their answers, not their acknowledgements.
    if (ack.tag == kOwnDetailsTag) {
      own_details_pending_ = false;
      std::puts("own details acknowledged");
    }
  };
  hooks.on_give_up = [this](const dovetel::GiveUpEvent& g) {
    switch (g.tag) {
      case kRegistrationTag:
        return fail("no answer to the registration");
      case kOwnDetailsTag:
        return fail("own details not acknowledged");
      case kSearchTag:
        return fail("search not finished");
      case kInfoTag:
      case kExtInfoTag:
        return fail("no details");
      default:
        if (g.operation == dovetel::Operation::login) return fail("login not confirmed");
        std::printf("%s given up\n", dovetel::operation_name(g.operation));
        return;
    }
  };
  hooks.on_user_found = [](const dovetel::UserInfoEvent& u) {
    std::printf("found %lu nick=%s first=%s last=%s email=%s auth=%d\n",
                static_cast<unsigned long>(u.uin), u.nick, u.first_name, u.last_name, u.email,
                u.auth_flag);
  };
  hooks.on_search_done = [this] {
    if (!search_pending_) return;
    search_pending_ = false;
    std::puts("search done");
  };
  hooks.on_info_reply = [this](const dovetel::UserInfoEvent& u) {
    std::printf("info %lu nick=%s first=%s last=%s email=%s auth=%d\n",
                static_cast<unsigned long>(u.uin), u.nick, u.first_name, u.last_name, u.email,
                u.auth_flag);
    if (options_.info && u.uin == *options_.info) info_pending_ = false;
  };
  hooks.on_ext_info_reply = [this](const dovetel::ExtInfoEvent& e) {
    std::printf("details %lu %s/%u/%d %s/%u/%d %s %s %s\n", static_cast<unsigned long>(e.uin),
                e.text1, e.number1, e.flag1, e.text2, e.number2, e.flag2, e.text3, e.text4,
                e.text5);
    if (options_.info && e.uin == *options_.info) ext_info_pending_ = false;
  };
}

// The connection is open: a registration first, or the login.
void Client::begin() {
  if (options_.uin) return log_in();
  const dovetel::SendResult sent = session_.send_registration(kRegistrationTag);
  if (!sent) {
    std::printf("cannot register: %s\n", sent.error.message().c_str());
    failed_ = true;
  }
}

void Client::log_in() {
  const dovetel::SendResult sent = session_.login(dovetel::kStatusOnline);
  if (!sent) {
    std::printf("cannot log in: %s\n", sent.error.message().c_str());
    failed_ = true;
  }
}

void Client::send_requests() {
  if (!options_.nick.empty()) {
    dovetel::OwnInfo own;
    own.nick = options_.nick.c_str();
    const dovetel::SendResult sent = session_.update_own_info(own, kOwnDetailsTag);
    own_details_pending_ = static_cast<bool>(sent);
    if (!sent) std::printf("own details refused: %s\n", sent.error.message().c_str());
  }
  if (!options_.search.empty()) {
    const dovetel::SendResult sent =
        session_.search_by_names("", options_.search.c_str(), "", "", kSearchTag);
    search_pending_ = static_cast<bool>(sent);
    if (!sent) std::printf("search refused: %s\n", sent.error.message().c_str());
  }
  if (options_.info) {
    const dovetel::SendResult info = session_.request_info(*options_.info, kInfoTag);
    info_pending_ = static_cast<bool>(info);
    const dovetel::SendResult ext = session_.request_ext_info(*options_.info, kExtInfoTag);
    ext_info_pending_ = static_cast<bool>(ext);
    if (!info || !ext) {
      std::printf("details refused: %s\n", (!info ? info : ext).error.message().c_str());
    }
  }
}

void Client::finish_if_done() {
  if (!logged_in_ || own_details_pending_ || search_pending_ || info_pending_ ||
      ext_info_pending_) {
    return;
  }
  session_.logout();
  session_.disconnect();
  done_ = true;
}

int Client::run(const std::string& password, const std::string& proxy_password) {
  session_.set_credentials(options_.uin.value_or(0), password.c_str());
  if (!options_.proxy_host.empty()) {
    const bool auth = !options_.proxy_user.empty();
    if (const std::error_code e =
            session_.set_proxy(options_.proxy_host.c_str(), options_.proxy_port, auth,
                               options_.proxy_user.c_str(), proxy_password.c_str())) {
      std::printf("proxy settings refused: %s\n", e.message().c_str());
      return 2;
    }
  }
  if (const std::error_code e = session_.connect(options_.host.c_str(), options_.port)) {
    std::printf("cannot connect: %s\n", e.message().c_str());
    return 1;
  }
  // A numeric address without a proxy is open at once.
  if (session_.status() == dovetel::ConnectionStatus::alive) begin();

  const auto give_up_at = std::chrono::steady_clock::now() + kRunLimit;
  while (!done_ && !failed_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      std::printf("time-out after %lld s\n", static_cast<long long>(kRunLimit.count()));
      return 1;
    }
    const int due = session_.timeout_ms();
    const int timeout = due < 0 ? static_cast<int>(left) : std::min(due, static_cast<int>(left));
    // The descriptors now: the UDP socket, and while connecting, the name
    // lookup's sockets or the proxy's connection (to write to while it
    // opens); the proxy's connection stays for as long as its relay.
    std::array<dovetel::Session::SocketInterest, dovetel::Session::kMaxSockets> interest;
    const std::size_t n = session_.sockets(interest.data(), interest.size());
    std::array<pollfd, dovetel::Session::kMaxSockets> ready{};
    for (std::size_t i = 0; i < n; ++i) {
      ready[i] = pollfd{
          interest[i].fd,
          static_cast<short>((interest[i].read ? POLLIN : 0) | (interest[i].write ? POLLOUT : 0)),
          0};
    }
    const int events = poll(ready.data(), n, timeout);
    if (events < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      return 1;
    }
    if (events > 0) session_.process();
    session_.on_timer();
    finish_if_done();
  }
  return failed_ ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line reaches a pipe or file as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = parse(argc, argv);
  std::string password = read_line();
  std::string proxy_password = options.proxy_user.empty() ? "" : read_line();
  Client client(std::move(options));
  const int status = client.run(password, proxy_password);
  // The session keeps copies of its own; these go.
  std::fill(password.begin(), password.end(), '\0');
  std::fill(proxy_password.begin(), proxy_password.end(), '\0');
  return status;
}
