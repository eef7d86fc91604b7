// dovetel::Session: a session object over its own state, with results in
// place of the global API's numbers.
#include "dovetel/session.hpp"

#include <climits>
#include <cstring>
#include <utility>

#include "connector.hpp"
#include "global_layer.hpp"
#include "operations.hpp"
#include "session_state.hpp"
#include "socks5.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel {

namespace {

// Only the error and the sequence pass to the caller; the written count in Sent stays behind, so a
// method that needs it must look before converting.
SendResult result(const detail::Sent& sent) { return SendResult{sent.error, sent.sequence}; }

}  // namespace

Session::Impl& impl_of(Session& session) {
  // The state is made on first use, so a default-constructed or moved-from session holds none
  // until some method needs it, and then starts with a fresh one.
  if (!session.impl_) session.impl_ = std::make_unique<Session::Impl>();
  return *session.impl_;
}

namespace {

// Every call works on the session's state; for the default session the
// state is brought in line with the global record for its length.
class Call {
 public:
  // The const_cast lets const getters in too: even a plain read may have to create the state, and
  // it goes through the same sync as a write.
  explicit Call(const Session& session)
      : impl_(impl_of(const_cast<Session&>(session))), sync_(impl_) {}
  // A call may open or close descriptors: the watcher hears of it.
  ~Call() { detail::tell_socket_watcher(impl_.state); }
  // A copy would end the sync and tell the watcher a second time.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  detail::SessionState& operator*() const { return impl_.state; }
  detail::SessionState* operator->() const { return &impl_.state; }
  Session::Impl& impl() const { return impl_; }

 private:
  // The order of these two members matters: sync_ is built from impl_, so impl_ must be declared
  // first. On the way out the destructor's body runs before sync_ is destroyed, so the watcher is
  // told while the sync is still in force.
  Session::Impl& impl_;
  detail::RecordSync sync_;
};

}  // namespace

Session::Session() = default;

// Sets the clock straight in the new state, without a Call: this session has just been made and
// has no descriptors to report.
Session::Session(TimeSource clock) { impl_of(*this).state.clock = std::move(clock); }

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  // A session without state has nothing to disconnect. One bound to the global record is left
  // connected, since destroying the object must not end the record's connection.
  if (impl_ && impl_->record == nullptr) detail::disconnect_server(impl_->state);
}

// The default session stays bound to the global record: it is neither moved
// away nor replaced, and a session "moved" from it starts as a new one.
Session::Session(Session&& other) noexcept {
  // When the other session is bound, impl_ stays null here and the first call creates a state.
  // Otherwise the other is left null and gets a new state if it is used again.
  if (!other.impl_ || other.impl_->record == nullptr) impl_ = std::move(other.impl_);
}

Session& Session::operator=(Session&& other) noexcept {
  if (this == &other) return *this;
  // If either side is bound to the record, the assignment does nothing at all: both sessions keep
  // their state and connections.
  if ((impl_ && impl_->record != nullptr) || (other.impl_ && other.impl_->record != nullptr)) {
    return *this;
  }
  // The state about to be replaced is disconnected first, as the destructor would have done; the
  // unique_ptr assignment then frees it.
  if (impl_) detail::disconnect_server(impl_->state);
  impl_ = std::move(other.impl_);
  return *this;
}

// --- Settings ---------------------------------------------------------------

SessionHooks& Session::hooks() {
  // No Call here: the caller uses the returned reference after this method has returned, when a
  // Call's sync would already be over. The bound session therefore hands out the record's hooks in
  // place of those in its state.
  Impl& impl = impl_of(*this);
  return impl.record != nullptr ? detail::record_hooks(impl) : impl.state.hooks;
}

// The temporary Call lives until the semicolon, so the assignment happens within its sync and the
// watcher is told after it. The one-line methods below rely on the same lifetime; storing a
// reference from such a Call would outlast the sync.
void Session::set_log_level(std::uint8_t level) { Call(*this)->log_level = level; }
void Session::set_cyrillic_conversion(bool on) { Call(*this)->cyrillic_conversion = on; }
void Session::set_text_encoding(TextEncoding encoding) { Call(*this)->text_encoding = encoding; }
TextEncoding Session::text_encoding() const { return Call(*this)->text_encoding; }
void Session::set_clock(TimeSource clock) { Call(*this)->clock = std::move(clock); }

void Session::set_acknowledged_sending(bool on, const RetryPolicy& policy) {
  Call s(*this);
  s->acknowledged_sending = on;
  s->retry = policy;
  // The estimator is reset on each call, even when the policy is the same or sending is being
  // switched off.
  s->round_trip.reset(policy);
  // Without acknowledged sending nothing is sent again, but a registration
  // goes on: it is repeated whatever this setting says.
  if (!on) s->in_flight.clear_except(Operation::registration);
}

bool Session::acknowledged_sending() const { return Call(*this)->acknowledged_sending; }

