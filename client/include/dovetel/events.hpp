// Typed events of the session: one struct per event that carries more than
// two values, the table of hooks that take them, the state of a session's
// connection, and the operations that acknowledgements and give-ups name.
//
// Texts in an event point into the library's receive buffer and are valid
// only during the hook's call; a hook that keeps a text copies it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <system_error>

namespace dovetel {

using Uin = std::uint32_t;
// Presence status: 0xFFFFFFFF is offline, otherwise the low nine bits select
// the state and higher bits travel along.
using StatusCode = std::uint32_t;

inline constexpr StatusCode kStatusOffline = 0xFFFFFFFF;
inline constexpr StatusCode kStatusOnline = 0;

// Display name of a status: "Offline", "Online", "Away", ... or "Error".
const char* status_name(StatusCode status);

// What became of a session's connection.
enum class ConnectionStatus {
  alive,       // the UDP socket is open
  lost,        // a read or write failed, the proxy's connection ended, or connecting failed
  ended,       // the server ended the session (forced disconnect)
  closed,      // no connection: never opened, or closed by the application
  connecting,  // looking up names or negotiating with the proxy; alive or lost next
};

const char* connection_status_name(ConnectionStatus status);

// The end of a connection, or of an attempt to connect: lost or ended, and
// why (dovetel/errors.hpp: connection_lost with the system's reason, or
// ended_by_server, host_not_found, proxy_failed, ...).
struct DisconnectEvent {
  ConnectionStatus status = ConnectionStatus::lost;
  std::error_code reason;
};

// What a packet awaiting acknowledgement was sent for.
enum class Operation : std::uint8_t {
  other,
  login,
  message,        // send_message
  url_message,    // send_url
  authorization,  // grant_authorization
  login_followup,
  contact_list,
  visible_list,
  status_change,
  uin_command,
  stored_confirmation,  // confirm_old_messages
  info_request,
  ext_info_request,
  search,
  own_details,
  registration,
};

const char* operation_name(Operation operation);

// When a message was sent: stored messages carry the time the server stored
// them, online messages get the local time of their arrival.
struct MessageTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t day = 0;
  std::uint8_t month = 0;
  std::uint16_t year = 0;
};

// The four message events below (text, URL, authorization request, added
// notice) each carry decline(). The library acknowledges a message to the
// server only after its hooks have returned, and only when none of them
// declined it: a hook that could not keep the message (show it, save it,
// hand it on) calls decline(), and the message stays with the server. An
// online message is then sent again, and handled again as new, or kept by
// the server for a later login; a declined stored message leaves the end of
// its series unconfirmed, so the server keeps every stored message of it.
// A duplicate later is better than a message lost.
//
// decline() is const so that hooks keep taking the event by const
// reference; `declined_` is public only so that the events stay aggregates,
// and is not for the application to set.
struct MessageEvent {
  Uin from = 0;
  MessageTime time;
  bool stored = false;  // kept by the server while the own user was offline
  const char* text = "";
  void decline() const { declined_ = true; }
  bool declined() const { return declined_; }
  mutable bool declined_ = false;
};

struct UrlMessageEvent {
  Uin from = 0;
  MessageTime time;
  bool stored = false;
  const char* url = "";
  const char* description = "";
  void decline() const { declined_ = true; }
  bool declined() const { return declined_; }
  mutable bool declined_ = false;
};

struct AuthRequestEvent {
  Uin from = 0;
  MessageTime time;
  bool stored = false;
  const char* nick = "";
  const char* first_name = "";
  const char* last_name = "";
  const char* email = "";
  const char* reason = "";
  void decline() const { declined_ = true; }
  bool declined() const { return declined_; }
  mutable bool declined_ = false;
};

// Another user added the own user to their contact list.
struct AddedEvent {
  Uin from = 0;
  MessageTime time;
  bool stored = false;
  const char* nick = "";
  const char* first_name = "";
  const char* last_name = "";
  const char* email = "";
  void decline() const { declined_ = true; }
  bool declined() const { return declined_; }
  mutable bool declined_ = false;
};

