// Acknowledged sending over time: packets tracked until the server
// acknowledges them, sent again with a back-off, given up after a bounded
// number of attempts; keep-alives while logged in.
#include "timers.hpp"

#include <algorithm>

#include "dovetel/protocol.hpp"
#include "log.hpp"
#include "packet.hpp"
#include "operations.hpp"
#include "transport.hpp"

namespace dovetel::detail {

Clock::time_point now(const ClientSession& s) { return s.clock ? s.clock() : Clock::now(); }

bool is_tracked(std::uint16_t command) {
  switch (command) {
    case client_cmd::ack:
    case client_cmd::keep_alive:
    case client_cmd::keep_alive2:
    case client_cmd::logout:
      return false;
    default:
      return true;
  }
}

void track(ClientSession& s, const PacketWriter& packet, std::uint16_t command,
           std::uint16_t sequence) {
  InFlightPacket* p = s.in_flight.add(sequence, command, packet.data(), packet.size());
  if (p == nullptr) return;  // room was checked before the number was taken
  const Clock::time_point t = now(s);
  p->attempts = 1;
  p->first_sent = t;
  p->timeout = s.round_trip.timeout();
  p->deadline = t + p->timeout;
}

void note_acknowledgement(ClientSession& s, std::uint16_t sequence) {
  InFlightPacket* p = s.in_flight.find(sequence);
  if (p == nullptr) return;
  const AckEvent event{p->sequence, p->command, p->attempts, now(s) - p->first_sent};
  // Karn's rule: the acknowledgement of a packet sent more than once may
  // answer any of its copies, so only single sends are measured.
  if (p->attempts == 1) s.round_trip.sample(event.elapsed, s.retry);
  s.in_flight.remove(*p);
  log_format(s, 4, kLogLineSize, "Packet %u (command %u) acknowledged after %d sends\n",
             unsigned{event.sequence}, unsigned{event.command}, event.attempts);
  if (s.event_hooks.on_acked) s.event_hooks.on_acked(event);
}

void start_keep_alive(ClientSession& s) {
  s.logged_in = true;
  s.next_keep_alive = now(s) + s.keep_alive_interval;
}

namespace {

void resend(ClientSession& s, InFlightPacket& p, Clock::time_point t) {
  ++p.attempts;
  p.timeout = std::min(2 * p.timeout, std::max(s.retry.min_timeout, s.retry.max_timeout));
  p.deadline = t + p.timeout;
  log_format(s, 4, kLogLineSize, "Sending packet %u (command %u) again, attempt %d\n",
             unsigned{p.sequence}, unsigned{p.command}, p.attempts);
  send_bytes_to_server(s, p.bytes.data(), p.size);
}

void give_up(ClientSession& s, InFlightPacket& p) {
  const GiveUpEvent event{p.sequence, p.command, p.attempts};
  s.in_flight.remove(p);
  log_format(s, 2, kLogLineSize, "Packet %u (command %u) not acknowledged after %d sends\n",
             unsigned{event.sequence}, unsigned{event.command}, event.attempts);
  if (s.event_hooks.on_give_up) s.event_hooks.on_give_up(event);
}

bool keep_alive_due(const ClientSession& s, Clock::time_point t) {
  return s.udp_open && s.logged_in && s.keep_alive_interval > Clock::duration::zero() &&
         s.next_keep_alive <= t;
}

}  // namespace

void run_timers(ClientSession& s) {
  if (!s.udp_open) return;
  const Clock::time_point t = now(s);
  // Each packet is looked at once per call: one sent again gets a deadline
  // in the future, one given up leaves the table. A hook may send new
  // packets or end the connection; the loop stops when it does.
  for (std::size_t round = 0; round < kMaxInFlight && s.udp_open; ++round) {
    InFlightPacket* p = s.in_flight.due(t);
    if (p == nullptr) break;
    if (p->attempts >= s.retry.max_attempts) {
      give_up(s, *p);
    } else {
      resend(s, *p, t);
    }
  }
  if (keep_alive_due(s, t)) {
    s.next_keep_alive = t + s.keep_alive_interval;
    send_keep_alive(s);
  }
}

Clock::time_point next_deadline(const ClientSession& s) {
  if (!s.udp_open) return Clock::time_point::max();
  Clock::time_point next = s.in_flight.earliest_deadline();
  if (s.logged_in && s.keep_alive_interval > Clock::duration::zero()) {
    next = std::min(next, s.next_keep_alive);
  }
  return next;
}

}  // namespace dovetel::detail
