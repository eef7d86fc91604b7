/*
 * Converts client addresses between the system's socket form and one 18-byte form that can be
 * compared and hashed as plain bytes. IPv4 is folded into mapped IPv6 and a link-local interface
 * into the address bytes on the way in; to_socket and text undo both on the way out. The hash runs
 * over those bytes with a key shared by the whole process.
 */
#include "endpoint.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dovetel::server {

namespace {

// Bytes 0 to 11 of an IPv4 address held as IPv6: ::ffff:0:0/96.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// Where a link-local address keeps its interface.
constexpr std::size_t kScopeAt = 4;
constexpr std::size_t kScopeSize = 4;

// fe80::/10, as the system gives link-local addresses a scope.
bool link_local(const std::uint8_t* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

std::uint32_t read_be32(const std::uint8_t* p) {
  // Each byte is widened before its shift, as a byte of 128 or more shifted by 24 would not fit an
  // int. Bytes 127, 0, 0, 1 give 0x7F000001.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

const unsigned char* process_key() {
  // Made once, even with several threads, and never moved, so every EndpointHash can hold the same
  // pointer and get equal hashes. If the initialiser throws, the next call tries again.
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    std::array<unsigned char, crypto_shorthash_KEYBYTES> made{};
    crypto_shorthash_keygen(made.data());
    return made;
  }();
  return key.data();
}

}  // namespace

Endpoint Endpoint::ipv4(std::uint32_t address, std::uint16_t port) {
  Endpoint e;
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), e.address.begin());
  write_be32(e.address.data() + 12, address);
  e.port = port;
  return e;
}

// On false, out is left as it was. The size is checked along with the family, so a name too short
// for its family is refused.
bool Endpoint::from_socket(const SocketName& name, socklen_t size, Endpoint& out) {
  // The family is the first member of both: it may be read through either.
  if (name.v4.sin_family == AF_INET && size >= static_cast<socklen_t>(sizeof name.v4)) {
    out = ipv4(ntohl(name.v4.sin_addr.s_addr), ntohs(name.v4.sin_port));
    return true;
  }
  if (name.v6.sin6_family != AF_INET6 || size < static_cast<socklen_t>(sizeof name.v6)) {
    return false;
  }
  Endpoint e;
  std::memcpy(e.address.data(), name.v6.sin6_addr.s6_addr, e.address.size());
  e.port = ntohs(name.v6.sin6_port);
  if (link_local(e.address.data())) {
    const std::uint8_t* scope_bytes = e.address.data() + kScopeAt;
    // Bytes already in use here would be overwritten by the scope, and two different addresses
    // could become equal.
    if (std::any_of(scope_bytes, scope_bytes + kScopeSize, [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    write_be32(e.address.data() + kScopeAt, name.v6.sin6_scope_id);
  }
  out = e;
  return true;
}

bool Endpoint::is_ipv4() const {
  return std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.begin());
}

std::uint32_t Endpoint::ipv4() const { return is_ipv4() ? read_be32(address.data() + 12) : 0; }

std::uint32_t Endpoint::scope() const {
  return link_local(address.data()) ? read_be32(address.data() + kScopeAt) : 0;
}

socklen_t Endpoint::to_socket(int family, SocketName& out) const {
  // Clears the fields not set below, such as the padding of sockaddr_in and the IPv6 flow label.
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    if (!is_ipv4()) return 0;
    out.v4.sin_family = AF_INET;
    out.v4.sin_addr.s_addr = htonl(ipv4());
    out.v4.sin_port = htons(port);
    return sizeof out.v4;
  }
  // An IPv4 endpoint goes out in its mapped form, which is how a dual-stack socket addresses an
  // IPv4 client.
  out.v6.sin6_family = AF_INET6;
  std::memcpy(out.v6.sin6_addr.s6_addr, address.data(), address.size());
  out.v6.sin6_port = htons(port);
  if (link_local(address.data())) {
    out.v6.sin6_scope_id = scope();
    // The system takes the interface from sin6_scope_id, so the bytes that held it go back to
    // zero.
    std::memset(out.v6.sin6_addr.s6_addr + kScopeAt, 0, kScopeSize);
  }
  return sizeof out.v6;
}

Endpoint Endpoint::host_share() const {
  Endpoint share;
  // A link-local prefix holds its interface: each link is a /64 of its own.
  const std::size_t kept = is_ipv4() ? address.size() : 8;
  std::copy_n(address.begin(), kept, share.address.begin());
  return share;
}

std::string Endpoint::text() const {
  char host[INET6_ADDRSTRLEN] = "?";
  // "[", the address, "%" and a scope of up to 10 digits, "]:", a port of
  // up to 5 digits, the zero byte.
  char out[INET6_ADDRSTRLEN + 20];
  if (is_ipv4()) {
    inet_ntop(AF_INET, address.data() + 12, host, sizeof host);
    std::snprintf(out, sizeof out, "%s:%u", host, unsigned{port});
    return out;
  }
  // Worked on as a copy, so the interface can be removed from the printed address and shown after
  // the percent sign instead.
  std::uint8_t plain[16];
  std::memcpy(plain, address.data(), sizeof plain);
  const std::uint32_t interface = scope();
  if (link_local(plain)) std::memset(plain + kScopeAt, 0, kScopeSize);
  inet_ntop(AF_INET6, plain, host, sizeof host);
  if (interface != 0) {
    std::snprintf(out, sizeof out, "[%s%%%u]:%u", host, interface, unsigned{port});
  } else {
    std::snprintf(out, sizeof out, "[%s]:%u", host, unsigned{port});
  }
  return out;
}

EndpointHash::EndpointHash() : key_(process_key()) {}

std::uint64_t EndpointHash::key_of(const Endpoint& e) const noexcept {
  std::uint8_t out[crypto_shorthash_BYTES];
  // Reads the object's raw bytes, which works only while Endpoint has no padding: equal endpoints
  // must have equal bytes.
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(&e), sizeof e, key_);
  std::uint64_t value = 0;
  static_assert(sizeof value == crypto_shorthash_BYTES);
  std::memcpy(&value, out, sizeof value);
  return value;
}

}  // namespace dovetel::server
