// dovetel::Session: a session object over its own record, with results in
// place of the global API's numbers.
#include "dovetel/session.hpp"

#include <climits>
#include <cstring>
#include <utility>

#include "operations.hpp"
#include "socks5.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel {

namespace {

SendResult result(const detail::Sent& sent) { return SendResult{sent.error, sent.sequence}; }

// What a new session object starts with, besides the record's own defaults.
void object_defaults(ClientSession& s) {
  s.acknowledged_sending = true;
  s.keep_alive_interval = kDefaultKeepAliveInterval;
  s.round_trip.reset(s.retry);
}

}  // namespace

Session::Session() { object_defaults(own_); }

Session::Session(TimeSource clock) {
  object_defaults(own_);
  own_.clock = std::move(clock);
}

Session::Session(Borrowed, ClientSession& state) : state_(&state) {}

Session::~Session() { close_owned(); }

void Session::close_owned() {
  if (state_ == &own_) detail::disconnect_server(own_);
}

Session::Session(Session&& other) noexcept : own_(std::move(*other.state_)) {
  // The sockets now belong to this object; the other is left closed and
  // empty, with a new session's settings if it was an object of its own.
  const bool owned = other.state_ == &other.own_;
  *other.state_ = ClientSession{};
  if (owned) object_defaults(other.own_);
}

Session& Session::operator=(Session&& other) noexcept {
  if (this == &other) return *this;
  close_owned();
  *state_ = std::move(*other.state_);
  const bool owned = other.state_ == &other.own_;
  *other.state_ = ClientSession{};
  if (owned) object_defaults(other.own_);
  return *this;
}

// --- Settings ---------------------------------------------------------------

SessionHooks& Session::hooks() { return state_->event_hooks; }
void Session::set_log_level(std::uint8_t level) { state_->log_level = level; }
void Session::set_cyrillic_conversion(bool on) { state_->cyrillic_conversion = on ? 1 : 0; }
void Session::set_text_encoding(TextEncoding encoding) { state_->text_encoding = encoding; }
TextEncoding Session::text_encoding() const { return state_->text_encoding; }
void Session::set_clock(TimeSource clock) { state_->clock = std::move(clock); }

void Session::set_acknowledged_sending(bool on, const RetryPolicy& policy) {
  ClientSession& s = *state_;
  s.acknowledged_sending = on;
  s.retry = policy;
  s.round_trip.reset(policy);
  if (!on) s.in_flight.clear();
}

bool Session::acknowledged_sending() const { return state_->acknowledged_sending; }

void Session::set_keep_alive_interval(Clock::duration interval) {
  ClientSession& s = *state_;
  s.keep_alive_interval = interval;
  if (s.logged_in) s.next_keep_alive = detail::now(s) + interval;
}

void Session::set_keep_stored_messages(bool on) { state_->keep_stored_messages = on; }

void Session::set_credentials(Uin uin, const char* password) {
  ClientSession& s = *state_;
  s.seen_sequences.fill(0);
  s.own_uin = uin;
  if (password != nullptr) {
    s.password = std::string(password);
  } else {
    s.password.reset();
  }
}

void Session::release_credentials() { state_->password.reset(); }
Uin Session::uin() const { return state_->own_uin; }
ClientSession& Session::state() { return *state_; }
const ClientSession& Session::state() const { return *state_; }

// --- Contacts ---------------------------------------------------------------

void Session::add_contact(Uin uin) { state_->contacts.append(uin); }
void Session::remove_contact(Uin uin) { state_->contacts.remove(uin); }
void Session::clear_contacts() { state_->contacts.clear(); }
ContactEntry* Session::find_contact(Uin uin) { return detail::find_contact(*state_, uin); }
ContactEntry* Session::first_contact() { return state_->contacts.first(); }
void Session::set_contact_visible(Uin uin) { detail::set_contact_visible(*state_, uin); }

// --- Proxy ------------------------------------------------------------------

std::error_code Session::set_proxy(const char* host, std::uint16_t port, bool use_auth,
                                   const char* user, const char* password) {
  if (!detail::set_proxy(*state_, host, port, use_auth ? 1 : 0, user, password)) {
    return make_error_code(errc::proxy_refused);
  }
  return {};
}

void Session::unset_proxy() { state_->proxy.enabled = 0; }

// --- Connection and event loop ------------------------------------------------

std::error_code Session::connect(const char* host, int port) {
  ClientSession& s = *state_;
  std::error_code why;
  if (detail::connect_server(s, host, port, &why) < 0) {
    // Nothing half open is left behind.
    detail::disconnect_server(s);
    return why;
  }
  return {};
}

void Session::disconnect() { detail::disconnect_server(*state_); }

