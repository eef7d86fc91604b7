// The whole state of one session, private to the library: what a
// dovetel::Session owns behind its pointer. Every operation of the library
// takes the state it acts on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "dovetel/acknowledged.hpp"
#include "dovetel/contacts.hpp"
#include "dovetel/datagram_transport.hpp"
#include "dovetel/events.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/session.hpp"
#include "dovetel/text_encoding.hpp"
#include "in_flight.hpp"
#include "net_address.hpp"
#include "seen_numbers.hpp"

namespace dovetel {
struct ClientSession;
}

namespace dovetel::detail {

// 127.0.0.1 held so that its bytes in memory read 7F 00 00 01.
inline constexpr std::uint32_t kLoopbackBytes =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0x0100007Fu : 0x7F000001u;

// How a text too long for its packet is treated.
enum class LongText { cut, refuse };

// The series of stored messages of the current login. The server sends the
// login reply, the series' begin, the stored messages and its end, in that
// order, and deletes every stored message it sent once the series is
// confirmed. So the end is confirmed (and reported) only when every number
// after the begin, or after the login reply while the begin is missing, up
// to the end has arrived; the server sends lost packets again. With neither
// known, the end is confirmed as it arrives.
struct StoredSeries {
  bool start_known = false;  // first holds the login reply's or the begin's number
  bool begun = false;        // first is the begin's number
  bool ended = false;        // last is the end's number, not yet confirmed
  // A stored message of the series was declined by the application: the end
  // is acknowledged but never confirmed, so the server keeps them all.
  bool declined = false;
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// The SOCKS5 proxy's settings, and where the relayed datagrams go.
struct ProxyConfig {
  bool enabled = false;
  std::optional<std::string> host;
  std::uint16_t port = 0;  // host byte order
  bool use_auth = false;
  std::optional<std::string> user;
  std::optional<std::string> password;
  NetAddress server;               // the server, as every relayed datagram names it
  std::uint16_t bound_port = 0;    // the UDP socket's own port, network byte order
};

// A connection being made (connector.cpp); held only while it is.
struct ConnectAttempt;
struct ConnectAttemptDeleter {
  void operator()(ConnectAttempt* attempt) const;
};

struct SessionState {
  // --- Identity and numbering ----------------------------------------------
  Uin own_uin = 0;
  std::optional<std::string> password;
  std::uint16_t sequence = 1;  // next client sequence number

  // --- Settings ------------------------------------------------------------
  std::uint8_t log_level = 0;  // 0 off, 1..4 let lines up to this level through
  bool cyrillic_conversion = true;
  TextEncoding text_encoding = TextEncoding::koi8_r;
  // A text that does not fit is refused; the global API's functions cut it
  // for the length of their call.
  LongText long_text = LongText::refuse;
  // Copies of a text message sent without acknowledged sending.
  int unacknowledged_message_copies = kAckCopies;
  TimeSource clock;  // empty: Clock::now
  bool acknowledged_sending = true;
  RetryPolicy retry;
  Clock::duration keep_alive_interval = std::chrono::seconds(60);  // zero: none
  // On: the end of the stored messages is acknowledged but not confirmed, so
  // the server keeps them for the next login.
  bool keep_stored_messages = false;
  SessionHooks hooks;
  ContactList contacts;
  ProxyConfig proxy;
  std::string name_servers;  // empty: the system's
  Session::SocketWatcher socket_watcher;

  // --- The connection ------------------------------------------------------
  // The UDP socket, when the library opened it and has not closed it since;
  // or a transport the application handed over, used instead.
  int udp_socket = -1;
  bool udp_open = false;
  std::unique_ptr<DatagramTransport> transport;
  // The proxy's TCP connection, likewise.
  int proxy_socket = -1;
  bool proxy_open = false;
  // While a connection is being made: its steps, with the sockets they
  // opened. The status is then connecting.
  std::unique_ptr<ConnectAttempt, ConnectAttemptDeleter> attempt;
  // The descriptors the socket watcher was last told of. Descriptors the
  // library closed are counted, so that a number closed and opened again
  // within one call is told as gone and new, not as unchanged.
  std::array<Session::SocketInterest, Session::kMaxSockets> watched{};
  std::uint8_t watched_count = 0;
  std::uint32_t descriptors_closed = 0;
  std::uint32_t watched_at_closed = 0;
  // How the last connection ended while none is open: lost or ended once
  // the end has been reported, closed otherwise; and why.
  ConnectionStatus connection_end = ConnectionStatus::closed;
  std::error_code end_reason;
  std::uint32_t own_address = kLoopbackBytes;  // as the login sends it, first octet first
  std::uint32_t own_port = 0;  // low 16 bits: the local port, network byte order
  StatusCode last_status = kStatusOffline;

  // --- The login and what arrives -------------------------------------------
  SeenNumbers seen;
  // A login reply arrived on the current connection.
  bool logged_in = false;
  // A login was sent and its reply has not arrived: only then is a login
  // reply acted on. login_reply_sequence is the number of the reply last
  // acted on, whose copies are acknowledged again like any copy.
  bool login_pending = false;
  bool login_replied = false;
  std::uint16_t login_reply_sequence = 0;
  StoredSeries stored_series;
  // A registration request awaits its new UIN; the last one was answered.
  bool registration_pending = false;
  bool registration_answered = false;
  // The blocking registration waits: every datagram but the new UIN is
  // dropped unanswered, and a failed read is no answer.
  bool registration_only = false;

  // --- Over time -------------------------------------------------------------
  Clock::time_point next_keep_alive{};
  RoundTripEstimator round_trip;
  InFlightTable in_flight;
};

}  // namespace dovetel::detail

namespace dovetel {

Session::Impl& impl_of(Session& session);

// What a Session owns. `record` is set for the global API's default session
// only: its state is brought in line with the record as each call begins and
// written back as the call ends and around each hook (global_session.cpp).
struct Session::Impl {
  detail::SessionState state;
  ClientSession* record = nullptr;
};

}  // namespace dovetel
