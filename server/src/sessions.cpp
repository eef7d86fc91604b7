// A session's life after its login: the proof of its address, what its
// acknowledgements mean (delivery, the stored series, guesses), the
// deadlines that wake the loop for it, and its end.
#include <chrono>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "server.hpp"

namespace dovetel::server {

namespace {

bool of_series(std::uint16_t command) {
  return command == server_cmd::stored_message || command == server_cmd::x2;
}

}  // namespace

void Server::acknowledgement(Peer& peer, std::uint16_t sequence) {
  // Only a number in flight to this client counts, and it takes away that
  // one packet; anything else changes nothing, not even when the client was
  // last heard from.
  const Delivery::Settled settled = delivery_->settle(peer, sequence);
  if (!settled.in_flight) {
    stray_acknowledgement(peer, sequence);
    return;
  }
  peer.last_heard = now_;
  // While the session's acknowledgements do not count, what they name stays
  // stored.
  const bool counts = trusted(peer);
  if (settled.message_id != 0 && counts) writer_.delivered(peer.uin, settled.message_id);
  if (of_series(settled.command)) {
    if (counts) {
      --peer.series_unacked;
    } else {
      peer.series_spoiled = true;
    }
  }
  if (!peer.proven && peer.logged_in && sequence == peer.login_reply_sequence) {
    address_proven(peer);
  }
  delivery_->pump(peer);
  if (of_series(settled.command)) delete_series_if_done(peer);
}

void Server::stray_acknowledgement(Peer& peer, std::uint16_t sequence) {
  if (Delivery::acked_lately(peer, sequence)) {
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
    // Its node moves between the tables: p stays where it is.
    Sessions::node_type taking = waiting_.extract(p.endpoint);
    if (Peer* before = find_peer(p.endpoint)) {
      log_.event("session of %u at %s ended: %u logged in there", before->uin,
                 p.endpoint.text().c_str(), p.uin);
      end_session(*before, true);
    }
    p.waiting_for_address = false;
    peers_.insert(std::move(taking));
  }
  log_.event("%u logged in from %s", p.uin, p.endpoint.text().c_str());
  if (Peer* elsewhere = online_peer(p.uin)) {
    log_.event("%u logged in again from %s; ending the session at %s", p.uin,
               p.endpoint.text().c_str(), elsewhere->endpoint.text().c_str());
    delivery_->send_unsequenced(elsewhere->endpoint, server_cmd::force_disconnect,
                                PacketWriter(nullptr, 0));
    end_session(*elsewhere, false);
  }
  online_[p.uin] = &p;
  // The stored messages follow x1, then the notices that waited.
  delivery_->begin_series(p);
  notify_watchers(p, server_cmd::user_online);
}

// The message is stored already; its sender is read back from the packet.
void Server::keep_for_later(const Peer& recipient, const OutgoingPacket& packet) {
  ByteReader in(packet.bytes.data(), packet.bytes.size());
  const layout::OnlineMessage m = layout::read_online_message(in);
  log_.event("message from %u to %u kept for later", m.sender, recipient.uin);
}

void Server::end_session(Peer& peer, bool notify) {
  // What never reached the client: online messages stay stored, the rest
  // goes.
  delivery_->drop_all(peer, [&](const OutgoingPacket& packet) {
    if (packet.message_id != 0) keep_for_later(peer, packet);
  });
  if (peer.logged_in) {
    auto it = online_.find(peer.uin);
    const bool announced = it != online_.end() && it->second == &peer;
    if (announced) online_.erase(it);
    peer.logged_in = false;
    if (notify && announced) notify_watchers(peer, server_cmd::user_offline);
  }
  // peer is gone from here on; its address is copied out of it first.
  const Endpoint at = peer.endpoint;
  (peer.waiting_for_address ? waiting_ : peers_).erase(at);
}

Peer* Server::session_of(const DeadlineQueue::Entry& e) {
  for (Sessions* sessions : {&peers_, &waiting_}) {
    auto it = sessions->find(e.address);
    if (it != sessions->end() && it->second.serial == e.serial) return &it->second;
  }
  return nullptr;
}

Clock::time_point Server::deadline_of(const Peer& peer) const {
  // A session ends once more than the limit has passed: the first moment
  // that holds is one tick after it.
  Clock::time_point next = peer.last_heard + kSilenceLimit + kTick;
  if (!peer.proven) next = std::min(next, peer.login_time + kProofLimit + kTick);
  return std::min(next, delivery_->next_resend(peer));
}

void Server::schedule(Peer& peer) {
  Clock::time_point next = deadline_of(peer);
  // Whatever was due now has been done.
  if (next <= now_) next = now_ + kTick;
  if (next < peer.wake_at) {
    peer.wake_at = next;
    deadlines_.push({next, peer.endpoint, peer.serial});
  }
}

void Server::service(Peer& peer, Clock::time_point now) {
  peer.wake_at = Clock::time_point::max();
  if (peer.in_flight_count > 0) {
    delivery_->resend_due(peer, now, [&](const OutgoingPacket& packet) {
      if (packet.message_id != 0) keep_for_later(peer, packet);
      if (of_series(packet.command)) peer.series_spoiled = true;
    });
  }
  if (now - peer.last_heard > kSilenceLimit) {
    if (peer.logged_in) log_.event("%u went silent at %s", peer.uin, peer.endpoint.text().c_str());
    end_session(peer, true);
    return;
  }
  if (peer.logged_in && !peer.proven && now - peer.login_time > kProofLimit) {
    log_.event("login of %u from %s ended: its reply was never acknowledged", peer.uin,
               peer.endpoint.text().c_str());
    end_session(peer, true);
    return;
  }
  schedule(peer);
}

}  // namespace dovetel::server
