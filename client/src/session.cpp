// The one client session of the process, and the contact list it owns.
#include "dovetel/client.hpp"

namespace dovetel {

ClientSession session;

void init_session(Uin own_uin, const char* password) {
  session.seen_sequences.fill(0);
  session.own_uin = own_uin;
  if (password != nullptr) {
    session.password = std::string(password);
  } else {
    session.password = std::nullopt;
  }
}

void release_session() { session.password.reset(); }

int get_socket() { return session.udp_socket; }

void add_contact(Uin uin) { session.contacts.append(uin); }
void remove_contact(Uin uin) { session.contacts.remove(uin); }
void clear_contacts() { session.contacts.clear(); }
ContactEntry* first_contact() { return session.contacts.first(); }

ContactEntry* find_contact(Uin uin) {
  for (ContactEntry* e = session.contacts.first(); e != nullptr; e = e->next) {
    if (e->uin == uin) return e;
  }
  return nullptr;
}

void set_contact_visible(Uin uin) {
  for (ContactEntry* e = session.contacts.first(); e != nullptr; e = e->next) {
    if (e->uin == uin) e->visible = 1;
  }
}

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

}  // namespace dovetel
