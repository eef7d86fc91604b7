/*
 * Gathers messages, acknowledgements and deletions, and hands the messages and deletions to the
 * store in one call. Only the first count_ elements of messages_ are current; those beyond are
 * leftovers kept for reuse.
 */
#include "mail_writer.hpp"

#include <ctime>

namespace dovetel::server {

void MailWriter::add(Uin recipient, Uin sender, std::uint16_t type, const char* text,
                     std::size_t length, const Acknowledgement* ack) {
  if (count_ == messages_.size()) messages_.emplace_back();
  NewMessage& m = messages_[count_++];
  m.recipient = recipient;
  m.sender = sender;
  m.type = type;
  m.text.assign(text, length);
  m.stored_at = std::time(nullptr);
  if (ack != nullptr) acks_.push_back(*ack);
}

std::size_t MailWriter::waiting_for(Uin recipient) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) n += messages_[i].recipient == recipient;
  return n;
}

bool MailWriter::pending(const Endpoint& from, std::uint16_t sequence) const {
  for (const Acknowledgement& a : acks_) {
    if (a.to == from && a.sequence == sequence) return true;
  }
  return false;
}

// Takes count as a parameter because commit has already set count_ to 0. A StoreError becomes
// false, so that commit can go on to undo the acknowledgements; other exceptions pass through.
bool MailWriter::write(std::size_t count) {
  if (ids_.size() < count) ids_.resize(count);
  try {
    store_.commit_messages(messages_.data(), count, ids_.data(), delivered_.data(),
                           delivered_.size());
    return true;
  } catch (const StoreError& e) {
    log_.failure("%zu message%s not stored, %zu delivered not deleted: %s", count,
                 count == 1 ? "" : "s", delivered_.size(), e.what());
    return false;
  }
}

}  // namespace dovetel::server
