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
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "dovetel/client.hpp"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 4000;
  std::optional<dovetel::Uin> uin;  // none: register a new account
  std::string nick;
  std::string search;
  std::optional<dovetel::Uin> info;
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
  if (errno != 0 || end == text || *end != '\0' || value > max) usage("not a number in range");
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
      o.uin = static_cast<dovetel::Uin>(number(value, 0xFFFFFFFF));
    } else if (arg == "--nick") {
      o.nick = value;
    } else if (arg == "--search") {
      o.search = value;
    } else if (arg == "--info") {
      o.info = static_cast<dovetel::Uin>(number(value, 0xFFFFFFFF));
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
  return o;
}

std::string read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) usage("no password on standard input");
  return line;
}

// Handles the server's datagrams until `done` holds or ten seconds pass.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && dovetel::session.udp_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (dovetel::session.proxy_open) {
      pollfd proxy{dovetel::get_proxy_socket(), POLLIN, 0};
      if (poll(&proxy, 1, 0) == 1) dovetel::check_proxy_connection();
    }
    pollfd ready{dovetel::get_socket(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 200))) == 1) {
      dovetel::process_incoming();
    }
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string password = read_line();
  const std::string proxy_password = options.proxy_user.empty() ? "" : read_line();

  using namespace dovetel;
  bool logged_in = false;
  bool search_done = false;
  bool info_done = false;
  bool ext_info_done = false;
  session.log_level = 1;
  session.hooks.on_log = [](std::time_t, std::uint8_t level, const char* text) {
    std::printf("log %d: %s", level, text);
  };
  session.hooks.on_logged_in = [&] { logged_in = true; };
  session.hooks.on_disconnected = [] {
    std::puts("disconnected");
    std::exit(1);
  };
  session.hooks.on_user_found = [](Uin uin, const char* nick, const char* first, const char* last,
                                   const char* email, std::int8_t auth) {
    std::printf("found %lu nick=%s first=%s last=%s email=%s auth=%d\n",
                static_cast<unsigned long>(uin), nick, first, last, email, auth);
  };
  session.hooks.on_search_done = [&] { search_done = true; };
  session.hooks.on_info_reply = [&](Uin uin, const char* nick, const char* first, const char* last,
                                    const char* email, std::int8_t auth) {
    std::printf("info %lu nick=%s first=%s last=%s email=%s auth=%d\n",
                static_cast<unsigned long>(uin), nick, first, last, email, auth);
    info_done = true;
  };
  session.hooks.on_ext_info_reply = [&](Uin uin, const char* text1, std::uint16_t number1,
                                        std::int8_t flag1, const char* text2, std::uint16_t number2,
                                        std::int8_t flag2, const char* text3, const char* text4,
                                        const char* text5) {
    std::printf("details %lu %s/%u/%d %s/%u/%d %s %s %s\n", static_cast<unsigned long>(uin), text1,
                number1, flag1, text2, number2, flag2, text3, text4, text5);
    ext_info_done = true;
  };

  init_session(options.uin.value_or(0), password.c_str());
  if (!options.proxy_host.empty()) {
    set_proxy(options.proxy_host.c_str(), options.proxy_port, options.proxy_user.empty() ? 0 : 1,
              options.proxy_user.c_str(), proxy_password.c_str());
  }
  if (options.uin) {
    if (connect_server(options.host.c_str(), options.port) < 0) {
      std::puts("cannot connect");
      return 1;
    }
  } else {
    if (register_account(options.host.c_str(), options.port) != RegistrationResult::registered) {
      std::puts("no answer to the registration");
      return 1;
    }
    std::printf("registered as UIN %lu\n", static_cast<unsigned long>(session.own_uin));
  }

  login(kStatusOnline);
  if (!wait_until([&] { return logged_in; })) {
    std::puts("login not confirmed");
    return 1;
  }
  std::printf("logged in as UIN %lu\n", static_cast<unsigned long>(session.own_uin));

  if (!options.nick.empty()) {
    OwnInfo own;
    own.nick = options.nick.c_str();
    if (update_own_info(own) < 0) std::puts("own details refused");
  }
  if (!options.search.empty()) {
    search_by_names("", options.search.c_str(), "", "");
    if (!wait_until([&] { return search_done; })) std::puts("search not finished");
    std::puts("search done");
  }
  if (options.info) {
    request_info(*options.info);
    request_ext_info(*options.info);
    if (!wait_until([&] { return info_done && ext_info_done; })) std::puts("no details");
  }
  logout();
  disconnect_server();
  return 0;
}
