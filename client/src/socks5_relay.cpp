/*
 * Builds the SOCKS5 UDP header that names the server and matches it against what comes back
 * through the relay. Sending and receiving share one helper for the header, so a reply is accepted
 * only with the same type, address and port bytes that an outgoing packet carries. No state is
 * kept between calls: buffers and lengths come from the caller, and the last two functions only
 * format text into the caller's array.
 */
#include "socks5_relay.hpp"

#include <cstdio>
#include <cstring>

namespace dovetel::detail {

namespace {

constexpr std::size_t kFragmentByte = 2;
constexpr std::size_t kAddressTypeByte = 3;
constexpr std::size_t kAddressOffset = 4;

// The prefix naming `server` (reserved and fragment bytes zero); its size,
// 0 for an empty address.
std::size_t write_prefix(const NetAddress& server, std::uint8_t (&out)[kRelayPrefixIpv6]) {
  std::size_t n = kAddressOffset;
  std::memset(out, 0, kAddressOffset);
  // IPv4 is asked first here and in relay_prefix_size; the same order keeps both on one size: 4 +
  // 4 + 2 = 10 bytes, or 4 + 16 + 2 = 22.
  if (const auto v4 = server.ipv4_bytes()) {
    out[kAddressTypeByte] = kAddressIpv4;
    std::memcpy(out + n, v4->data(), v4->size());
    n += v4->size();
  } else if (const auto v6 = server.ipv6_bytes()) {
    out[kAddressTypeByte] = kAddressIpv6;
    std::memcpy(out + n, v6->data(), v6->size());
    n += v6->size();
  } else {
    return 0;
  }
  // High byte first, as the network expects, whatever the host's byte order: port 4000 (0x0FA0)
  // goes out as 0F A0.
  const std::uint16_t port = server.port();
  out[n++] = static_cast<std::uint8_t>(port >> 8);
  out[n++] = static_cast<std::uint8_t>(port & 0xFF);
  return n;
}

}  // namespace

std::size_t relay_prefix_size(const NetAddress& server) {
  if (server.ipv4_bytes()) return kRelayPrefixIpv4;
  if (server.ipv6_bytes()) return kRelayPrefixIpv6;
  return 0;
}

std::size_t frame_for_relay(const NetAddress& server, const std::uint8_t* data, std::size_t length,
                            std::uint8_t* out) {
  if (length > kMaxProxiedPacket) return 0;
  // Built aside, so that an empty address leaves out untouched.
  std::uint8_t prefix[kRelayPrefixIpv6];
  const std::size_t size = write_prefix(server, prefix);
  if (size == 0) return 0;
  // size + length <= kRelayPrefixIpv6 + kMaxProxiedPacket = kRelayStagingSize.
  std::memcpy(out, prefix, size);
  // An empty packet may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) std::memcpy(out + size, data, length);
  return size + length;
}

Unframed unframe_from_relay(const NetAddress& server, const std::uint8_t* datagram,
                            std::size_t received, std::size_t whole_length,
                            std::size_t& payload_offset, std::size_t& payload_size) {
  if (whole_length > received) return Unframed::too_long;
  std::uint8_t expected[kRelayPrefixIpv6];
  // The tests below run in order: the length check keeps memcmp from reading past the received
  // bytes.
  const std::size_t size = write_prefix(server, expected);
  // The reserved bytes are not looked at; from the fragment byte on, the
  // prefix is the server's, byte for byte.
  if (size == 0 || received < size ||
      std::memcmp(datagram + kFragmentByte, expected + kFragmentByte, size - kFragmentByte) != 0) {
    return Unframed::not_from_server;
  }
  // With an IPv4 server, 110 bytes received give offset 10 and size 100; a bare prefix is ok too,
  // with size 0.
  payload_offset = size;
  payload_size = received - size;
  return Unframed::ok;
}

const char* relay_drop_line(Unframed why, std::size_t whole_length, char (&out)[kRelayLineSize]) {
  // Leaves an empty string for ok, which neither branch handles.
  out[0] = '\0';
  if (why == Unframed::too_long) {
    std::snprintf(out, kRelayLineSize,
                  "[SOCKS] Dropped a relayed datagram of %zu bytes: too long\n", whole_length);
  } else if (why == Unframed::not_from_server) {
    std::snprintf(out, kRelayLineSize, "%s",
                  "[SOCKS] Dropped a relayed datagram that does not come from the server\n");
  }
  return out;
}

const char* relay_oversize_line(std::size_t length, char (&out)[kRelayLineSize]) {
  std::snprintf(out, kRelayLineSize, "[SOCKS] A packet of %zu bytes does not fit the relay\n",
                length);
  return out;
}

}  // namespace dovetel::detail