struct UserOnlineEvent {
  Uin uin = 0;
  StatusCode status = 0;
  std::uint32_t address = 0;  // first octet most significant
  std::uint32_t port = 0;
  std::uint32_t real_address = 0;
};

struct UserStatusEvent {
  Uin uin = 0;
  StatusCode status = 0;
};

// A basic information reply or one search result. `request` is the request
// number the reply names: the number after the one the request's (or the
// search's) result gave.
struct UserInfoEvent {
  Uin uin = 0;
  const char* nick = "";
  const char* first_name = "";
  const char* last_name = "";
  const char* email = "";
  std::int8_t auth_flag = 0;
  std::uint16_t request = 0;
};

// An extended information reply, its fields in the order they arrive.
struct ExtInfoEvent {
  Uin uin = 0;
  const char* text1 = "";
  std::uint16_t number1 = 0;
  std::int8_t flag1 = 0;
  const char* text2 = "";
  std::uint16_t number2 = 0;
  std::int8_t flag2 = 0;
  const char* text3 = "";
  const char* text4 = "";
  const char* text5 = "";
  std::uint16_t request = 0;  // the request number the reply names
};

// The server acknowledged a packet sent with acknowledged sending; reported
// once per sequence number, however many copies of the acknowledgement come.
// A registration counts as acknowledged when its new UIN arrives.
struct AckEvent {
  Operation operation = Operation::other;
  std::uint64_t tag = 0;  // what the application gave the send; 0 when nothing
  std::uint16_t sequence = 0;
  int attempts = 0;  // how many times the packet went out
  // The time from the first send to the acknowledgement.
  std::chrono::steady_clock::duration elapsed{};
};

// A packet went out as often as the retry policy allows and was never
// acknowledged; it is no longer sent.
struct GiveUpEvent {
  Operation operation = Operation::other;
  std::uint64_t tag = 0;
  std::uint16_t sequence = 0;
  int attempts = 0;
  std::chrono::steady_clock::duration elapsed{};  // from the first send to the give-up
};

// The hooks of a session. Every hook is optional; each is called on the
// caller's thread from inside the operation that noticed the event (process,
// on_timer, connect or a send) and may call operations of the session again,
// but must not destroy or move the session.
struct SessionHooks {
  // time(NULL) when the line was produced, its level (1..4), the line.
  std::function<void(std::time_t time, std::uint8_t level, const char* text)> on_log;
  // A connection that connect() could not finish at once is open now.
  std::function<void()> on_connected;
  std::function<void()> on_logged_in;
  // Once per connection, or per attempt to connect that failed: lost or
  // ended, and why. The sockets are closed already.
  std::function<void(const DisconnectEvent&)> on_disconnected;
  // Every acknowledgement datagram, copies included.
  std::function<void(std::uint16_t sequence)> on_server_ack;
  std::function<void(const AckEvent&)> on_acked;
  std::function<void(const GiveUpEvent&)> on_give_up;
  // The server's answer to a registration request sent by this session
  // (reported before on_acked of the request).
  std::function<void(Uin new_uin)> on_registered;
  std::function<void()> on_search_done;
  std::function<void(const UserOnlineEvent&)> on_user_online;
  std::function<void(Uin uin)> on_user_offline;
  std::function<void(const UserStatusEvent&)> on_user_status;
  std::function<void(const UserInfoEvent&)> on_info_reply;
  std::function<void(const ExtInfoEvent&)> on_ext_info_reply;
  std::function<void(const UserInfoEvent&)> on_user_found;
  std::function<void(const MessageEvent&)> on_message;
  std::function<void(const UrlMessageEvent&)> on_url_message;
  std::function<void(const AuthRequestEvent&)> on_auth_request;
  std::function<void(const AddedEvent&)> on_added;
  // The server begins and ends the series of messages it stored while the
  // own user was offline. It ends after the last stored message has been
  // reported (and, unless the session keeps them, confirmed).
  std::function<void()> on_stored_messages_begin;
  std::function<void()> on_stored_messages_end;
};

}  // namespace dovetel
