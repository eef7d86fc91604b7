// Registration of a new account: the request (command 1020) and the wait
// for the server's answer carrying the new UIN (command 70).
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dovetel/client.hpp"
#include "log.hpp"
#include "packet.hpp"

namespace dovetel {

namespace {

// Version, command, sequence, a fixed 2 and the password's length before the
// characters; two fixed numbers after them.
constexpr std::size_t kRegistrationFixedSize = 18;
constexpr std::uint16_t kRegistrationFixed1 = 2;
constexpr std::uint32_t kRegistrationFixed2 = 114;
constexpr std::uint32_t kRegistrationFixed3 = 0;
// The request must pass a SOCKS5 relay as well, so the password is bounded
// by the largest proxied packet, not by the command buffer.
constexpr std::size_t kMaxRegistrationPassword = kMaxProxiedPacket - kRegistrationFixedSize;  // 996
static_assert(kMaxProxiedPacket <= kCommandBufferSize);

constexpr int kRegistrationRequests = 4;
constexpr std::chrono::milliseconds kReplyWait{2500};

using Clock = std::chrono::steady_clock;

// A password the request cannot carry is refused with a level-2 line that
// names the reason, never the password. Returns whether it was refused.
bool refuse_password(const char* password) {
  if (password == nullptr) {
    log_text(2, "Registration refused: no password set\n");
    return true;
  }
  // Longer passwords would make the datagram exceed what a relay carries;
  // they are refused, never cut.
  if (std::strlen(password) > kMaxRegistrationPassword) {
    log_format(2, kLogLineSize,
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
std::optional<Uin> wait_for_new_uin(Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Rounded up so that the wait never returns just before the deadline
    // only to go round again with a zero time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // poll rather than select: a descriptor number above FD_SETSIZE must not
    // write past an fd_set.
    pollfd ready{session.udp_socket, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;

    // A fresh zero-filled buffer for each datagram: fields a short one lacks
    // read as zero, never as bytes of one dropped before.
    std::array<std::uint8_t, kReceiveBufferSize> buf{};
    const ssize_t got = receive_packet(session.udp_socket, buf.data(), buf.size());
    if (got <= 0) continue;
    const ByteReader in(buf.data(), static_cast<std::size_t>(got));
    if (in.u16_at(2) != server_cmd::new_uin) continue;
    return in.u32_at(8);
  }
}

}  // namespace

ssize_t send_registration(const char* password) {
  if (refuse_password(password)) return -1;
  const std::size_t length = std::strlen(password);

  // Laid out by hand: unlike every other client packet, this one carries no
  // own UIN after the sequence number.
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  out.u16(kProtocolVersion).u16(client_cmd::register_user).u16(take_sequence());
  out.u16(kRegistrationFixed1).u16(static_cast<std::uint16_t>(length));
  out.bytes(password, length);
  out.u32(kRegistrationFixed2).u32(kRegistrationFixed3);
  // No session yet: a refused write is only a request nobody answers.
  return send_once(out);
}

RegistrationResult register_account(const char* host, int port) {
  if (connect_server(host, port) < 0) {
    // Printed whatever log_level holds: the process ends here.
    std::fputs("Couldn't establish connection\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  const char* password = session.password ? session.password->c_str() : nullptr;
  // A refused request is never sent, so nothing can answer it.
  if (refuse_password(password)) return RegistrationResult::no_reply;

  for (int request = 0; request < kRegistrationRequests; ++request) {
    send_registration(password);
    if (const auto uin = wait_for_new_uin(Clock::now() + kReplyWait)) {
      session.own_uin = *uin;
      return RegistrationResult::registered;
    }
  }
  log_format(1, kLogLineSize, "No reply to the registration after %d requests\n",
             kRegistrationRequests);
  return RegistrationResult::no_reply;
}

}  // namespace dovetel
