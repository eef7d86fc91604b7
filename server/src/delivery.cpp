// Sequenced server packets: each client's queue, its window of packets in
// flight, acknowledgements, resends, and the stored messages of a login
// sent page by page as the window opens.
#include <ctime>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "server.hpp"

namespace dovetel::server {

namespace {

// The number of packets between the oldest unacknowledged one and the next
// to be sent: at most Peer::kWindow, so no two packets in flight share a
// slot, nor (far less) a number.
unsigned span(const Peer& peer) {
  return static_cast<std::uint16_t>(peer.next_sequence - peer.oldest_unacked);
}

// A stored message's body, with the local time it was stored.
void write_stored_message(PacketWriter& out, const StoredMessage& m) {
  std::tm at{};
  localtime_r(&m.stored_at, &at);
  layout::StoredMessage body;
  body.sender = m.sender;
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

void Server::send_sequenced(Peer& to, std::uint16_t command, const PacketWriter& body,
                            std::int64_t message_id) {
  if (!body.ok() || kServerHeaderSize + body.size() > kMaxServerPacket) {
    log_.failure("packet %u to %s does not fit a datagram; not sent", unsigned{command},
                 to.endpoint.text().c_str());
    return;
  }
  if (to.queued >= kMaxQueued) {
    log_.debug("%u has %u packets waiting; packet %u dropped", to.uin, unsigned{to.queued},
               unsigned{command});
    return;
  }
  const PacketRef ref = packets_.take();
  OutgoingPacket& packet = packets_[ref];
  packet.bytes.resize(kServerHeaderSize + body.size());
  PacketWriter out(packet.bytes.data(), packet.bytes.size());
  layout::write_server_header(out, {kProtocolVersion, command, 0});
  out.bytes(body.data(), body.size());
  packet.command = command;
  packet.message_id = message_id;
  enqueue(to, ref);
  pump(to);
}

void Server::enqueue(Peer& to, PacketRef ref) {
  packets_[ref].next = kNoPacket;
  if (to.queue_tail == kNoPacket) {
    to.queue_head = ref;
  } else {
    packets_[to.queue_tail].next = ref;
  }
  to.queue_tail = ref;
  ++to.queued;
}

void Server::pump(Peer& to) {
  // Before the address is proven only the login reply goes out, and it is
  // sent by the login itself.
  if (!to.proven) return;
  while (span(to) < Peer::kWindow) {
    if (to.queue_head == kNoPacket) {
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

// Reads the next stored messages, as many as the window has room for, and
// queues them; when none is left, queues x2.
void Server::queue_stored_page(Peer& to) {
  store_.messages_after(to.uin, to.delivered_through, to.series_through, Peer::kWindow - span(to),
                        page_);
  std::uint8_t body[kMaxServerPacket];
  for (const StoredMessage& m : page_) {
    PacketWriter stored(body, sizeof body);
    write_stored_message(stored, m);
    to.delivered_through = m.id;
    ++to.delivered_count;
    if (!stored.ok() || kServerHeaderSize + stored.size() > kMaxServerPacket) {
      log_.failure("stored message %lld for %u does not fit a datagram; not sent",
                   static_cast<long long>(m.id), to.uin);
      continue;
    }
    const PacketRef ref = packets_.take();
    OutgoingPacket& packet = packets_[ref];
    packet.bytes.resize(kServerHeaderSize + stored.size());
    PacketWriter out(packet.bytes.data(), packet.bytes.size());
    layout::write_server_header(out, {kProtocolVersion, server_cmd::stored_message, 0});
    out.bytes(stored.data(), stored.size());
    packet.command = server_cmd::stored_message;
    enqueue(to, ref);
    ++to.series_unacked;
  }
  if (page_.empty()) {
    to.series = Peer::StoredSeries::sent;
    const PacketRef ref = packets_.take();
    OutgoingPacket& packet = packets_[ref];
    packet.bytes.resize(kServerHeaderSize);
    PacketWriter out(packet.bytes.data(), packet.bytes.size());
    layout::write_server_header(out, {kProtocolVersion, server_cmd::x2, 0});
    packet.command = server_cmd::x2;
    enqueue(to, ref);
    ++to.series_unacked;
  }
}

void Server::send_now(Peer& to, PacketRef ref) {
  OutgoingPacket& packet = packets_[ref];
  packet.sequence = to.next_sequence++;
  to.acked_bits[(packet.sequence % Peer::kRecentlyAcked) / 8] &=
      static_cast<std::uint8_t>(~(1u << (packet.sequence % 8)));
  layout::set_server_sequence(packet.bytes.data(), packet.bytes.size(), packet.sequence);
  const unsigned slot = packet.sequence % Peer::kWindow;
  to.in_flight[slot] = ref;
  ++to.in_flight_count;
  packet.sends = 1;
  packet.next_send = now_ + kResendAfter;
  transmit_to(to, packet.bytes.data(), packet.bytes.size());
}

void Server::settle(Peer& to, PacketRef ref) {
  const std::uint16_t sequence = packets_[ref].sequence;
  to.in_flight[sequence % Peer::kWindow] = kNoPacket;
  to.acked_bits[(sequence % Peer::kRecentlyAcked) / 8] |=
      static_cast<std::uint8_t>(1u << (sequence % 8));
  --to.in_flight_count;
  packets_.give_back(ref);
  while (to.oldest_unacked != to.next_sequence &&
         to.in_flight[to.oldest_unacked % Peer::kWindow] == kNoPacket) {
    ++to.oldest_unacked;
  }
}

void Server::acknowledgement(Peer& peer, std::uint16_t sequence) {
  // Only a number in flight to this client counts, and it takes away that
  // one packet; anything else changes nothing, not even when the client was
  // last heard from.
  const PacketRef ref = peer.in_flight[sequence % Peer::kWindow];
  if (ref == kNoPacket || packets_[ref].sequence != sequence) {
    stray_acknowledgement(peer, sequence);
    return;
  }
  peer.last_heard = now_;
  const OutgoingPacket& packet = packets_[ref];
  // While the session's acknowledgements do not count, what they name stays
  // stored.
  const bool counts = trusted(peer);
  if (packet.message_id != 0 && counts) writer_.delivered(peer.uin, packet.message_id);
  const bool of_series =
      packet.command == server_cmd::stored_message || packet.command == server_cmd::x2;
  if (of_series) {
    if (counts) {
      --peer.series_unacked;
    } else {
      peer.series_spoiled = true;
    }
  }
  settle(peer, ref);
  if (!peer.proven && peer.logged_in && sequence == peer.login_reply_sequence) {
    address_proven(peer);
  }
  pump(peer);
  if (of_series) delete_series_if_done(peer);
}

void Server::stray_acknowledgement(Peer& peer, std::uint16_t sequence) {
  const auto behind = static_cast<std::uint16_t>(peer.next_sequence - 1 - sequence);
  if (behind < Peer::kRecentlyAcked &&
      ((peer.acked_bits[(sequence % Peer::kRecentlyAcked) / 8] >> (sequence % 8)) & 1u) != 0) {
    log_.debug("another acknowledgement of %u from %s", unsigned{sequence},
               peer.endpoint.text().c_str());
    return;
  }
  log_.debug("acknowledgement of %u from %s, which is not in flight there", unsigned{sequence},
             peer.endpoint.text().c_str());
  if (peer.stray_acks < 0xFFFF) ++peer.stray_acks;
  if (!peer.proven) {
    if (peer.stray_acks > kMaxStrayAcksBeforeProof) {
      log_.event("login of %u from %s ended: it acknowledged numbers it was never sent", peer.uin,
                 peer.endpoint.text().c_str());
      end_session(peer, false);
    }
    return;
  }
  if (peer.stray_acks <= kMaxStrayAcks) return;
  if (trusted(peer)) {
    log_.event("%u at %s acknowledged %u numbers it was never sent; its acknowledgements do not "
               "count as delivery for %lld s",
               peer.uin, peer.endpoint.text().c_str(), unsigned{peer.stray_acks},
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(kDistrustFor).count()));
  }
  peer.distrusted_until = now_ + kDistrustFor;
  peer.series_spoiled = true;
}

void Server::delete_series_if_done(Peer& peer) {
  if (!peer.series_confirmed || peer.series != Peer::StoredSeries::sent ||
      peer.series_unacked > 0 || peer.series_spoiled || !trusted(peer)) {
    return;
  }
  peer.series_confirmed = false;
  if (peer.delivered_count == 0) return;
  store_.delete_messages_through(peer.uin, peer.delivered_through);
  const std::size_t count = peer.delivered_count;
  log_.event("%u confirmed %zu stored message%s", peer.uin, count, count == 1 ? "" : "s");
  peer.delivered_count = 0;
}

void Server::address_proven(Peer& p) {
  p.proven = true;
  // The series holds every message committed so far; what waits for the
  // commit is committed first, so that each message is either in it or
  // relayed.
  commit_and_acknowledge();
  p.series_through = store_.last_message_id();
  if (p.waiting_for_address) {
    // The login proved its address: it takes the address from the session
    // of the other account there.
    auto it = waiting_.find(p.endpoint.key());
    std::unique_ptr<Peer> taking = std::move(it->second);
    waiting_.erase(it);
    if (Peer* before = find_peer(p.endpoint)) {
      log_.event("session of %u at %s ended: %u logged in there", before->uin,
                 p.endpoint.text().c_str(), p.uin);
      end_session(*before, true);
    }
    p.waiting_for_address = false;
    peers_[p.endpoint.key()] = std::move(taking);
  }
  log_.event("%u logged in from %s", p.uin, p.endpoint.text().c_str());
  if (Peer* elsewhere = online_peer(p.uin)) {
    log_.event("%u logged in again from %s; ending the session at %s", p.uin,
               p.endpoint.text().c_str(), elsewhere->endpoint.text().c_str());
    send_unsequenced(elsewhere->endpoint, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    end_session(*elsewhere, false);
  }
  online_[p.uin] = &p;
  // The stored messages follow x1, then the notices that waited.
  const PacketRef ref = packets_.take();
  OutgoingPacket& x1 = packets_[ref];
  x1.bytes.resize(kServerHeaderSize);
  PacketWriter out(x1.bytes.data(), x1.bytes.size());
  layout::write_server_header(out, {kProtocolVersion, server_cmd::x1, 0});
  x1.command = server_cmd::x1;
  x1.next = p.queue_head;
  p.queue_head = ref;
  if (p.queue_tail == kNoPacket) p.queue_tail = ref;
  ++p.queued;
  p.series = Peer::StoredSeries::sending;
  notify_watchers(p, server_cmd::user_online);
}

void Server::resend_due(Peer& peer, Clock::time_point now) {
  for (const PacketRef ref : peer.in_flight) {
    if (ref == kNoPacket) continue;
    OutgoingPacket& packet = packets_[ref];
    if (packet.next_send > now) continue;
    if (packet.sends >= kMaxSends) {
      log_.debug("%s never acknowledged packet %u", peer.endpoint.text().c_str(),
                 unsigned{packet.sequence});
      if (packet.message_id != 0) keep_for_later(peer, packet);
      if (packet.command == server_cmd::stored_message || packet.command == server_cmd::x2) {
        peer.series_spoiled = true;
      }
      settle(peer, ref);
      continue;
    }
    if (transmit_to(peer, packet.bytes.data(), packet.bytes.size())) ++packet.sends;
    packet.next_send = now + kResendAfter;
  }
  pump(peer);
}

// The message is stored already; its sender is read back from the packet.
void Server::keep_for_later(const Peer& recipient, const OutgoingPacket& packet) {
  ByteReader in(packet.bytes.data(), packet.bytes.size());
  const layout::OnlineMessage m = layout::read_online_message(in);
  log_.event("message from %u to %u kept for later", m.sender, recipient.uin);
}

}  // namespace dovetel::server
