// dovetel::Session: one client session as an object the application owns.
// Any number of them live in one process; each has its own sockets (closed
// when it is destroyed), hooks, sequence counter, duplicate window,
// contacts, proxy settings, log level and clock. A session is one pointer:
// moving it moves all of it, sockets included, and leaves the session moved
// from as a new one. Hooks that captured the old object's address must be
// installed again. default_session() stays bound to the global API: it is
// never moved away or replaced (a session moved from it starts new, and
// assigning to it changes nothing).
//
// It runs on the application's event loop, in the manner of c-ares and of
// libcurl's multi interface, and no call of this interface waits:
//
//   dovetel::Session s;
//   s.hooks().on_connected = [&] { s.login(dovetel::kStatusOnline); };
//   s.hooks().on_message = [](const dovetel::MessageEvent& m) { ... };
//   s.set_credentials(uin, password);
//   if (auto e = s.connect("icq.example.org", 4000)) { ... e.message() ... }
//   if (s.status() == dovetel::ConnectionStatus::alive) s.login(dovetel::kStatusOnline);
//   for (;;) {
//     dovetel::Session::SocketInterest w[dovetel::Session::kMaxSockets];
//     const std::size_t n = s.sockets(w, std::size(w));   // or set_socket_watcher
//     ... poll or epoll on them, at most s.timeout_ms() ...
//     s.process();                                        // reads what waits
//     if (s.on_timer() == dovetel::ConnectionStatus::lost) break;  // resends, keep-alive
//   }
//
// connect() finishes at once for a numeric address without a proxy; a name
// is looked up, and a proxy negotiated with, while process() and on_timer()
// run, and on_connected or on_disconnected tells the outcome. A lost or
// ended connection is reported once, through on_disconnected with the
// reason, with the sockets closed; afterwards process and on_timer return
// the same status at once. Only the calls that say so wait
// (process_incoming, connect_and_wait, register_account).
//
// A new session sends with acknowledgement (every packet the server
// acknowledges goes out once and again until acknowledged; on_acked and
// on_give_up tell the outcome, naming the operation and the application's
// tag) and sends keep-alives from on_timer every minute while logged in.
// Both can be switched off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "dovetel/acknowledged.hpp"
#include "dovetel/contacts.hpp"
#include "dovetel/datagram_transport.hpp"
#include "dovetel/directory.hpp"
#include "dovetel/errors.hpp"
#include "dovetel/events.hpp"
#include "dovetel/text_encoding.hpp"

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
  // time-outs and attempts). Off: text messages go out six times, nothing
  // is sent again; packets already in flight are dropped.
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
  // Name servers to ask instead of the system's, as "192.0.2.53" or
  // "192.0.2.53:5353,[2001:db8::53]:53"; empty: the system's. Refused
  // (invalid_argument) when malformed.
  std::error_code set_name_servers(const char* servers);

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
  // Opens the UDP socket and fixes its peer: the server, or the proxy's
  // relay when a proxy is set. The host is an IPv4 or IPv6 address (bare or
  // in brackets) or a name, which may resolve to either; addresses are
  // tried in the order the resolver gives, IPv4 ones first. Returns an error
  // when it failed at once; otherwise the status is alive, or connecting
  // until on_connected or on_disconnected.
  std::error_code connect(const char* host, int port);
  // Runs the session over the application's transport instead of a socket;
  // alive at once.
  std::error_code connect(std::unique_ptr<DatagramTransport> transport);
  // connect(), then waits until the connection is open or has failed.
  std::error_code connect_and_wait(const char* host, int port);
  // Closes every socket; nothing is reported.
  void disconnect();
  ConnectionStatus status() const;
  // Why the last connection, or attempt to connect, ended.
  std::error_code end_reason() const;

  // The descriptors to watch and for what. sockets() lists them now (at
  // most kMaxSockets); a watcher hears each change as it happens, in the
  // manner of CURLMOPT_SOCKETFUNCTION: a descriptor and what it waits for,
  // read and write both false when it is no longer watched.
  struct SocketInterest {
    int fd = -1;
    bool read = false;
    bool write = false;
  };
  static constexpr std::size_t kMaxSockets = 8;
  std::size_t sockets(SocketInterest* out, std::size_t capacity) const;
  using SocketWatcher = std::function<void(int fd, bool read, bool write)>;
  void set_socket_watcher(SocketWatcher watcher);
  // The UDP socket (-1 when closed) and the proxy's TCP connection (-1
  // when there is none).
  int fd() const;
  int proxy_fd() const;

  // Handles what waits on every descriptor (at most kMaxDatagramsPerProcess
  // datagrams), the end of the proxy's connection, and the progress of a
  // connection being made, without waiting.
  ConnectionStatus process();
  // Sends again what is due, gives up what was sent often enough, sends the
  // keep-alive when it is due, and ends steps of connecting that ran out of
  // time.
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

  // Waiting forms: one datagram (waits for it), and one datagram if one is
  // waiting.
  ConnectionStatus process_incoming();
  ConnectionStatus poll_incoming();

  // --- Session commands ---------------------------------------------------
  // The login takes two numbers: its own, which the result names, and the
  // next one, carried inside the packet. Its 4-byte address field carries
  // the IPv4 address of the connection, or 0.0.0.0 over IPv6.
  SendResult login(StatusCode initial_status, std::uint64_t tag = 0);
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
  // description is converted as well. `tag` comes back in on_acked and
  // on_give_up.
  SendResult send_message(Uin recipient, const char* text, std::uint64_t tag = 0);
  SendResult send_url(Uin recipient, const char* url, const char* description,
                      std::uint64_t tag = 0);
  SendResult grant_authorization(Uin uin, std::uint64_t tag = 0);

  // --- Directory ----------------------------------------------------------
  // The name texts go as they are, but in UTF-8 they are converted (and
  // refused like message texts). A request takes two numbers: the header's,
  // which the result names (and on_acked later), and the request number
  // after it, which the reply carries (UserInfoEvent::request,
  // ExtInfoEvent::request): the result's sequence plus one.
  SendResult request_info(Uin uin, std::uint64_t tag = 0);
  SendResult request_ext_info(Uin uin, std::uint64_t tag = 0);
  SendResult search_by_uin(Uin uin, std::uint64_t tag = 0);
  SendResult search_by_names(const char* email, const char* nick, const char* first_name,
                             const char* last_name, std::uint64_t tag = 0);
  SendResult update_own_info(const OwnInfo& info, std::uint64_t tag = 0);

  // --- Registration -------------------------------------------------------
  // Sends the request with the session's password: four times, 2.5 s apart,
  // whatever acknowledged sending is set to. The new UIN comes through
  // on_registered (and on_acked) and becomes the session's own UIN; four
  // requests without an answer come through on_give_up.
  SendResult send_registration(std::uint64_t tag = 0);
  // Connects, sends the request and waits for its answer or its give-up.
  // A failed connection is a result, never an exit.
  RegistrationOutcome register_account(const char* host, int port);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  friend Session& default_session();
  friend Impl& impl_of(Session& session);

  std::unique_ptr<Impl> impl_;
};

// The global API's session, as an object (dovetel/client.hpp).
Session& default_session();

}  // namespace dovetel
