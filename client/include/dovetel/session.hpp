// dovetel::Session: one client session as an object the application owns.
// Any number of them live in one process; each has its own UDP socket and
// SOCKS5 connection (closed when it is destroyed), hooks, sequence counter,
// duplicate window, contacts, proxy settings, log level and clock. Moving a
// session moves all of it, sockets included; the session moved from is left
// closed and empty, and usable. Hooks that captured the old object's address
// must be installed again.
//
// It runs on the application's event loop, in the manner of c-ares:
//
//   dovetel::Session s;
//   s.hooks().on_message = [](const dovetel::MessageEvent& m) { ... };
//   s.set_credentials(uin, password);
//   if (auto e = s.connect("127.0.0.1", 4000)) { ... e.message() ... }
//   s.login(dovetel::kStatusOnline);
//   for (;;) {
//     pollfd p{s.fd(), POLLIN, 0};
//     poll(&p, 1, s.timeout_ms());
//     if (s.process() != dovetel::ConnectionStatus::alive) break;  // reads what waits
//     s.on_timer();                                                 // resends, keep-alive
//   }
//
// Nothing blocks but the calls that say so (process_incoming,
// register_account, connect through a proxy). A lost or ended connection is
// reported once, through on_disconnected, with the socket closed; afterwards
// process and on_timer return the same status at once.
//
// A new session sends with acknowledgement (every packet the server
// acknowledges goes out once and again until acknowledged; on_acked and
// on_give_up tell the outcome) and sends keep-alives from on_timer every
// minute while logged in. Both can be switched off.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <system_error>

#include "dovetel/acknowledged.hpp"
#include "dovetel/client.hpp"
#include "dovetel/errors.hpp"
#include "dovetel/events.hpp"

namespace dovetel {

// Datagrams handled by one call of process at most, so that one busy session
// cannot starve the others on the same loop; a socket with more waiting
// stays readable.
inline constexpr int kMaxDatagramsPerProcess = 64;
// Keep-alives of a new session object.
inline constexpr Clock::duration kDefaultKeepAliveInterval = std::chrono::seconds(60);

struct RegistrationOutcome {
  std::error_code error;  // not_connected.. when the connection failed, no_reply
  Uin uin = 0;

  explicit operator bool() const { return !error; }
};

class Session {
 public:
  Session();
  explicit Session(TimeSource clock);
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- Settings -----------------------------------------------------------
  SessionHooks& hooks();
  void set_log_level(std::uint8_t level);  // 0 off, 1 failures .. 4 everything
  void set_cyrillic_conversion(bool on);   // off: every text goes as it is
  // How the application's texts are written (dovetel/text_encoding.hpp):
  // KOI8-R (the default), UTF-8 or bytes as they are. A UTF-8 text with a
  // character that Windows-1251 lacks is refused (not_encodable), as is one
  // that is not UTF-8 (invalid_utf8); received texts arrive in UTF-8.
  void set_text_encoding(TextEncoding encoding);
  TextEncoding text_encoding() const;
  void set_clock(TimeSource clock);
  // On: packets go out once and again until acknowledged (the policy's
  // time-outs and attempts). Off: the global API's way, text messages six
  // times, nothing sent again; packets already in flight are dropped.
  void set_acknowledged_sending(bool on, const RetryPolicy& policy = RetryPolicy{});
  bool acknowledged_sending() const;
  void set_keep_alive_interval(Clock::duration interval);  // zero: no keep-alives
  // On: stored messages are reported and acknowledged one by one, but their
  // end is not confirmed, so the server keeps them for the next login.
  void set_keep_stored_messages(bool on);
  // The own UIN (0 before a registration) and a copy of the password.
  void set_credentials(Uin uin, const char* password);
  void release_credentials();
  Uin uin() const;
  // The record behind the session, for what has no operation of its own.
  ClientSession& state();
  const ClientSession& state() const;

  // --- Contacts -----------------------------------------------------------
  void add_contact(Uin uin);
  void remove_contact(Uin uin);
  void clear_contacts();
  ContactEntry* find_contact(Uin uin);
  ContactEntry* first_contact();
  void set_contact_visible(Uin uin);

