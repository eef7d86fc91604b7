// A session's contact list: singly linked, in order of addition, owned by
// the session. The same UIN may appear more than once.
#pragma once

#include "dovetel/events.hpp"

namespace dovetel {

struct ContactEntry {
  Uin uin = 0;
  std::uint8_t visible = 0;  // on the visible list
  ContactEntry* next = nullptr;
};

class ContactList {
 public:
  ContactList() = default;
  ContactList(const ContactList&) = delete;
  ContactList& operator=(const ContactList&) = delete;
  ContactList(ContactList&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  ContactList& operator=(ContactList&& other) noexcept;
  ~ContactList() { clear(); }

  ContactEntry* first() const { return head_; }
  void append(Uin uin);
  void remove(Uin uin);
  void clear();
  void swap(ContactList& other) noexcept {
    ContactEntry* h = head_;
    head_ = other.head_;
    other.head_ = h;
  }

 private:
  ContactEntry* head_ = nullptr;
};

}  // namespace dovetel
