// Registration of a new account: the request (command 1020) and the wait
// for the server's answer carrying the new UIN (command 70).
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "dovetel/client.hpp"
#include "dovetel/packet_layouts.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "packet.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel::detail {

namespace {

// The request must pass a SOCKS5 relay as well, so the password is bounded
// by the largest proxied packet, not by the command buffer.
constexpr std::size_t kMaxRegistrationPassword =
    kMaxProxiedPacket - layout::kRegistrationFixedSize;  // 996
static_assert(kMaxProxiedPacket <= kCommandBufferSize);
static_assert(kMaxRegistrationPassword <= layout::kMaxRegistrationLength);

constexpr int kRegistrationRequests = 4;
constexpr std::chrono::milliseconds kReplyWait{2500};

// A password the request cannot carry is refused with a level-2 line that
// names the reason, never the password. Returns whether it was refused.
bool refuse_password(ClientSession& s, const char* password) {
  if (password == nullptr) {
    log_text(s, 2, "Registration refused: no password set\n");
    return true;
  }
  // Longer passwords would make the datagram exceed what a relay carries;
  // they are refused, never cut.
  if (std::strlen(password) > kMaxRegistrationPassword) {
    log_format(s, 2, kLogLineSize,
               "Registration refused: the password is longer than %zu characters\n",
               kMaxRegistrationPassword);
    return true;
  }
  return false;
}

// Reads datagrams until the server's answer with the new UIN arrives or the
// deadline passes. Everything else is dropped unanswered; a failed read is
// no answer either. The wait always ends at the deadline, however many
// datagrams are dropped on the way.
std::optional<Uin> wait_for_new_uin(ClientSession& s, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Rounded up so that the wait never returns just before the deadline
    // only to go round again with a zero time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // poll rather than select: a descriptor number above FD_SETSIZE must not
    // write past an fd_set.
    pollfd ready{s.udp_socket, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;

    // A fresh zero-filled buffer for each datagram: fields a short one lacks
    // read as zero, never as bytes of one dropped before.
    std::array<std::uint8_t, kReceiveBufferSize> buf{};
    const ssize_t got = receive_packet(s, s.udp_socket, buf.data(), buf.size());
    if (got <= 0) continue;
    ByteReader in(buf.data(), static_cast<std::size_t>(got));
    if (layout::read_server_header(in).command != server_cmd::new_uin) continue;
    // A reply that ends before its UIN does is no reply: the request is
    // repeated as for silence, and no UIN of zeros or half a number is taken.
    layout::NewUin reply;
    if (!layout::read_new_uin(in, reply)) continue;
    return reply.uin;
  }
}

}  // namespace

Sent send_registration(ClientSession& s, const char* password) {
  if (refuse_password(s, password))
    return refused(password == nullptr ? errc::no_password : errc::too_long);
  if (!room_in_flight(s, client_cmd::register_user, "Registration")) {
    return refused(errc::in_flight_full);
  }
  const std::size_t length = std::strlen(password);

  // Unlike every other client packet, this one carries no own UIN after the
  // sequence number: the layout writes its header too.
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  layout::write_registration(out, sequence, {std::string_view(password, length)});
  // No session yet: a refused write is only a request nobody answers.
  const ssize_t written = send_once(s, out);
  const int error_number = errno;
  if (s.acknowledged_sending && (written >= 0 || (s.udp_open && error_number != 0))) {
    track(s, out, client_cmd::register_user, sequence);
    return Sent{written, sequence, {}};
  }
  return outcome(s, written, sequence, error_number);
}

RegistrationResult register_on_connection(ClientSession& s, std::error_code* why) {
  const auto fail = [why](errc reason) {
    if (why != nullptr) *why = make_error_code(reason);
    return RegistrationResult::no_reply;
  };
  const char* password = s.password ? s.password->c_str() : nullptr;
  // A refused request is never sent, so nothing can answer it.
  if (refuse_password(s, password)) {
    return fail(password == nullptr ? errc::no_password : errc::too_long);
  }

  // The wait reads nothing but the new UIN, acknowledgements included, so
  // its requests are never tracked: they are repeated here instead.
  const bool acknowledged = s.acknowledged_sending;
  s.acknowledged_sending = false;
  struct Restore {
    ClientSession& s;
    bool acknowledged;
    ~Restore() { s.acknowledged_sending = acknowledged; }
  } restore{s, acknowledged};

  for (int request = 0; request < kRegistrationRequests; ++request) {
    send_registration(s, password);
    if (const auto uin = wait_for_new_uin(s, Clock::now() + kReplyWait)) {
      s.own_uin = *uin;
      return RegistrationResult::registered;
    }
  }
  log_format(s, 1, kLogLineSize, "No reply to the registration after %d requests\n",
             kRegistrationRequests);
  return fail(errc::no_reply);
}

}  // namespace dovetel::detail
