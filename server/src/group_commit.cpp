// Messages to store are gathered for a turn of the loop and committed in one
// transaction, with the deletion of those delivered online; the client
// packets that brought them are acknowledged only after that commit, so an
// acknowledged message survives a killed server. Every message is stored,
// also one to a recipient online: it is relayed once committed, and deleted
// once the recipient acknowledges it.
#include <ctime>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "server.hpp"

namespace dovetel::server {

void Server::store_later(Uin recipient, Uin sender, std::uint16_t type, const char* text,
                         std::size_t length, const Peer* ack_to, std::uint16_t ack_sequence) {
  if (to_store_count_ == to_store_.size()) to_store_.emplace_back();
  NewMessage& m = to_store_[to_store_count_++];
  m.recipient = recipient;
  m.sender = sender;
  m.type = type;
  m.text.assign(text, length);
  m.stored_at = std::time(nullptr);
  if (ack_to != nullptr) {
    acks_after_commit_.push_back(AckAfterCommit{ack_to->endpoint, ack_to->uin, ack_sequence});
  }
}

std::size_t Server::waiting_for(Uin recipient) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < to_store_count_; ++i) n += to_store_[i].recipient == recipient;
  return n;
}

bool Server::commit_pending(const Endpoint& from, std::uint16_t sequence) const {
  for (const AckAfterCommit& a : acks_after_commit_) {
    if (a.to.key() == from.key() && a.sequence == sequence) return true;
  }
  return false;
}

void Server::flush() {
  commit_and_acknowledge();
  outgoing_->send();
}

void Server::commit_and_acknowledge() {
  const std::size_t count = to_store_count_;
  if (count == 0 && delivered_.empty()) return;
  to_store_count_ = 0;
  if (committed_ids_.size() < count) committed_ids_.resize(count);
  try {
    store_.commit_messages(to_store_.data(), count, committed_ids_.data(), delivered_.data(),
                           delivered_.size());
  } catch (const StoreError& e) {
    // Nothing was kept: the senders get no acknowledgement and send again,
    // and their packets are taken as new then. Delivered messages stay
    // stored and go again at the recipient's next login: a duplicate, not
    // a loss.
    log_.failure("%zu message%s not stored, %zu delivered not deleted: %s", count,
                 count == 1 ? "" : "s", delivered_.size(), e.what());
    for (const AckAfterCommit& a : acks_after_commit_) {
      if (Peer* peer = find_session(a.to, a.uin)) peer->seen.forget(a.sequence);
    }
    acks_after_commit_.clear();
    delivered_.clear();
    return;
  }
  delivered_.clear();
  for (const AckAfterCommit& a : acks_after_commit_) {
    if (Peer* peer = find_session(a.to, a.uin)) {
      acknowledge(*peer, a.sequence);
    } else {
      send_ack(a.to, a.sequence);
    }
  }
  acks_after_commit_.clear();
  relay_committed(count);
}

void Server::relay_committed(std::size_t count) {
  std::uint8_t body[kMaxServerPacket];
  for (std::size_t i = 0; i < count; ++i) {
    const NewMessage& m = to_store_[i];
    Peer* to = online_peer(m.recipient);
    // A recipient whose series will hold it, or whose queue is full, gets
    // it at its next login.
    if (to == nullptr || committed_ids_[i] <= to->series_through || to->queued >= kMaxQueued) {
      continue;
    }
    PacketWriter online(body, sizeof body);
    layout::write_online_message(online, {m.sender, m.type, m.text});
    send_sequenced(*to, server_cmd::online_message, online, committed_ids_[i]);
  }
}

}  // namespace dovetel::server
