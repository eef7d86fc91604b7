// The prefix every datagram carries through a SOCKS5 UDP relay: the
// server's address in front of each packet going out, and checked and
// taken off each datagram coming in. IPv4 servers (and IPv6 addresses that
// map one) are named with address type 1 in 10 bytes, IPv6 servers with
// address type 4 in 22 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dovetel/protocol.hpp"
#include "net_address.hpp"

namespace dovetel::detail {

// SOCKS5 address types, as the association request, its reply and every
// relayed datagram name them.
inline constexpr std::uint8_t kAddressIpv4 = 1;
inline constexpr std::uint8_t kAddressIpv6 = 4;

inline constexpr std::size_t kRelayPrefixIpv4 = 10;
inline constexpr std::size_t kRelayPrefixIpv6 = 22;
static_assert(kRelayPrefixIpv4 == kProxyPrefixSize);
// A packet of at most kMaxProxiedPacket bytes behind the longest prefix.
inline constexpr std::size_t kRelayStagingSize = kRelayPrefixIpv6 + kMaxProxiedPacket;
// A received datagram: the longest prefix and what the receiving side
// asks for.
inline constexpr std::size_t kRelayReceiveStagingSize = kRelayPrefixIpv6 + kReceiveBufferSize;

// 10 for an IPv4 server, 22 for an IPv6 one; 0 for an empty address.
std::size_t relay_prefix_size(const NetAddress& server);

// Writes the prefix naming `server` and the packet into out, which holds
// kRelayStagingSize bytes; returns the size. 0, with nothing written, for a
// packet longer than kMaxProxiedPacket or an empty address.
std::size_t frame_for_relay(const NetAddress& server, const std::uint8_t* data, std::size_t length,
                            std::uint8_t* out);

enum class Unframed { ok, too_long, not_from_server };

// Checks one datagram from the relay: `received` bytes were read of a
// datagram of `whole_length` bytes (recv's result with MSG_TRUNC). The
// caller reads at most relay_prefix_size(server) + the payload it takes, so
// a datagram longer than what was read is too long, whatever its prefix.
// Only the server speaks through the relay: the prefix must name it, with
// the fragment byte 0. On ok, the payload lies at payload_offset and is
// payload_size bytes long (both untouched otherwise).
Unframed unframe_from_relay(const NetAddress& server, const std::uint8_t* datagram,
                            std::size_t received, std::size_t whole_length,
                            std::size_t& payload_offset, std::size_t& payload_size);

// The level-2 lines of the relayed path, written into out.
inline constexpr std::uint8_t kRelayLineLevel = 2;
inline constexpr std::size_t kRelayLineSize = 96;  // the longest line with a 20-digit size
// A datagram dropped as `why` says ("" for ok).
const char* relay_drop_line(Unframed why, std::size_t whole_length, char (&out)[kRelayLineSize]);
// A packet longer than kMaxProxiedPacket, refused rather than cut.
const char* relay_oversize_line(std::size_t length, char (&out)[kRelayLineSize]);

}  // namespace dovetel::detail
