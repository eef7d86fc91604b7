/*
 * Moves server packets from a client's queue, through its window of unacknowledged packets, to the
 * outgoing batch. A sequenced packet is built without a number, linked into the client's queue
 * through the packet table, and numbered only when it enters the window, so numbers follow sending
 * order. The queue, the window and the acknowledgement bits live in the Peer. Settling an
 * acknowledgement frees room but sends nothing: what waits goes out at the next pump.
 */
#include "delivery.hpp"

#include <ctime>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"

namespace dovetel::server {

namespace {

// The number of packets between the oldest unacknowledged one and the next
// to be sent: at most Peer::kWindow, so no two packets in flight share a
// slot, nor (far less) a number.
unsigned span(const Peer& peer) {
  // The cast keeps the distance right when the numbers wrap: next 3 and oldest 65534 differ by
  // -65531, which is 5 in 16 bits.
  return static_cast<std::uint16_t>(peer.next_sequence - peer.oldest_unacked);
}

// A stored message's body, with the local time it was stored.
void write_stored_message(PacketWriter& out, const StoredMessage& m) {
  std::tm at{};
  localtime_r(&m.stored_at, &at);
  layout::StoredMessage body;
  body.sender = m.sender;
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is written as 2024
  // and 1.
  body.year = static_cast<std::uint16_t>(at.tm_year + 1900);
  body.month = static_cast<std::uint8_t>(at.tm_mon + 1);
  body.day = static_cast<std::uint8_t>(at.tm_mday);
  body.hour = static_cast<std::uint8_t>(at.tm_hour);
  body.minute = static_cast<std::uint8_t>(at.tm_min);
  body.type = m.type;
  body.text = m.text;
  layout::write_stored_message(out, body);
}

}  // namespace

// now is kept as a reference, so the caller's variable must outlive this object, and packets are
// stamped with whatever time it holds when they are sent.
Delivery::Delivery(int socket, int socket_family, FaultInjector& faults, Store& store,
                   EventLog& log, DeadlineQueue& deadlines, const Clock::time_point& now,
                   std::chrono::milliseconds resend_after)
    : socket_family_(socket_family),
      faults_(faults),
      store_(store),
      log_(log),
      deadlines_(deadlines),
      outgoing_(socket),
      now_(now),
      resend_after_(resend_after) {}

// A datagram dropped here is not reported to the caller; a sequenced packet recovers because it
// stays in flight and is sent again.
void Delivery::transmit(const Endpoint& to, const std::uint8_t* data, std::size_t size) {
  if (faults_.drop_outgoing()) {
    log_.debug("fault injection: lost a datagram to %s", to.text().c_str());
    return;
  }
  SocketName addr;
  const socklen_t addr_size = to.to_socket(socket_family_, addr);
  if (addr_size == 0) {
    // Only a client handed over in-process can be one the socket cannot
    // reach: an IPv6 address to an IPv4 socket.
    log_.debug("%s cannot be reached from this socket; a datagram to it dropped",
               to.text().c_str());
    return;
  }
  // Queued, and handed to the system at the end of the turn or when the
  // batch is full.
  const int copies = faults_.duplicate_outgoing() ? 2 : 1;
  // add copies the bytes, so callers may pass a buffer on their stack. Packets built here are at
  // most kMaxServerPacket, the same bound as the batch's buffers, so add does not refuse them.
  for (int i = 0; i < copies; ++i) outgoing_.add(addr, addr_size, data, size);
}

bool Delivery::transmit_to(Peer& to, const std::uint8_t* data, std::size_t size) {
  if (!to.proven) {
    const std::size_t on_wire = datagram_overhead(to.endpoint) + size;
    // With 100 bytes in and 250 out, an IPv4 client may still get a packet of 22 bytes (250 + 50 =
    // 300), but not one of 23.
    if (to.bytes_out + on_wire > kAmplificationLimit * to.bytes_in) {
      log_.debug("held back %zu bytes to %s, which has not shown it receives them", size,
                 to.endpoint.text().c_str());
      return false;
    }
    // Counted before transmit, so a datagram lost to fault injection uses up the allowance too.
    to.bytes_out += on_wire;
  }
  transmit(to.endpoint, data, size);
  return true;
}

void Delivery::send_ack(const Endpoint& to, std::uint16_t client_sequence) {
  std::uint8_t packet[kServerHeaderSize];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, server_cmd::ack, client_sequence});
  transmit(to, packet, out.size());
}

void Delivery::acknowledge(Peer& to, std::uint16_t client_sequence) {
  std::uint8_t packet[kServerHeaderSize];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, server_cmd::ack, client_sequence});
  transmit_to(to, packet, out.size());
}

