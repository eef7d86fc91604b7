// Messages to store are gathered for a turn of the loop and committed in one
// transaction; the client packets that brought them are acknowledged only
// after that commit, so an acknowledged message survives a killed server.
#include <ctime>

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
  if (to_store_count_ > 0) {
    const std::size_t count = to_store_count_;
    to_store_count_ = 0;
    try {
      store_.store_messages(to_store_.data(), count);
    } catch (const StoreError& e) {
      // Nothing was kept: the senders get no acknowledgement and send
      // again, and their packets are taken as new then.
      log_.failure("%zu message%s not stored: %s", count, count == 1 ? "" : "s", e.what());
      for (const AckAfterCommit& a : acks_after_commit_) {
        Peer* peer = find_peer(a.to);
        if (peer != nullptr && peer->uin == a.uin) peer->seen.forget(a.sequence);
      }
      acks_after_commit_.clear();
      return;
    }
  }
  for (const AckAfterCommit& a : acks_after_commit_) {
    Peer* peer = find_peer(a.to);
    if (peer != nullptr && peer->uin == a.uin) {
      acknowledge(*peer, a.sequence);
    } else {
      send_ack(a.to, a.sequence);
    }
  }
  acks_after_commit_.clear();
}

}  // namespace dovetel::server
