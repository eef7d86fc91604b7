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

#include "dovetel/packet_layouts.hpp"
#include "session_state.hpp"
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

// A password the request cannot carry is refused with a level-2 line that
// names the reason, never the password. Returns whether it was refused.
bool refuse_password(SessionState& s, const char* password) {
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

}  // namespace

Sent send_registration_request(SessionState& s, const char* password) {
  if (refuse_password(s, password)) {
    return refused(password == nullptr ? errc::no_password : errc::too_long);
  }
  const std::size_t length = std::strlen(password);
  // Unlike every other client packet, this one carries no own UIN after the
  // sequence number: the layout writes its header too.
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  layout::write_registration(out, sequence, {std::string_view(password, length)});
  // No session yet: a refused write is only a request nobody answers.
  return outcome(s, out.ok() ? send_once(s, out.data(), out.size()) : make_error_code(errc::too_long),
                 sequence, out.size());
}

Sent send_registration(SessionState& s, const char* password, std::uint64_t tag) {
  if (refuse_password(s, password)) {
    return refused(password == nullptr ? errc::no_password : errc::too_long);
  }
  if (s.in_flight.full()) {
    log_format(s, 2, kLogLineSize, "Registration refused: %zu packets await acknowledgement already\n",
               kMaxInFlight);
    return refused(errc::in_flight_full);
  }
  const std::size_t length = std::strlen(password);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  layout::write_registration(out, sequence, {std::string_view(password, length)});
  const std::error_code error = send_once(s, out.data(), out.size());
  if (!s.udp_open) return outcome(s, error, sequence, out.size());
  // Even a request the system refused now goes out again at its time.
  track_registration(s, out, sequence, tag);
  s.registration_pending = true;
  s.registration_answered = false;
  return Sent{error ? -1 : static_cast<ssize_t>(out.size()), sequence, {}};
}

std::error_code register_on_connection(SessionState& s) {
  const char* password = s.password ? s.password->c_str() : nullptr;
  // While it waits, nothing but the answer is handled.
  s.registration_only = true;
  struct Restore {
    SessionState& s;
    ~Restore() { s.registration_only = false; }
  } restore{s};

  // A refused request is never sent, so nothing can answer it.
  const Sent sent = send_registration(s, password, 0);
  if (sent.error) return sent.error;
  while (s.registration_pending && s.udp_open) {
    const Clock::time_point deadline = next_deadline(s);
    // On the session's clock, as its deadlines are.
    const Clock::time_point t = now(s);
    int wait = 0;
    if (deadline > t) {
      // Rounded up so that the wait never returns just before the deadline
      // only to go round again with a zero time-out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - t).count();
      wait = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // poll rather than select: a descriptor number above FD_SETSIZE must not
    // write past an fd_set.
    pollfd ready{connection_fd(s), POLLIN, 0};
    const int n = poll(&ready, 1, wait);
    if (n > 0) process_waiting(s, kMaxDatagramsPerProcess);
    run_timers(s);
  }
  if (s.registration_answered) return {};
  return make_error_code(errc::no_reply);
}

}  // namespace dovetel::detail