int Session::fd() const { return state_->udp_open ? state_->udp_socket : -1; }
int Session::proxy_fd() const { return state_->proxy_open ? state_->proxy_socket : -1; }

ConnectionStatus Session::status() const {
  return state_->udp_open ? ConnectionStatus::alive : state_->connection_end;
}

ConnectionStatus Session::process() {
  ClientSession& s = *state_;
  if (s.udp_open) detail::process_waiting(s, kMaxDatagramsPerProcess);
  if (s.proxy_open) detail::check_proxy_connection(s);
  return status();
}

ConnectionStatus Session::on_timer() {
  detail::run_timers(*state_);
  return status();
}

Clock::time_point Session::next_deadline() const { return detail::next_deadline(*state_); }

int Session::timeout_ms() const {
  const Clock::time_point deadline = next_deadline();
  if (deadline == Clock::time_point::max()) return -1;
  const Clock::time_point now = detail::now(*state_);
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::size_t Session::in_flight() const { return state_->in_flight.size(); }
const RoundTripEstimator& Session::round_trip() const { return state_->round_trip; }

ConnectionStatus Session::process_incoming() {
  if (state_->udp_open) detail::process_incoming(*state_);
  return status();
}

ConnectionStatus Session::poll_incoming() {
  detail::poll_incoming(*state_);
  return status();
}

// --- Session commands -------------------------------------------------------

SendResult Session::login(StatusCode initial_status) {
  return result(detail::login(*state_, initial_status));
}
SendResult Session::logout() { return result(detail::logout(*state_)); }
SendResult Session::send_keep_alive() { return result(detail::send_keep_alive(*state_)); }
SendResult Session::send_login_followup() { return result(detail::send_login_followup(*state_)); }
SendResult Session::confirm_old_messages() {
  return result(detail::confirm_old_messages(*state_));
}
SendResult Session::send_contact_list() { return result(detail::send_contact_list(*state_)); }
SendResult Session::send_visible_list() {
  detail::Sent sent = detail::send_visible_list(*state_);
  // No contact visible: nothing went out, so no number will ever be
  // acknowledged (one was used up all the same).
  if (!sent.error && sent.written == 0) sent.sequence = 0;
  return result(sent);
}
SendResult Session::set_status(StatusCode status) {
  return result(detail::set_status(*state_, status));
}
SendResult Session::send_uin_command(Uin uin) {
  return result(detail::send_uin_command(*state_, uin));
}
SendResult Session::acknowledge(std::uint16_t server_sequence) {
  return result(detail::acknowledge(*state_, server_sequence));
}
bool Session::is_seen(std::uint16_t sequence) const { return detail::is_seen(*state_, sequence); }
void Session::mark_seen(std::uint16_t sequence) { detail::mark_seen(*state_, sequence); }

// --- Messages ---------------------------------------------------------------

SendResult Session::send_message(Uin recipient, const char* text) {
  return result(detail::send_message(*state_, recipient, text, detail::LongText::refuse));
}

SendResult Session::send_url(Uin recipient, const char* url, const char* description) {
  return result(detail::send_url(*state_, recipient, url, description, detail::LongText::refuse));
}

SendResult Session::grant_authorization(Uin uin) {
  return result(detail::grant_authorization(*state_, uin));
}

// --- Directory --------------------------------------------------------------

SendResult Session::request_info(Uin uin) {
  std::uint16_t request = 0;
  return result(detail::request_info(*state_, uin, request));
}

SendResult Session::request_ext_info(Uin uin) {
  std::uint16_t request = 0;
  return result(detail::request_ext_info(*state_, uin, request));
}

SendResult Session::search_by_uin(Uin uin) { return result(detail::search_by_uin(*state_, uin)); }

SendResult Session::search_by_names(const char* email, const char* nick, const char* first_name,
                                    const char* last_name) {
  return result(detail::search_by_names(*state_, email, nick, first_name, last_name));
}

SendResult Session::update_own_info(const OwnInfo& info) {
  return result(detail::update_own_info(*state_, info));
}

// --- Registration -----------------------------------------------------------

SendResult Session::send_registration() {
  ClientSession& s = *state_;
  const detail::Sent sent =
      detail::send_registration(s, s.password ? s.password->c_str() : nullptr);
  if (!sent.error) s.registration_pending = true;
  return result(sent);
}

RegistrationOutcome Session::register_account(const char* host, int port) {
  ClientSession& s = *state_;
  if (!s.password) return {make_error_code(errc::no_password), 0};
  if (std::error_code e = connect(host, port)) return {e, 0};
  std::error_code why;
  if (detail::register_on_connection(s, &why) != RegistrationResult::registered) return {why, 0};
  return {{}, s.own_uin};
}

}  // namespace dovetel
