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
#include "socks5_relay.hpp"
#include "transport.hpp"

namespace dovetel::detail {

namespace {

constexpr std::size_t kMaxCredential = 255;  // one length byte each

}  // namespace

// The old host, user and password go first, so a refused call leaves the proxy disabled and
// without them; the old port and use_auth stay. A null user or password is stored as an empty
// string, while a null host leaves the host unset.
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
    // Bytes arriving here are thrown away; they only show that the connection lives. A result of 0
    // is the end of the stream and falls through, as does an error other than the three below.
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
  // The notification goes out last, after the end is recorded and the proxy socket closed.
  notify_disconnected(s);
}

std::error_code send_relayed(SessionState& s, int socket, const std::uint8_t* data,
                             std::size_t length) {
  std::array<std::uint8_t, kRelayStagingSize> staging;
  const std::size_t size = frame_for_relay(s.proxy.server, data, length, staging.data());
  if (size == 0) {
    char line[kRelayLineSize];
    log_text(s, kRelayLineLevel, relay_oversize_line(length, line));
    return std::make_error_code(std::errc::message_size);
  }
  for (;;) {
    // There is no destination here, so the socket must already be connected. One write sends one
    // datagram, so no remainder needs sending.
    if (write(socket, staging.data(), size) >= 0) return {};
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

RelayRead receive_relayed(SessionState& s, int socket, std::uint8_t* buffer, std::size_t length,
                          int flags, ssize_t& n) {
  std::array<std::uint8_t, kRelayReceiveStagingSize> staging;
  const std::size_t prefix = relay_prefix_size(s.proxy.server);
  // The cap bounds the read whatever length the caller passes. With a 10-byte prefix and a length
  // of 500, 510 bytes are asked for.
  const std::size_t wanted = std::min(length, kReceiveBufferSize) + prefix;
  // MSG_TRUNC: the datagram's whole length, even when it did not fit.
  const ssize_t got = recv(socket, staging.data(), wanted, MSG_TRUNC | flags);
  if (got < 0) {
    // With a 10-byte prefix a failed read gives n = -11, so test for a negative n, not for -1.
    n = got - static_cast<ssize_t>(prefix);
    return RelayRead::failed;
  }
  const auto whole = static_cast<std::size_t>(got);
  std::size_t offset = 0;
  std::size_t payload = 0;
  // Both sizes are needed: a 600-byte datagram read into 510 bytes passes 510 as held and 600 as
  // whole, which shows that it was cut.
  const Unframed result = unframe_from_relay(s.proxy.server, staging.data(),
                                             std::min(whole, wanted), whole, offset, payload);
  if (result != Unframed::ok) {
    char line[kRelayLineSize];
    log_text(s, kRelayLineLevel, relay_drop_line(result, whole, line));
    // Here n and the caller's buffer are left untouched.
    return RelayRead::dropped;
  }
  if (payload > 0) std::memcpy(buffer, staging.data() + offset, payload);
  // An empty payload is still a datagram, with n = 0.
  n = static_cast<ssize_t>(payload);
  return RelayRead::datagram;
}

}  // namespace dovetel::detail