void Session::set_keep_alive_interval(Clock::duration interval) {
  Call s(*this);
  s->keep_alive_interval = interval;
  // A new interval counts from now, not from the last keep-alive: with 60 s set while 10 s were
  // left of the old one, the next is due in 60 s. Before login only the interval is stored.
  if (s->logged_in) s->next_keep_alive = detail::now(*s) + interval;
}

void Session::set_keep_stored_messages(bool on) { Call(*this)->keep_stored_messages = on; }

void Session::set_credentials(Uin uin, const char* password) {
  Call s(*this);
  // The marks of handled server numbers go with each change of credentials, even if the same
  // number is set again.
  s->seen.clear();
  s->own_uin = uin;
  // A null password means none is held, while an empty string is kept as a password;
  // register_account tells the two apart.
  if (password != nullptr) {
    s->password = std::string(password);
  } else {
    s->password.reset();
  }
}

// Only the password goes; own_uin stays, so uin() still answers. register_account then fails with
// no_password until credentials are set again.
void Session::release_credentials() { Call(*this)->password.reset(); }
Uin Session::uin() const { return Call(*this)->own_uin; }

std::error_code Session::set_name_servers(const char* servers) {
  return detail::set_name_servers(*Call(*this), servers);
}

// --- Contacts ---------------------------------------------------------------

void Session::add_contact(Uin uin) { Call(*this)->contacts.append(uin); }
void Session::remove_contact(Uin uin) { Call(*this)->contacts.remove(uin); }
void Session::clear_contacts() { Call(*this)->contacts.clear(); }
ContactEntry* Session::find_contact(Uin uin) { return detail::find_contact(*Call(*this), uin); }
ContactEntry* Session::first_contact() { return Call(*this)->contacts.first(); }
void Session::set_contact_visible(Uin uin) { detail::set_contact_visible(*Call(*this), uin); }

// --- Proxy ------------------------------------------------------------------

std::error_code Session::set_proxy(const char* host, std::uint16_t port, bool use_auth,
                                   const char* user, const char* password) {
  if (!detail::set_proxy(*Call(*this), host, port, use_auth ? 1 : 0, user, password)) {
    return make_error_code(errc::proxy_refused);
  }
  return {};
}

// Just the flag is cleared; the other proxy settings stay in the state, and nothing is closed
// here.
void Session::unset_proxy() { Call(*this)->proxy.enabled = false; }

// --- Connection and event loop ------------------------------------------------

std::error_code Session::connect(const char* host, int port) {
  return detail::start_connect(*Call(*this), host, port);
}

std::error_code Session::connect(std::unique_ptr<DatagramTransport> transport) {
  // A null transport is refused before a Call exists, so an attached one is not disturbed.
  if (!transport) return make_error_code(errc::not_connected);
  Call s(*this);
  detail::attach_transport(*s, std::move(transport));
  return {};
}

std::error_code Session::connect_and_wait(const char* host, int port) {
  return detail::connect_and_wait(*Call(*this), host, port);
}

void Session::disconnect() { detail::disconnect_server(*Call(*this)); }

ConnectionStatus Session::status() const { return detail::status(*Call(*this)); }

std::error_code Session::end_reason() const { return Call(*this)->end_reason; }

std::size_t Session::sockets(SocketInterest* out, std::size_t capacity) const {
  return detail::sockets(*Call(*this), out, capacity);
}

void Session::set_socket_watcher(SocketWatcher watcher) {
  detail::set_socket_watcher(*Call(*this), std::move(watcher));
}

int Session::fd() const { return detail::connection_fd(*Call(*this)); }

int Session::proxy_fd() const {
  Call s(*this);
  // The stored descriptor counts only while proxy_open is set; otherwise the answer is -1,
  // whatever proxy_socket holds.
  return s->proxy_open ? s->proxy_socket : -1;
}

ConnectionStatus Session::process() {
  Call s(*this);
  // Connecting comes first and the open flags are read after it, so a socket opened by this step
  // can be served in the same call. The status is taken last, to report what all the steps led to.
  detail::advance_connect(*s);
  // The limit bounds the work of one call, so a steady stream of datagrams cannot hold up the
  // application's loop.
  if (s->udp_open) detail::process_waiting(*s, kMaxDatagramsPerProcess);
  if (s->proxy_open) detail::check_proxy_connection(*s);
  return detail::status(*s);
}

ConnectionStatus Session::on_timer() {
  Call s(*this);
  detail::advance_connect(*s);
  detail::run_timers(*s);
  return detail::status(*s);
}

Clock::time_point Session::next_deadline() const {
  Call s(*this);
  // Both sides are points on the session's clock, so the earlier one wins; timeout_ms takes
  // Clock::time_point::max() to mean that nothing is due.
  return std::min(detail::next_deadline(*s), detail::connect_deadline(*s));
}

