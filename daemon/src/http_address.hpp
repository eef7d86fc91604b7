// Where doveteld's HTTP front listens: "--http [ADDR:]PORT".
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace dovetel::daemon {

// An address to listen on. Only numeric addresses: a host name would make
// the daemon's reach depend on what a resolver says at its start.
struct HttpAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  // As logs and messages show it: "127.0.0.1:8080", "[::1]:8080".
  std::string text;
};

// "PORT" (the loopback address, 127.0.0.1), "IPV4:PORT" or "[IPV6]:PORT".
// PORT is 0 to 65535 in decimal; 0 takes any free port. Nothing for any
// other form.
std::optional<HttpAddress> parse_http_address(std::string_view text);

// The address's text with `port` in place of its own (what port 0 became).
std::string with_port(const HttpAddress& address, unsigned port);

}  // namespace dovetel::daemon