void Delivery::send_unsequenced(const Endpoint& to, std::uint16_t command,
                                const PacketWriter& body) {
  std::uint8_t packet[kMaxServerPacket];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, command, 0});
  out.bytes(body.data(), body.size());
  // Two ways to fail: the body overran its own writer, or it fitted there but not behind the
  // header.
  if (!body.ok() || !out.ok()) {
    log_.failure("packet %u to %s does not fit a datagram; not sent", unsigned{command},
                 to.text().c_str());
    return;
  }
  transmit(to, packet, out.size());
}

// The size is checked before a table entry is taken, so a refusal leaves nothing to give back. On
// success the caller must queue or send the packet, or its entry stays in use.
PacketRef Delivery::make(std::uint16_t command, const PacketWriter& body, const Endpoint& to) {
  if (!body.ok() || kServerHeaderSize + body.size() > kMaxServerPacket) {
    log_.failure("packet %u to %s does not fit a datagram; not sent", unsigned{command},
                 to.text().c_str());
    return kNoPacket;
  }
  const PacketRef ref = packets_.take();
  OutgoingPacket& packet = packets_[ref];
  packet.bytes.resize(kServerHeaderSize + body.size());
  PacketWriter out(packet.bytes.data(), packet.bytes.size());
  layout::write_server_header(out, {kProtocolVersion, command, 0});
  out.bytes(body.data(), body.size());
  packet.command = command;
  return ref;
}

void Delivery::send_sequenced(Peer& to, std::uint16_t command, const PacketWriter& body,
                              std::int64_t message_id) {
  // Counts only packets waiting, not those in flight. The stored series and x1 are queued without
  // this check.
  if (to.queued >= kMaxQueued) {
    log_.debug("%u has %u packets waiting; packet %u dropped", to.uin, unsigned{to.queued},
               unsigned{command});
    return;
  }
  const PacketRef ref = make(command, body, to.endpoint);
  if (ref == kNoPacket) return;
  packets_[ref].message_id = message_id;
  enqueue(to, ref);
  pump(to);
}

// Skips the window test that pump makes, so the caller must know there is room: a number 32 past
// an unacknowledged one would take over its slot.
void Delivery::send_at_once(Peer& to, std::uint16_t command, const PacketWriter& body) {
  const PacketRef ref = make(command, body, to.endpoint);
  if (ref != kNoPacket) send_now(to, ref);
}

// Only queues x1 and marks the series as started; a later pump sends. delivered_through and
// series_through, which bound the messages read, are not set here.
void Delivery::begin_series(Peer& to) {
  const PacketRef ref = make(server_cmd::x1, PacketWriter(nullptr, 0), to.endpoint);
  if (ref == kNoPacket) return;
  packets_[ref].next = to.queue_head;
  to.queue_head = ref;
  if (to.queue_tail == kNoPacket) to.queue_tail = ref;
  ++to.queued;
  to.series = Peer::StoredSeries::sending;
}

void Delivery::enqueue(Peer& to, PacketRef ref) {
  // The packet becomes the tail, and walks of the queue stop at kNoPacket.
  packets_[ref].next = kNoPacket;
  if (to.queue_tail == kNoPacket) {
    to.queue_head = ref;
  } else {
    packets_[to.queue_tail].next = ref;
  }
  to.queue_tail = ref;
  ++to.queued;
}

void Delivery::pump(Peer& to) {
  // Before the address is proven only the login reply goes out, and it is
  // sent by the login itself.
  if (!to.proven) return;
  while (span(to) < Peer::kWindow) {
    if (to.queue_head == kNoPacket) {
      // The store is read only once the queue is empty, so packets queued earlier go ahead of the
      // stored messages and one page at most waits in memory.
      if (to.series != Peer::StoredSeries::sending) return;
      queue_stored_page(to);
      if (to.queue_head == kNoPacket) return;
    }
    const PacketRef ref = to.queue_head;
    to.queue_head = packets_[ref].next;
    if (to.queue_head == kNoPacket) to.queue_tail = kNoPacket;
    --to.queued;
    send_now(to, ref);
  }
}

