// The contact list a session owns, and the lookups on it.
#include "session_state.hpp"
#include "operations.hpp"

namespace dovetel {

// Keeps contacts in a singly linked list of heap entries that the list owns and frees. append adds
// at the tail without looking for duplicates, so remove and set_contact_visible walk the whole
// chain, while find_contact stops at the first match. Move assignment frees the old entries, takes
// over the other chain and leaves its source empty.
ContactList& ContactList::operator=(ContactList&& other) noexcept {
  if (this != &other) {
    clear();
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

void ContactList::append(Uin uin) {
  auto* entry = new ContactEntry{uin, 0, nullptr};
  ContactEntry** link = &head_;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
}

void ContactList::remove(Uin uin) {
  ContactEntry** link = &head_;
  while (*link != nullptr) {
    if ((*link)->uin == uin) {
      // link stays put after an unlink, since it already leads to the next entry to test.
      ContactEntry* gone = *link;
      *link = gone->next;
      delete gone;
    } else {
      link = &(*link)->next;
    }
  }
}

void ContactList::clear() {
  while (head_ != nullptr) {
    ContactEntry* gone = head_;
    head_ = gone->next;
    delete gone;
  }
}

namespace detail {

ContactEntry* find_contact(SessionState& s, Uin uin) {
  for (ContactEntry* e = s.contacts.first(); e != nullptr; e = e->next) {
    if (e->uin == uin) return e;
  }
  return nullptr;
}

void set_contact_visible(SessionState& s, Uin uin) {
  for (ContactEntry* e = s.contacts.first(); e != nullptr; e = e->next) {
    if (e->uin == uin) e->visible = 1;
  }
}

}  // namespace detail
}  // namespace dovetel
