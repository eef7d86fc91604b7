/*
 * Holds an IPv4 or IPv6 socket address in one storage block and converts it to and from bytes and
 * text. Raw bytes and parsed text end in from(), the one place where size_ becomes nonzero; while
 * it is zero, family() gives AF_UNSPEC, and the accessors branch on family() before they
 * reinterpret the storage. Ports stay in network order inside and are swapped on the way in and
 * out. split_host_port only cuts text and leaves brackets on the host, which parse_numeric strips.
 */
#include "net_address.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace dovetel::detail {

NetAddress NetAddress::from(const sockaddr* address, socklen_t size) {
  NetAddress a;
  if (address == nullptr) return a;
  // The size is checked before the copy, so a truncated structure gives an empty address instead
  // of a read past its end.
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.storage_, address, sizeof(sockaddr_in));
    // The structure's own size is recorded, not the caller's: an AF_INET address passed in a
    // larger sockaddr_storage still ends up with sizeof(sockaddr_in).
    a.size_ = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6 &&
             size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.storage_, address, sizeof(sockaddr_in6));
    a.size_ = sizeof(sockaddr_in6);
  }
  return a;
}

NetAddress NetAddress::ipv4(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The bytes are in network order already and are copied as they stand; only the port needs
  // htons.
  std::memcpy(&in.sin_addr.s_addr, bytes.data(), 4);
  in.sin_port = htons(port);
  return from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

NetAddress NetAddress::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  // Zeroing leaves the scope at 0, which matters because operator== compares it.
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  std::memcpy(in.sin6_addr.s6_addr, bytes.data(), 16);
  in.sin6_port = htons(port);
  return from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

std::optional<NetAddress> NetAddress::parse_numeric(std::string_view host, std::uint16_t port) {
  // The size test comes first because front() and back() are undefined on an empty view.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // INET6_ADDRSTRLEN is 46 with the zero byte, so at most 45 characters pass; "[]" is empty by now
  // and gives nothing.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // The C parsers need a terminated string, which a string_view does not promise.
  const std::string text(host);
  if (!bracketed) {
    in_addr v4{};
    // inet_aton returns nonzero on success; "127.1" yields the bytes 127, 0, 0, 1.
    if (inet_aton(text.c_str(), &v4) != 0) {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &v4.s_addr, 4);
      return ipv4(bytes, port);
    }
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return ipv6(bytes, port);
  }
  return std::nullopt;
}

std::uint16_t NetAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

// An empty address matches neither family and stays unchanged.
void NetAddress::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::optional<std::array<std::uint8_t, 4>> NetAddress::ipv4_bytes() const {
  std::array<std::uint8_t, 4> bytes{};
  if (family() == AF_INET) {
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
    return bytes;
  }
  if (family() == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::memcpy(bytes.data(), a.s6_addr + 12, 4);
      return bytes;
    }
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 16>> NetAddress::ipv6_bytes() const {
  if (family() != AF_INET6) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr.s6_addr,
              16);
  return bytes;
}

bool NetAddress::operator==(const NetAddress& other) const {
  if (family() != other.family()) return false;
  // Fields are compared one by one, so padding and the IPv6 flow label cannot make equal addresses
  // differ.
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
           a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id;
  }
  return true;  // both empty
}

const char* NetAddress::host_text(char (&out)[kTextSize]) const {
  out[0] = '\0';
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, out, kTextSize);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, out,
              kTextSize);
  } else {
    std::snprintf(out, kTextSize, "-");
  }
  return out;
}

const char* NetAddress::text(char (&out)[kTextSize]) const {
  char host[kTextSize];
  host_text(host);
  if (family() == AF_INET) {
    std::snprintf(out, kTextSize, "%.*s:%u", INET_ADDRSTRLEN, host, unsigned{port()});
  } else if (family() == AF_INET6) {
    // The longest result fills the buffer exactly: 1 for the bracket, 45 for the host, 2 for "]:",
    // 5 for the port and 1 for the zero byte make 54, which is kTextSize.
    std::snprintf(out, kTextSize, "[%.*s]:%u", INET6_ADDRSTRLEN - 1, host, unsigned{port()});
  } else {
    std::snprintf(out, kTextSize, "-");
  }
  return out;
}

// The host is assigned before the port is checked, so it may have changed when the result is
// false; the port is written only on full success.
bool split_host_port(std::string_view text, std::string_view& host, std::uint16_t& port) {
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host: "[::1]:80" gives "[::1]" and port 80.
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port_text = rest.substr(1);
  } else {
    const std::size_t colon = text.find(':');
    // Two colons or more: a bare IPv6 address, which has no port part.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      host = text;
      return true;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check. A colon with nothing after it is refused.
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // "65536" has five digits but fails here, while "00080" passes as 80.
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace dovetel::detail
