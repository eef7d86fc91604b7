// The global API: the one default session, `session`, and the free functions
// that act on it. Each is a thin call of the operation that takes the session.
#include "dovetel/client.hpp"
#include "dovetel/session.hpp"

#include <cstdio>
#include <cstdlib>

#include "operations.hpp"
#include "socks5.hpp"
#include "transport.hpp"

namespace dovetel {

ClientSession session;

Session& default_session() {
  static Session instance(Session::Borrowed{}, session);
  return instance;
}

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

int get_socket() { return session.udp_open ? session.udp_socket : -1; }

void add_contact(Uin uin) { session.contacts.append(uin); }
void remove_contact(Uin uin) { session.contacts.remove(uin); }
void clear_contacts() { session.contacts.clear(); }
ContactEntry* first_contact() { return session.contacts.first(); }
ContactEntry* find_contact(Uin uin) { return detail::find_contact(session, uin); }
void set_contact_visible(Uin uin) { detail::set_contact_visible(session, uin); }

int connect_server(const char* host, int port) {
  return detail::connect_server(session, host, port);
}

void disconnect_server() { detail::disconnect_server(session); }

ssize_t send_packet(int socket, const std::uint8_t* data, std::size_t length) {
  return detail::send_packet(session, socket, data, length);
}

ssize_t receive_packet(int socket, std::uint8_t* buffer, std::size_t length) {
  return detail::receive_packet(session, socket, buffer, length);
}

ssize_t login(StatusCode initial_status) { return detail::login(session, initial_status).written; }
ssize_t acknowledge(std::uint16_t server_sequence) {
  return detail::acknowledge(session, server_sequence).written;
}
void send_keep_alive() { detail::send_keep_alive(session); }
ssize_t confirm_old_messages() { return detail::confirm_old_messages(session).written; }
ssize_t send_login_followup() { return detail::send_login_followup(session).written; }
ssize_t send_contact_list() { return detail::send_contact_list(session).written; }
ssize_t send_visible_list() { return detail::send_visible_list(session).written; }
ssize_t set_status(StatusCode status) { return detail::set_status(session, status).written; }
ssize_t send_uin_command(Uin uin) { return detail::send_uin_command(session, uin).written; }
ssize_t logout() { return detail::logout(session).written; }

void process_incoming() { detail::process_incoming(session); }
void poll_incoming() { detail::poll_incoming(session); }
int is_seen(std::uint16_t sequence) { return detail::is_seen(session, sequence) ? 1 : 0; }
void mark_seen(std::uint16_t sequence) { detail::mark_seen(session, sequence); }

std::uint16_t send_message(Uin recipient, const char* text) {
  return detail::send_message(session, recipient, text, detail::LongText::cut).sequence;
}

std::uint16_t send_url(Uin recipient, const char* url, const char* description) {
  return detail::send_url(session, recipient, url, description, detail::LongText::cut).sequence;
}

ssize_t grant_authorization(Uin uin) { return detail::grant_authorization(session, uin).written; }

void set_proxy(const char* host, std::uint16_t port, int use_auth, const char* user,
               const char* password) {
  detail::set_proxy(session, host, port, use_auth, user, password);
}

void unset_proxy() { session.proxy.enabled = 0; }
int get_proxy_socket() { return session.proxy_open ? session.proxy_socket : -1; }
void check_proxy_connection() { detail::check_proxy_connection(session); }

std::uint16_t request_info(Uin uin) {
  std::uint16_t request = 0;
  detail::request_info(session, uin, request);
  return request;
}

std::uint16_t request_ext_info(Uin uin) {
  std::uint16_t request = 0;
  detail::request_ext_info(session, uin, request);
  return request;
}

ssize_t search_by_uin(Uin uin) { return detail::search_by_uin(session, uin).written; }

ssize_t search_by_names(const char* email, const char* nick, const char* first_name,
                        const char* last_name) {
  return detail::search_by_names(session, email, nick, first_name, last_name).written;
}

ssize_t update_own_info(const OwnInfo& info) {
  return detail::update_own_info(session, info).written;
}

ssize_t send_registration(const char* password) {
  return detail::send_registration(session, password).written;
}

RegistrationResult register_account(const char* host, int port) {
  if (detail::connect_server(session, host, port) < 0) {
    // Printed whatever log_level holds: the process ends here.
    std::fputs("Couldn't establish connection\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  return detail::register_on_connection(session);
}

void russian_convert(const char* mode, char* text) { detail::russian_convert(session, mode, text); }

}  // namespace dovetel
