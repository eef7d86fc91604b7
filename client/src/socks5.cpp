// The SOCKS5 proxy: its settings, the UDP association negotiated on a TCP
// connection to the proxy, and the prefix of every relayed datagram.
#include "socks5.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "session_state.hpp"
#include "log.hpp"
#include "transport.hpp"

namespace dovetel::detail {

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPassword = 2;
constexpr std::uint8_t kCommandUdpAssociate = 3;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::size_t kMaxCredential = 255;  // one length byte each
constexpr std::size_t kAssociationReplySize = 10;

// Every read of the negotiation waits at most this long for the proxy.
constexpr int kReplyTimeoutMs = 10'000;

// Datagrams through the relay are staged here with their prefix: a client
// packet of at most kMaxProxiedPacket bytes going out, and coming in at most
// what the receiving side asks for (kReceiveBufferSize).
constexpr std::size_t kSendStagingSize = kProxyPrefixSize + kMaxProxiedPacket;      // 1024
constexpr std::size_t kReceiveStagingSize = kProxyPrefixSize + kReceiveBufferSize;  // 1040

const char* association_failure(int code) {
  static constexpr const char* kLines[] = {
      nullptr,
      "[SOCKS] General SOCKS server failure\n",
      "[SOCKS] Connection not allowed by ruleset\n",
      "[SOCKS] Network unreachable\n",
      "[SOCKS] Host unreachable\n",
      "[SOCKS] Connection refused\n",
      "[SOCKS] TTL expired\n",
      "[SOCKS] Command not supported\n",
      "[SOCKS] Address type not supported\n",
  };
  if (code >= 1 && code <= 8) return kLines[code];
  return "[SOCKS] Unknown SOCKS server failure\n";
}

enum class ReadOutcome { complete, short_read, timed_out };

// Reads exactly `size` bytes from the proxy, however the stream splits them,
// within kReplyTimeoutMs. `got` tells how many arrived.
ReadOutcome read_reply(SessionState& s, std::uint8_t* out, std::size_t size, std::size_t& got) {
  got = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadOutcome::timed_out;
    pollfd ready{s.proxy_socket, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return ReadOutcome::timed_out;
    if (n < 0) return ReadOutcome::short_read;
    const ssize_t r = read(s.proxy_socket, out + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ReadOutcome::short_read;
    got += static_cast<std::size_t>(r);
  }
  return ReadOutcome::complete;
}

void send_to_proxy(SessionState& s, const std::uint8_t* data, std::size_t size) {
  // The proxy's answer tells whether the request arrived.
  [[maybe_unused]] const ssize_t ignored = write(s.proxy_socket, data, size);
}

// Ends a failed negotiation: the line, and the TCP connection closed.
std::optional<sockaddr_in> fail(SessionState& s, const char* line) {
  log_text(s, 1, line);
  close_proxy_socket(s);
  return std::nullopt;
}

const char* kTimeoutLine = "[SOCKS] The proxy did not answer within 10 seconds\n";

bool offers_password(const ProxyConfig& proxy) {
  return proxy.use_auth && proxy.user && !proxy.user->empty() && proxy.password &&
         !proxy.password->empty();
}

}  // namespace

bool set_proxy(SessionState& s, const char* host, std::uint16_t port, int use_auth,
               const char* user, const char* password) {
  ProxyConfig& proxy = s.proxy;
  proxy.host.reset();
  proxy.user.reset();
  proxy.password.reset();
  const std::size_t user_length = user != nullptr ? std::strlen(user) : 0;
  const std::size_t password_length = password != nullptr ? std::strlen(password) : 0;
  if (user_length > kMaxCredential) {
    log_text(s, 2, "[SOCKS] User name greater than 255 chars\n");
    proxy.enabled = false;
    return false;
  }
  if (password_length > kMaxCredential) {
    log_text(s, 2, "[SOCKS] User password greater than 255 chars\n");
    proxy.enabled = false;
    return false;
  }
  proxy.enabled = true;
  if (host != nullptr) proxy.host = host;
  proxy.user = std::string(user != nullptr ? user : "");
  proxy.password = std::string(password != nullptr ? password : "");
  proxy.port = port;
  proxy.use_auth = use_auth != 0;
  return true;
}

void check_proxy_connection(SessionState& s) {
  if (s.proxy_open) {
    std::uint8_t drained[256];
    // Never blocks: called when nothing is waiting, it changes nothing.
    const ssize_t n = recv(s.proxy_socket, drained, sizeof drained, MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  }
  // The end of the connection is reported once; after that, nothing.
  if (end_reported(s)) {
    close_proxy_socket(s);
    return;
  }
  log_text(s, 1, "[SOCKS] Connection terminated\n");
  end_connection(s, ConnectionStatus::lost, make_error_code(errc::proxy_failed));
  close_proxy_socket(s);
  notify_disconnected(s);
}

std::optional<sockaddr_in> negotiate_udp_association(SessionState& s) {
  const ProxyConfig& proxy = s.proxy;
  log_text(s, 4, "[SOCKS] Trying to use SOCKS5 proxy\n");
  const char* host = proxy.host ? proxy.host->c_str() : "";
  in_addr proxy_address{};
  if (!resolve_ipv4(host, proxy_address.s_addr)) {
    log_format(s, 1, kHostLogLineSize, "[SOCKS] Can't find hostname: %s\n", host);
    return std::nullopt;
  }

  close_proxy_socket(s);
  s.proxy_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (s.proxy_socket < 0) {
    log_text(s, 1, "[SOCKS] Socket creation failed\n");
    return std::nullopt;
  }
  s.proxy_open = true;
  log_text(s, 4, "[SOCKS] Socket created attempting to connect\n");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = proxy_address;
  to.sin_port = htons(proxy.port);
  if (connect(s.proxy_socket, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    // Left open for disconnect_server.
    log_text(s, 1, "[SOCKS] Connection refused\n");
    return std::nullopt;
  }

  std::array<std::uint8_t, 1024> buf{};
  std::size_t got = 0;
  const std::uint8_t method = offers_password(proxy) ? kMethodUserPassword : kMethodNone;
  const std::uint8_t offer[3] = {kSocksVersion, 1, method};
  send_to_proxy(s, offer, sizeof offer);
  ReadOutcome outcome = read_reply(s, buf.data(), 2, got);
  if (outcome == ReadOutcome::timed_out) return fail(s, kTimeoutLine);
  if (outcome != ReadOutcome::complete || buf[0] != kSocksVersion || buf[1] != method) {
    return fail(s, "[SOCKS] Authentication method incorrect\n");
  }

  if (method == kMethodUserPassword) {
    const std::string& user = *proxy.user;
    const std::string& password = *proxy.password;
    // set_proxy refuses longer texts, but the settings are public fields:
    // each length must fit its byte, and 3 + 255 + 255 bytes fit the buffer.
    if (user.size() > kMaxCredential) return fail(s, "[SOCKS] User name greater than 255 chars\n");
    if (password.size() > kMaxCredential) {
      return fail(s, "[SOCKS] User password greater than 255 chars\n");
    }
    std::size_t n = 0;
    buf[n++] = kAuthVersion;
    buf[n++] = static_cast<std::uint8_t>(user.size());
    std::memcpy(buf.data() + n, user.data(), user.size());
    n += user.size();
    buf[n++] = static_cast<std::uint8_t>(password.size());
    std::memcpy(buf.data() + n, password.data(), password.size());
    n += password.size();
    send_to_proxy(s, buf.data(), n);
    outcome = read_reply(s, buf.data(), 2, got);
    if (outcome == ReadOutcome::timed_out) return fail(s, kTimeoutLine);
    if (outcome != ReadOutcome::complete || buf[0] != kAuthVersion || buf[1] != 0) {
      return fail(s, "[SOCKS] Authorization failure\n");
    }
  }

  // Associate: IPv4 0.0.0.0 and the UDP socket's own port.
  std::uint8_t request[10] = {kSocksVersion, kCommandUdpAssociate, 0, kAddressIpv4, 0, 0, 0, 0};
  std::memcpy(request + 8, &proxy.bound_port, 2);
  send_to_proxy(s, request, sizeof request);
  outcome = read_reply(s, buf.data(), kAssociationReplySize, got);
  // A refusal counts as soon as its code has arrived, however much of the
  // rest follows; a success must arrive whole.
  const bool code_arrived = got >= 2 && buf[0] == kSocksVersion;
  if (code_arrived && buf[1] != 0) return fail(s, association_failure(buf[1]));
  if (outcome == ReadOutcome::timed_out) return fail(s, kTimeoutLine);
  if (!code_arrived || outcome != ReadOutcome::complete) return fail(s, association_failure(-1));
  if (buf[3] != kAddressIpv4) return fail(s, association_failure(8));

  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr.s_addr, buf.data() + 4, 4);
  std::memcpy(&relay.sin_port, buf.data() + 8, 2);
  // 0.0.0.0 names the proxy's own address.
  if (relay.sin_addr.s_addr == INADDR_ANY) relay.sin_addr = proxy_address;
  return relay;
}

std::error_code send_relayed(SessionState& s, int socket, const std::uint8_t* data,
                             std::size_t length) {
  if (length > kMaxProxiedPacket) {
    log_format(s, 2, kLogLineSize, "[SOCKS] A packet of %zu bytes does not fit the relay\n", length);
    return std::make_error_code(std::errc::message_size);
  }
  std::uint8_t staging[kSendStagingSize];
  const std::size_t size = frame_for_relay(s, data, length, staging);
  for (;;) {
    if (write(socket, staging, size) >= 0) return {};
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

std::size_t frame_for_relay(const SessionState& s, const std::uint8_t* data, std::size_t length,
                            std::uint8_t* out) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;  // fragment
  out[3] = kAddressIpv4;
  const auto ip = s.proxy.server.ipv4_bytes().value_or(std::array<std::uint8_t, 4>{});
  std::memcpy(out + 4, ip.data(), 4);
  const std::uint16_t port = htons(s.proxy.server.port());
  std::memcpy(out + 8, &port, 2);
  if (length > 0) std::memcpy(out + kProxyPrefixSize, data, length);
  return length + kProxyPrefixSize;
}

RelayRead receive_relayed(SessionState& s, int socket, std::uint8_t* buffer, std::size_t length,
                          int flags, ssize_t& n) {
  std::uint8_t staging[kReceiveStagingSize];
  const std::size_t wanted = std::min(length, kReceiveBufferSize);
  // MSG_TRUNC: the datagram's whole length, even when it did not fit.
  const ssize_t got = recv(socket, staging, wanted + kProxyPrefixSize, MSG_TRUNC | flags);
  if (got < 0) {
    n = got - static_cast<ssize_t>(kProxyPrefixSize);
    return RelayRead::failed;
  }
  const auto size = static_cast<std::size_t>(got);
  if (size > wanted + kProxyPrefixSize) {
    log_format(s, 2, kLogLineSize, "[SOCKS] Dropped a relayed datagram of %zu bytes: too long\n",
               size);
    return RelayRead::dropped;
  }
  // Only the server speaks through the relay: the prefix must name it, as
  // one whole datagram.
  std::array<std::uint8_t, 4> from_ip{};
  std::uint16_t from_port = 0;
  if (size >= kProxyPrefixSize) {
    std::memcpy(from_ip.data(), staging + 4, 4);
    std::memcpy(&from_port, staging + 8, 2);
  }
  const auto server_ip = s.proxy.server.ipv4_bytes();
  if (size < kProxyPrefixSize || staging[2] != 0 || staging[3] != kAddressIpv4 || !server_ip ||
      from_ip != *server_ip || ntohs(from_port) != s.proxy.server.port()) {
    log_text(s, 2, "[SOCKS] Dropped a relayed datagram that does not come from the server\n");
    return RelayRead::dropped;
  }
  const std::size_t payload = size - kProxyPrefixSize;
  if (payload > 0) std::memcpy(buffer, staging + kProxyPrefixSize, payload);
  n = static_cast<ssize_t>(payload);
  return RelayRead::datagram;
}

}  // namespace dovetel::detail