// Reads the next stored messages of the series, as many as the window has
// room for, and queues them; when none is left, queues x2.
void Delivery::queue_stored_page(Peer& to) {
  // pump calls this only while the span is below the window, so the limit is at least 1 and an
  // empty page really means the series is finished. With a span of 30, two messages are read.
  store_.messages_after(to.uin, to.delivered_through, to.series_through, Peer::kWindow - span(to),
                        page_);
  std::uint8_t body[kMaxServerPacket];
  for (const StoredMessage& m : page_) {
    PacketWriter stored(body, sizeof body);
    write_stored_message(stored, m);
    // Advanced before the packet is made, so a message too long for a datagram is passed over
    // instead of being read again on every page.
    to.delivered_through = m.id;
    ++to.delivered_count;
    const PacketRef ref = make(server_cmd::stored_message, stored, to.endpoint);
    if (ref == kNoPacket) continue;
    enqueue(to, ref);
    ++to.series_unacked;
  }
  if (page_.empty()) {
    // Set before x2 is made, so pump stops asking for pages even if that fails.
    to.series = Peer::StoredSeries::sent;
    const PacketRef ref = make(server_cmd::x2, PacketWriter(nullptr, 0), to.endpoint);
    if (ref == kNoPacket) return;
    enqueue(to, ref);
    ++to.series_unacked;
  }
}

void Delivery::send_now(Peer& to, PacketRef ref) {
  OutgoingPacket& packet = packets_[ref];
  packet.sequence = to.next_sequence++;
  // An earlier packet with the same bit may have left it set, and acked_lately would then take
  // this new number for an acknowledged one.
  to.acked_bits[(packet.sequence % Peer::kRecentlyAcked) / 8] &=
      static_cast<std::uint8_t>(~(1u << (packet.sequence % 8)));
  layout::set_server_sequence(packet.bytes.data(), packet.bytes.size(), packet.sequence);
  // The window of 32 divides 65536, so slots stay distinct across the wrap: 65535 takes slot 31
  // and 0 takes slot 0.
  const unsigned slot = packet.sequence % Peer::kWindow;
  to.in_flight[slot] = ref;
  ++to.in_flight_count;
  packet.sends = 1;
  packet.next_send = now_ + resend_after_;
  // Only an earlier time needs a new entry. The entry for the old wake_at stays in the heap and is
  // skipped as stale when it comes up.
  if (packet.next_send < to.wake_at) {
    to.wake_at = packet.next_send;
    deadlines_.push({to.wake_at, to.endpoint, to.serial});
  }
  transmit_to(to, packet.bytes.data(), packet.bytes.size());
}

// Also called for a packet given up on, so its bit is set as well and a late acknowledgement of it
// looks like a copy.
void Delivery::release(Peer& to, PacketRef ref) {
  const std::uint16_t sequence = packets_[ref].sequence;
  to.in_flight[sequence % Peer::kWindow] = kNoPacket;
  to.acked_bits[(sequence % Peer::kRecentlyAcked) / 8] |=
      static_cast<std::uint8_t>(1u << (sequence % 8));
  --to.in_flight_count;
  packets_.give_back(ref);
  // The window opens only from its oldest end. With 5, 6 and 7 in flight, settling 6 leaves the
  // span at 3; settling 5 then moves the oldest to 7 and the span to 1.
  while (to.oldest_unacked != to.next_sequence &&
         to.in_flight[to.oldest_unacked % Peer::kWindow] == kNoPacket) {
    ++to.oldest_unacked;
  }
}

Delivery::Settled Delivery::settle(Peer& to, std::uint16_t sequence) {
  const PacketRef ref = to.in_flight[sequence % Peer::kWindow];
  // Numbers 32 apart share a slot: an acknowledgement of 37 finds packet 5 in slot 5 and must not
  // settle it.
  if (ref == kNoPacket || packets_[ref].sequence != sequence) return {};
  // Copied out first, because release gives the packet back to the table.
  const Settled settled{true, packets_[ref].command, packets_[ref].message_id};
  release(to, ref);
  return settled;
}

bool Delivery::acked_lately(const Peer& to, std::uint16_t sequence) {
  // How far sequence lies behind the last number sent. With next 10, number 9 gives 0, while 10,
  // not yet sent, wraps to 65535 and falls outside the range.
  const auto behind = static_cast<std::uint16_t>(to.next_sequence - 1 - sequence);
  return behind < Peer::kRecentlyAcked &&
         ((to.acked_bits[(sequence % Peer::kRecentlyAcked) / 8] >> (sequence % 8)) & 1u) != 0;
}

Clock::time_point Delivery::next_resend(const Peer& peer) const {
  Clock::time_point earliest = Clock::time_point::max();
  if (peer.in_flight_count == 0) return earliest;
  // Every slot is looked at, since resends change next_send in place and slot order says nothing
  // about which is due first.
  for (const PacketRef ref : peer.in_flight) {
    if (ref != kNoPacket && packets_[ref].next_send < earliest) earliest = packets_[ref].next_send;
  }
  return earliest;
}

}  // namespace dovetel::server
