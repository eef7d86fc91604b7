// Acknowledged sending over time: packets tracked until the server
// acknowledges them, sent again with a back-off, given up after a bounded
// number of attempts; registration requests repeated at a fixed interval;
// keep-alives while logged in.
#include "timers.hpp"

#include <algorithm>

#include "dovetel/protocol.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "packet.hpp"
#include "transport.hpp"

namespace dovetel::detail {

namespace {

// A registration goes out this many times, this far apart, whatever the
// retry policy says: the answer may take its time.
constexpr int kRegistrationRequests = 4;
constexpr Clock::duration kRegistrationInterval = std::chrono::milliseconds(2500);
// Where every client packet, the registration request included, carries its
// sequence number.
constexpr std::size_t kSequenceOffset = 4;

InFlightPacket* add_packet(SessionState& s, const PacketWriter& packet, std::uint16_t command,
                           std::uint16_t sequence, Operation operation, std::uint64_t tag) {
  InFlightPacket* p = s.in_flight.add(sequence, command, packet.data(), packet.size());
  if (p == nullptr) return nullptr;  // room was checked before the number was taken
  p->operation = operation;
  p->tag = tag;
  p->attempts = 1;
  p->first_sent = now(s);
  return p;
}

}  // namespace

Clock::time_point now(const SessionState& s) { return s.clock ? s.clock() : Clock::now(); }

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

void track(SessionState& s, const PacketWriter& packet, std::uint16_t command,
           std::uint16_t sequence, Operation operation, std::uint64_t tag) {
  InFlightPacket* p = add_packet(s, packet, command, sequence, operation, tag);
  if (p == nullptr) return;
  p->max_attempts = s.retry.max_attempts;
  p->timeout = s.round_trip.timeout();
  p->deadline = p->first_sent + p->timeout;
}

void track_registration(SessionState& s, const PacketWriter& packet, std::uint16_t sequence,
                        std::uint64_t tag) {
  InFlightPacket* p =
      add_packet(s, packet, client_cmd::register_user, sequence, Operation::registration, tag);
  if (p == nullptr) return;
  p->max_attempts = kRegistrationRequests;
  p->fixed_interval = true;
  p->timeout = kRegistrationInterval;
  p->deadline = p->first_sent + p->timeout;
}

namespace {

void settle(SessionState& s, InFlightPacket& p) {
  const AckEvent event{p.operation, p.tag, p.sequence, p.attempts, now(s) - p.first_sent};
  const unsigned command = p.command;
  // Karn's rule: the acknowledgement of a packet sent more than once may
  // answer any of its copies, so only single sends are measured. The answer
  // to a registration is no round trip of the policy's kind.
  if (p.attempts == 1 && !p.fixed_interval) s.round_trip.sample(event.elapsed, s.retry);
  s.in_flight.remove(p);
  log_format(s, 4, kLogLineSize, "Packet %u (command %u) acknowledged after %d sends\n",
             unsigned{event.sequence}, command, event.attempts);
  if (s.hooks.on_acked) s.hooks.on_acked(event);
}

}  // namespace

void note_acknowledgement(SessionState& s, std::uint16_t sequence) {
  InFlightPacket* p = s.in_flight.find(sequence);
  // A registration is settled by its answer only.
  if (p == nullptr || p->fixed_interval) return;
  settle(s, *p);
}

void note_registered(SessionState& s, Uin uin) {
  s.registration_pending = false;
  s.registration_answered = true;
  s.own_uin = uin;
  if (s.hooks.on_registered) s.hooks.on_registered(uin);
  if (s.registration_pending) return;  // the hook sent another request
  // The answer names no request: it settles the oldest one in flight.
  if (InFlightPacket* request = s.in_flight.oldest(Operation::registration)) settle(s, *request);
}

void start_keep_alive(SessionState& s) {
  s.logged_in = true;
  s.next_keep_alive = now(s) + s.keep_alive_interval;
}

namespace {

void resend(SessionState& s, InFlightPacket& p, Clock::time_point t) {
  ++p.attempts;
  if (!p.fixed_interval) {
    p.timeout = std::min(2 * p.timeout, std::max(s.retry.min_timeout, s.retry.max_timeout));
  }
  p.deadline = t + p.timeout;
  log_format(s, 4, kLogLineSize, "Sending packet %u (command %u) again, attempt %d\n",
             unsigned{p.sequence}, unsigned{p.command}, p.attempts);
  if (p.fixed_interval) {
    // Each request of a registration is a new one, under a number of its
    // own; the answer names none of them. No session yet: a refused write
    // is only a request nobody answers.
    PacketWriter number(p.bytes.data() + kSequenceOffset, 2);
    number.u16(take_sequence(s));
    send_once(s, p.bytes.data(), p.size);
  } else {
    send_bytes_to_server(s, p.bytes.data(), p.size);
  }
}

void give_up(SessionState& s, InFlightPacket& p, Clock::time_point t) {
  const GiveUpEvent event{p.operation, p.tag, p.sequence, p.attempts, t - p.first_sent};
  const bool registration = p.fixed_interval;
  const unsigned command = p.command;
  s.in_flight.remove(p);
  if (registration) {
    s.registration_pending = false;
    log_format(s, 1, kLogLineSize, "No reply to the registration after %d requests\n",
               event.attempts);
  } else {
    log_format(s, 2, kLogLineSize, "Packet %u (command %u) not acknowledged after %d sends\n",
               unsigned{event.sequence}, command, event.attempts);
  }
  if (s.hooks.on_give_up) s.hooks.on_give_up(event);
}

bool keep_alive_due(const SessionState& s, Clock::time_point t) {
  return s.udp_open && s.logged_in && s.keep_alive_interval > Clock::duration::zero() &&
         s.next_keep_alive <= t;
}

}  // namespace

void run_timers(SessionState& s) {
  if (!s.udp_open) return;
  const Clock::time_point t = now(s);
  // Each packet is looked at once per call: one sent again gets a deadline
  // in the future, one given up leaves the table. A hook may send new
  // packets or end the connection; the loop stops when it does.
  for (std::size_t round = 0; round < kMaxInFlight && s.udp_open; ++round) {
    InFlightPacket* p = s.in_flight.due(t);
    if (p == nullptr) break;
    if (p->attempts >= p->max_attempts) {
      give_up(s, *p, t);
    } else {
      resend(s, *p, t);
    }
  }
  if (keep_alive_due(s, t)) {
    s.next_keep_alive = t + s.keep_alive_interval;
    // An idle session holds no slots for packets in flight.
    s.in_flight.release_if_empty();
    send_keep_alive(s);
  }
}

Clock::time_point next_deadline(const SessionState& s) {
  if (!s.udp_open) return Clock::time_point::max();
  Clock::time_point next = s.in_flight.earliest_deadline();
  if (s.logged_in && s.keep_alive_interval > Clock::duration::zero()) {
    next = std::min(next, s.next_keep_alive);
  }
  return next;
}

}  // namespace dovetel::detail
