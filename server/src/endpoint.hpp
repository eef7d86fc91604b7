// A client's address: an IPv4 or IPv6 address and a port, as the socket
// reports it, held by value in 18 bytes; the socket addresses it is read
// from and written to; and the keyed hash under which the server's tables
// keep it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace dovetel::server {

// Room for a socket address of either family, as recvmmsg fills it and
// sendmmsg takes it. Both members start with their family.
union SocketName {
  sockaddr_in v4;
  sockaddr_in6 v6;
};

struct Endpoint {
  // The address as IPv6 bytes, first byte first; an IPv4 address as
  // ::ffff:a.b.c.d, so that an IPv4 client is the same endpoint whether it
  // reaches an IPv4 socket or a dual-stack one. A link-local address
  // (fe80::/64) keeps the interface it came in on, the socket's scope, in
  // its bytes 4 to 7, which are zero in every such address.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;  // host order

  // An IPv4 address and a port, both in host order.
  static Endpoint ipv4(std::uint32_t address, std::uint16_t port);
  // The sender a socket reported: false for another family, and for a
  // link-local address outside fe80::/64, whose interface cannot be kept.
  static bool from_socket(const SocketName& name, socklen_t size, Endpoint& out);

  // Whether this is an IPv4 address (held as ::ffff:a.b.c.d).
  bool is_ipv4() const;
  // The IPv4 address in host order; 0 (0.0.0.0) for an IPv6 address.
  std::uint32_t ipv4() const;
  // The interface of a link-local address; 0 for any other.
  std::uint32_t scope() const;

  // The socket address for a socket of this family (AF_INET or AF_INET6):
  // its size, or 0 when an IPv4 socket cannot reach an IPv6 address.
  socklen_t to_socket(int family, SocketName& out) const;

  // What the limits on one client's share count (logins and registrations
  // per address): an IPv4 address whole, an IPv6 address by its /64
  // prefix, which one host holds whole; never the port. Two endpoints
  // count as one client there when their shares are equal.
  Endpoint host_share() const;

  // "127.0.0.1:40000" for IPv4, "[2001:db8::1]:40000" for IPv6,
  // "[fe80::1%2]:40000" for a link-local address on interface 2.
  std::string text() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

static_assert(sizeof(Endpoint) == 18);
static_assert(std::is_trivially_copyable_v<Endpoint>);
// Hashed as its bytes: no padding.
static_assert(std::has_unique_object_representations_v<Endpoint>);

// The hash of the tables keyed by client address: SipHash-2-4 under a
// random key of this process, so that someone who forges source addresses
// cannot pick ones that pile up in one bucket.
class EndpointHash {
 public:
  // Makes the process's key on first use; throws std::runtime_error when
  // libsodium cannot be initialised.
  EndpointHash();
  // The whole 64-bit keyed hash: also a key for the rate limiters, where
  // two addresses share a bucket only by a chance of one in 2^64.
  std::uint64_t key_of(const Endpoint& e) const noexcept;
  std::size_t operator()(const Endpoint& e) const noexcept {
    return static_cast<std::size_t>(key_of(e));
  }

 private:
  const unsigned char* key_;
};

}  // namespace dovetel::server
