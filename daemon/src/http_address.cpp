/*
 * Parses a listening address into a socket address ready for bind() plus a display text. The text
 * is split into host and port, the port is range-checked, and inet_pton() accepts numeric hosts
 * only, so no name lookup takes place.
 */
#include "http_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace dovetel::daemon {
namespace {

std::optional<unsigned> parse_port(std::string_view text) {
  // Five digits are enough for 65535 and cannot overflow `unsigned`.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check rejects trailing characters: "80a" stops at the "a".
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<HttpAddress> parse_http_address(std::string_view text) {
  std::string_view host = "127.0.0.1";
  std::string_view port_text = text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // For "[::1]:8080" `close` is 4, so the host is "::1" and the port starts at index 6; "[::1]"
    // alone is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // A bare IPv6 address with a port is ambiguous ("::1:8080"): brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  const auto port = parse_port(port_text);
  // An empty host, as in ":8080", is refused rather than read as the default.
  if (!port || host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton() needs a terminated string, which a view does not guarantee.
  const std::string host_text(host);
  HttpAddress result;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(*port));
    if (inet_pton(AF_INET6, host_text.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&result.address, &a, sizeof a);
    result.length = sizeof a;
    result.text = "[" + host_text + "]:" + std::to_string(*port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(*port));
    if (inet_pton(AF_INET, host_text.c_str(), &a.sin_addr) != 1) return std::nullopt;
    std::memcpy(&result.address, &a, sizeof a);
    result.length = sizeof a;
    result.text = host_text + ":" + std::to_string(*port);
  }
  return result;
}

std::string with_port(const HttpAddress& address, unsigned port) {
  // The last colon is the one before the port, even in IPv6: "[::1]:0" with 8080 gives
  // "[::1]:8080".
  const std::size_t colon = address.text.rfind(':');
  return address.text.substr(0, colon + 1) + std::to_string(port);
}

}  // namespace dovetel::daemon