  // --- Proxy --------------------------------------------------------------
  std::error_code set_proxy(const char* host, std::uint16_t port, bool use_auth, const char* user,
                            const char* password);
  void unset_proxy();

  // --- Connection and event loop ------------------------------------------
  // Opens the UDP socket and fixes its peer (through the proxy's relay when
  // one is set; the negotiation waits for the proxy).
  std::error_code connect(const char* host, int port);
  // Closes both sockets; nothing is reported.
  void disconnect();
  // The descriptors to watch for reading: the UDP socket (-1 when closed)
  // and the proxy's TCP connection (-1 when there is none).
  int fd() const;
  int proxy_fd() const;
  ConnectionStatus status() const;
  // Handles every datagram waiting (at most kMaxDatagramsPerProcess) and
  // the end of the proxy's connection, without waiting.
  ConnectionStatus process();
  // Sends again what is due, gives up what was sent often enough, and sends
  // the keep-alive when it is due.
  ConnectionStatus on_timer();
  // When on_timer must be called next; Clock::time_point::max() when nothing
  // is pending.
  Clock::time_point next_deadline() const;
  // The same as a poll time-out from now: -1 for none, 0 when due, at least
  // 1 ms otherwise (rounded up, so that a wake-up is never early).
  int timeout_ms() const;
  // Packets waiting for acknowledgement.
  std::size_t in_flight() const;
  // The measured round trip and the time-out it gives.
  const RoundTripEstimator& round_trip() const;

  // Blocking forms of the global API: one datagram (waits for it), and one
  // datagram if one is waiting.
  ConnectionStatus process_incoming();
  ConnectionStatus poll_incoming();

  // --- Session commands ---------------------------------------------------
  // The login takes two numbers: its own, which the result names, and the
  // next one, carried inside the packet.
  SendResult login(StatusCode initial_status);
  SendResult logout();
  SendResult send_keep_alive();
  SendResult send_login_followup();
  SendResult confirm_old_messages();
  SendResult send_contact_list();
  // No contact visible: nothing is sent, and the result's sequence is 0.
  SendResult send_visible_list();
  SendResult set_status(StatusCode status);
  SendResult send_uin_command(Uin uin);
  SendResult acknowledge(std::uint16_t server_sequence);
  bool is_seen(std::uint16_t sequence) const;
  void mark_seen(std::uint16_t sequence);

  // --- Messages -----------------------------------------------------------
  // A text longer than kMaxMessageText, or a URL message whose texts exceed
  // kMaxUrlTexts, is refused (too_long), never cut; the lengths count the
  // bytes on the wire, one for each character in UTF-8. In UTF-8 the URL's
  // description is converted as well.
  SendResult send_message(Uin recipient, const char* text);
  SendResult send_url(Uin recipient, const char* url, const char* description);
  SendResult grant_authorization(Uin uin);

  // --- Directory ----------------------------------------------------------
  // The name texts go as they are, but in UTF-8 they are converted (and
  // refused like message texts).
  SendResult request_info(Uin uin);
  SendResult request_ext_info(Uin uin);
  SendResult search_by_uin(Uin uin);
  SendResult search_by_names(const char* email, const char* nick, const char* first_name,
                             const char* last_name);
  SendResult update_own_info(const OwnInfo& info);

  // --- Registration -------------------------------------------------------
  // Sends the request with the session's password; the new UIN comes
  // through on_registered and becomes the session's own UIN.
  SendResult send_registration();
  // Connects, then waits as the global register_account does (four
  // requests 2.5 s apart). A failed connection is a result, never an exit.
  RegistrationOutcome register_account(const char* host, int port);

 private:
  struct Borrowed {};
  Session(Borrowed, ClientSession& state);
  friend Session& default_session();

  // Closes the sockets of the record this object owns.
  void close_owned();

  ClientSession own_;
  // &own_, or the global record for default_session().
  ClientSession* state_ = &own_;
};

}  // namespace dovetel
