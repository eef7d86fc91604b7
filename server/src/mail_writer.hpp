// The mail writer: the messages of one turn of the loop, and the deletions
// of those delivered online, written in one transaction (group commit).
// The client packets that brought the messages are acknowledged only after
// that commit, so an acknowledged message survives a killed server. Every
// message is stored, also one to a recipient online: it is relayed once
// committed, and deleted once the recipient acknowledges it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "event_log.hpp"
#include "peer.hpp"
#include "store.hpp"

namespace dovetel::server {

class MailWriter {
 public:
  // A client packet to acknowledge once the commit holding it is done.
  struct Acknowledgement {
    Endpoint to;
    Uin uin;
    std::uint16_t sequence;
  };

  MailWriter(Store& store, EventLog& log) : store_(store), log_(log) {}

  // Adds a message to the next commit; when ack is given, that client
  // packet is acknowledged once the commit is done.
  void add(Uin recipient, Uin sender, std::uint16_t type, const char* text, std::size_t length,
           const Acknowledgement* ack);
  // Another copy of a packet whose message waits for the commit: it is
  // acknowledged with it.
  void acknowledge_with(const Acknowledgement& ack) { acks_.push_back(ack); }
  // A message delivered online, to delete in the next commit.
  void delivered(Uin recipient, std::int64_t id) { delivered_.push_back({recipient, id}); }

  // Messages waiting for the commit to this recipient.
  std::size_t waiting_for(Uin recipient) const;
  // Whether this client packet's message waits for the commit.
  bool pending(const Endpoint& from, std::uint16_t sequence) const;

  // Commits what waits. Then, on success, acknowledged(ack) for each
  // packet to acknowledge and committed(message, id) for each message
  // written; on failure (logged) undone(ack) for each packet, whose
  // sender will send it again. The deleted messages that failed stay
  // stored: sent again at their recipient's next login, a duplicate and
  // not a loss.
  template <typename Acknowledged, typename Committed, typename Undone>
  void commit(Acknowledged&& acknowledged, Committed&& committed, Undone&& undone) {
    const std::size_t count = count_;
    if (count == 0 && delivered_.empty()) return;
    count_ = 0;
    const bool written = write(count);
    delivered_.clear();
    // The callbacks may add to the next commit: this one's lists are
    // handed over first.
    acks_in_hand_.swap(acks_);  // acks_in_hand_ was left empty
    for (const Acknowledgement& a : acks_in_hand_) {
      if (written) {
        acknowledged(a);
      } else {
        undone(a);
      }
    }
    acks_in_hand_.clear();
    if (written) {
      for (std::size_t i = 0; i < count; ++i) committed(messages_[i], ids_[i]);
    }
  }

 private:
  bool write(std::size_t count);

  Store& store_;
  EventLog& log_;
  // These keep their elements (and the texts' capacity) from turn to turn.
  std::vector<NewMessage> messages_;
  std::size_t count_ = 0;
  std::vector<std::int64_t> ids_;  // of messages_, once committed
  std::vector<Acknowledgement> acks_;
  std::vector<Acknowledgement> acks_in_hand_;
  std::vector<DeliveredMessage> delivered_;
};

}  // namespace dovetel::server