int Session::timeout_ms() const {
  const Clock::time_point deadline = next_deadline();
  // Handled before the subtraction: -1 is what poll takes as waiting without limit.
  if (deadline == Clock::time_point::max()) return -1;
  const Clock::time_point now = detail::now(*Call(*this));
  if (deadline <= now) return 0;
  // Rounded up, so that a wait does not end before the deadline: 0.4 ms left gives 1, where
  // rounding down would give 0 and make the loop spin. The clamp below keeps a far deadline from
  // overflowing int, which with 32 bits is reached after about 24 days.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::size_t Session::in_flight() const { return Call(*this)->in_flight.size(); }
// The reference points into the session's state, so it shows later changes and must not be used
// once that state is destroyed.
const RoundTripEstimator& Session::round_trip() const { return Call(*this)->round_trip; }

ConnectionStatus Session::process_incoming() {
  {
    // The inner scope ends this Call before status() makes its own, so the two syncs do not
    // overlap and the watcher has heard of any change before the status is read.
    Call s(*this);
    if (s->udp_open) detail::process_incoming(*s);
  }
  return status();
}

ConnectionStatus Session::poll_incoming() {
  detail::poll_incoming(*Call(*this));
  return status();
}

// --- Session commands -------------------------------------------------------

SendResult Session::login(StatusCode initial_status, std::uint64_t tag) {
  return result(detail::login(*Call(*this), initial_status, tag));
}
SendResult Session::logout() { return result(detail::logout(*Call(*this))); }
SendResult Session::send_keep_alive() { return result(detail::send_keep_alive(*Call(*this))); }
SendResult Session::send_login_followup() {
  return result(detail::send_login_followup(*Call(*this)));
}
SendResult Session::confirm_old_messages() {
  return result(detail::confirm_old_messages(*Call(*this)));
}
SendResult Session::send_contact_list() { return result(detail::send_contact_list(*Call(*this))); }
SendResult Session::send_visible_list() {
  detail::Sent sent = detail::send_visible_list(*Call(*this));
  // No contact visible: nothing went out, so no number will ever be
  // acknowledged (one was used up all the same).
  if (!sent.error && sent.written == 0) sent.sequence = 0;
  return result(sent);
}
SendResult Session::set_status(StatusCode status) {
  return result(detail::set_status(*Call(*this), status));
}
SendResult Session::send_uin_command(Uin uin) {
  return result(detail::send_uin_command(*Call(*this), uin));
}
SendResult Session::acknowledge(std::uint16_t server_sequence) {
  return result(detail::acknowledge(*Call(*this), server_sequence));
}
bool Session::is_seen(std::uint16_t sequence) const {
  return detail::is_seen(*Call(*this), sequence);
}
void Session::mark_seen(std::uint16_t sequence) { detail::mark_seen(*Call(*this), sequence); }

// --- Messages ---------------------------------------------------------------

SendResult Session::send_message(Uin recipient, const char* text, std::uint64_t tag) {
  return result(detail::send_message(*Call(*this), recipient, text, tag));
}

SendResult Session::send_url(Uin recipient, const char* url, const char* description,
                             std::uint64_t tag) {
  return result(detail::send_url(*Call(*this), recipient, url, description, tag));
}

SendResult Session::grant_authorization(Uin uin, std::uint64_t tag) {
  return result(detail::grant_authorization(*Call(*this), uin, tag));
}

// --- Directory --------------------------------------------------------------

SendResult Session::request_info(Uin uin, std::uint64_t tag) {
  // The request variable serves the detail call and is then dropped; the caller gets only the
  // error and the sequence.
  std::uint16_t request = 0;
  return result(detail::request_info(*Call(*this), uin, request, tag));
}

SendResult Session::request_ext_info(Uin uin, std::uint64_t tag) {
  std::uint16_t request = 0;
  return result(detail::request_ext_info(*Call(*this), uin, request, tag));
}

SendResult Session::search_by_uin(Uin uin, std::uint64_t tag) {
  return result(detail::search_by_uin(*Call(*this), uin, tag));
}

SendResult Session::search_by_names(const char* email, const char* nick, const char* first_name,
                                    const char* last_name, std::uint64_t tag) {
  return result(detail::search_by_names(*Call(*this), email, nick, first_name, last_name, tag));
}

SendResult Session::update_own_info(const OwnInfo& info, std::uint64_t tag) {
  return result(detail::update_own_info(*Call(*this), info, tag));
}

// --- Registration -----------------------------------------------------------

SendResult Session::send_registration(std::uint64_t tag) {
  // One named Call serves both arguments: the state and the text of the password held in it. The
  // pointer is borrowed from that state, and is null when no password is set.
  Call s(*this);
  return result(detail::send_registration(*s, s->password ? s->password->c_str() : nullptr, tag));
}

RegistrationOutcome Session::register_account(const char* host, int port) {
  // Checked before any network work, so a missing password costs no connection. The temporary Call
  // ends with this condition, before connect_and_wait makes its own.
  if (Call(*this)->password == std::nullopt) return {make_error_code(errc::no_password), 0};
  if (std::error_code e = connect_and_wait(host, port)) return {e, 0};
  Call s(*this);
  if (std::error_code e = detail::register_on_connection(*s)) return {e, 0};
  // The number is read from the state only after registration has succeeded, under the same Call;
  // each failure above returns 0 in its place. The connection is left open on success.
  return {{}, s->own_uin};
}

}  // namespace dovetel
