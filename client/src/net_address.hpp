// An IPv4 or IPv6 socket address held by value, and the numeric forms the
// library reads and prints: "192.0.2.1", "2001:db8::1", "[2001:db8::1]".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dovetel::detail {

class NetAddress {
 public:
  NetAddress() = default;
  // The first `size` bytes of a socket address of family AF_INET or
  // AF_INET6; anything else gives an empty address.
  static NetAddress from(const sockaddr* address, socklen_t size);
  // An IPv4 address, its four bytes first octet first.
  static NetAddress ipv4(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port);
  // An IPv6 address, its sixteen bytes in network order.
  static NetAddress ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
  // A numeric address: an IPv4 address in any form inet_aton takes
  // ("127.0.0.1", "127.1"), or an IPv6 address, bare or in brackets. Nothing
  // for a name, which must be looked up.
  static std::optional<NetAddress> parse_numeric(std::string_view host, std::uint16_t port);

  bool empty() const { return size_ == 0; }
  int family() const { return empty() ? AF_UNSPEC : storage_.ss_family; }
  bool is_ipv6() const { return family() == AF_INET6; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return size_; }

  std::uint16_t port() const;  // host byte order
  void set_port(std::uint16_t port);
  // The IPv4 address, first octet first: of an IPv4 address, or of an IPv6
  // address that maps one (::ffff:a.b.c.d). Nothing otherwise.
  std::optional<std::array<std::uint8_t, 4>> ipv4_bytes() const;
  // The IPv6 address bytes; nothing for an IPv4 address.
  std::optional<std::array<std::uint8_t, 16>> ipv6_bytes() const;

  // The same family, address and port (the IPv6 scope included).
  bool operator==(const NetAddress& other) const;
  bool operator!=(const NetAddress& other) const { return !(*this == other); }

  // "192.0.2.1:4000" or "[2001:db8::1]:4000"; "-" for an empty address.
  // Writes at most kTextSize bytes, the zero byte included.
  static constexpr std::size_t kTextSize = INET6_ADDRSTRLEN + 8;
  const char* text(char (&out)[kTextSize]) const;
  // The address alone, without port or brackets.
  const char* host_text(char (&out)[kTextSize]) const;

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port" into host and port. A
// bare IPv6 address ("::1") has no port part. `port` keeps its value when
// none is given; false when the text has a port that is not a number from 1
// to 65535, or an unclosed bracket.
bool split_host_port(std::string_view text, std::string_view& host, std::uint16_t& port);

}  // namespace dovetel::detail
