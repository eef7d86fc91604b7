// dovetel client library: the client side of the version-2 UDP protocol of
// the ICQ service.
//
// This header is the global API: one default session, `dovetel::session`,
// driven by free functions. The application sets `log_level`,
// `cyrillic_conversion` and the hooks by assignment and drives everything
// else through the operations below. Everything runs on the caller's thread;
// hooks are called synchronously from inside the operation that noticed the
// event and may call operations again.
//
// Applications that run several sessions, or want results, typed events,
// acknowledged sending and an event-loop interface, use dovetel::Session
// (dovetel/session.hpp); the functions here act on default_session().
//
//   dovetel::session.log_level = 3;
//   dovetel::session.hooks.on_log = [&](std::time_t, std::uint8_t level,
//                                       const char* text) { ... };
//   dovetel::init_session(uin, password);
//   if (dovetel::connect_server("127.0.0.1", 4000) < 0) { ... }
//   dovetel::login(dovetel::kStatusOnline);
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "dovetel/contacts.hpp"
#include "dovetel/directory.hpp"
#include "dovetel/events.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/text_encoding.hpp"
#include "dovetel/wire.hpp"

namespace dovetel {

// Kind of a message body: 1 text, 4 URL, 6 authorization request,
// 8 authorization grant, 12 "added you".
using MessageType = std::uint16_t;

// ---------------------------------------------------------------------------
// Hooks of the global API, with positional arguments. Every hook is optional: an empty one is skipped. Texts handed to a
// hook point into the library's buffers and are valid only during the call;
// a hook that keeps a text copies it.

// time(NULL) when the line was produced, its level (1..4), the finished line.
using LogHook = std::function<void(std::time_t time, std::uint8_t level, const char* text)>;
using NotifyHook = std::function<void()>;
// Sequence number of the client packet the server acknowledged.
using ServerAckHook = std::function<void(std::uint32_t sequence)>;
using UserOnlineHook = std::function<void(Uin uin, StatusCode status, std::uint32_t address,
                                          std::uint32_t port, std::uint32_t real_address)>;
using UserOfflineHook = std::function<void(Uin uin)>;
using UserStatusHook = std::function<void(Uin uin, StatusCode status)>;
// Basic information reply and search result.
using UserInfoHook =
    std::function<void(Uin uin, const char* nick, const char* first_name, const char* last_name,
                       const char* email, std::int8_t auth_flag)>;
using ExtInfoHook =
    std::function<void(Uin uin, const char* text1, std::uint16_t number1, std::int8_t flag1,
                       const char* text2, std::uint16_t number2, std::int8_t flag2,
                       const char* text3, const char* text4, const char* text5)>;
using MessageHook =
    std::function<void(Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day,
                       std::uint8_t month, std::uint16_t year, const char* text)>;
using UrlMessageHook = std::function<void(Uin uin, std::uint8_t hour, std::uint8_t minute,
                                          std::uint8_t day, std::uint8_t month, std::uint16_t year,
                                          const char* url, const char* description)>;
using AuthRequestHook = std::function<void(
    Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day, std::uint8_t month,
    std::uint16_t year, const char* nick, const char* first_name, const char* last_name,
    const char* email, const char* reason)>;
using AddedHook =
    std::function<void(Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day,
                       std::uint8_t month, std::uint16_t year, const char* nick,
                       const char* first_name, const char* last_name, const char* email)>;

struct EventHooks {
  LogHook on_log;
  NotifyHook on_logged_in;
  NotifyHook on_disconnected;
  ServerAckHook on_server_ack;
  NotifyHook on_search_done;
  UserOnlineHook on_user_online;
  UserOfflineHook on_user_offline;
  UserStatusHook on_user_status;
  UserInfoHook on_info_reply;
  ExtInfoHook on_ext_info_reply;
  UserInfoHook on_user_found;
  MessageHook on_message;
  UrlMessageHook on_url_message;
  AuthRequestHook on_auth_request;
  AddedHook on_added;
};

// ---------------------------------------------------------------------------
// SOCKS5 proxy settings and the addresses the relayed path uses.

struct ProxySettings {
  std::uint8_t enabled = 0;
  std::optional<std::string> host;
  std::uint16_t port = 0;  // host byte order
  std::int32_t use_auth = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint32_t server_ip = 0;    // network byte order
  std::uint16_t server_port = 0;  // network byte order
  std::uint16_t bound_port = 0;   // network byte order
};

// ---------------------------------------------------------------------------
// The session.

// 127.0.0.1 held so that its bytes in memory read 7F 00 00 01.
// (The byte-order macro rather than std::endian keeps this header C++17.)
inline constexpr std::uint32_t kLoopbackNetworkOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0x0100007Fu : 0x7F000001u;

// The global API's session record, `session` below. The default session
// object (default_session()) runs on it: the library brings the object's
// state in line with these fields as each call begins, and writes it back
// as the call ends and before any hook runs, so that the fields always show
// the session as it stands and what the application sets takes effect at
// the next call.
struct ClientSession {
  Uin own_uin = 0;
  std::optional<std::string> password;
  std::uint16_t sequence = 1;  // next client sequence number
  // The sockets' descriptors; -1 while the library has none open.
  int udp_socket = -1;
  int proxy_socket = -1;
  std::uint8_t log_level = 0;            // 0 off, 1..4 let lines up to this level through
  std::uint8_t cyrillic_conversion = 1;  // convert message texts KOI8-R <-> Windows-1251
  // How the application's texts are written; the wire's are Windows-1251.
  // While cyrillic_conversion is off, texts go as they are in any encoding.
  TextEncoding text_encoding = TextEncoding::koi8_r;
  std::uint32_t own_address = kLoopbackNetworkOrder;  // network byte order
  // Low 16 bits: the local port as the socket layer reports it (network byte
  // order); high 16 bits zero.
  std::uint32_t own_port = 0;
  StatusCode last_status = kStatusOffline;
  // One bit per server sequence number: bit (n mod 8) of byte (n div 8).
  // Marking number n clears the mark of n + 32768, so the window of copies
  // that are recognised slides along with the server's numbers.
  std::array<std::uint8_t, 8192> seen_sequences{};
  ContactList contacts;
  ProxySettings proxy;
  EventHooks hooks;
  // Typed hooks (dovetel/events.hpp); each is called after the positional
  // hook of the same event. default_session().hooks() is this table.
  SessionHooks event_hooks;

  // The series of stored messages of the current login. The server sends
  // the login reply, the series' begin, the stored messages and its end, in
  // that order, and deletes every stored message it sent once the series is
  // confirmed. So the end is confirmed (and reported) only when every
  // number after the begin, or after the login reply while the begin is
  // missing, up to the end has arrived; the server sends lost packets again.
  // With neither known, the end is confirmed as it arrives.
  struct StoredSeries {
    bool start_known = false;  // first holds the login reply's or the begin's number
    bool begun = false;        // first is the begin's number
    bool ended = false;        // last is the end's number, not yet confirmed
    // A stored message of the series was declined by the application: the
    // end is acknowledged but never confirmed, so the server keeps them all.
    bool declined = false;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
  } stored_series;

  // Kept by the library: whether it opened udp_socket / proxy_socket and has
  // not closed them since. Descriptors it does not own are never closed or
  // written to, however stale the numbers above are.
  bool udp_open = false;
  bool proxy_open = false;
  // How the last connection ended while udp_open is false: lost or ended
  // once the end has been reported, closed otherwise.
  ConnectionStatus connection_end = ConnectionStatus::closed;
  // A login reply arrived on the current connection.
  bool logged_in = false;
  // A login was sent and its reply has not arrived: only then is a login
  // reply acted on. login_reply_sequence is the number of the reply last
  // acted on, whose copies are acknowledged again like any copy.
  bool login_pending = false;
  bool login_replied = false;
  std::uint16_t login_reply_sequence = 0;
};

extern ClientSession session;

class Session;
// The session object the global API acts on; its state is `session`.
Session& default_session();

// ---------------------------------------------------------------------------
// Session and contacts.

void init_session(Uin own_uin, const char* password);
void release_session();
// The UDP socket's descriptor, -1 while none is open.
int get_socket();
void add_contact(Uin uin);
void remove_contact(Uin uin);  // removes every entry holding uin
void clear_contacts();
ContactEntry* find_contact(Uin uin);
ContactEntry* first_contact();
void set_contact_visible(Uin uin);

// ---------------------------------------------------------------------------
// Transport.

// Opens the UDP socket and fixes its peer; returns the socket or -1.
int connect_server(const char* host, int port);
void disconnect_server();
// One datagram each way. Results are those of the system's write and read;
// through a SOCKS5 relay less the 10 bytes of the prefix. A relayed
// datagram that does not come from the server, or does not fit the buffer,
// is dropped with a level-2 log line and gives kReceiveDropped: nothing to
// handle, and no sign of a lost connection.
inline constexpr ssize_t kReceiveDropped = -2;
ssize_t send_packet(int socket, const std::uint8_t* data, std::size_t length);
ssize_t receive_packet(int socket, std::uint8_t* buffer, std::size_t length);

// ---------------------------------------------------------------------------
// Session commands. Each returns what send_packet returned, or -1 when the
// packet was refused (a level-2 log line says why) or there is no open
// connection; a refused packet sends nothing.
//
// A write the system refuses because the server's address no longer
// answers (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH) is a lost connection,
// for these commands and for the messages and requests below alike: it is
// handled like a failed read in process_incoming, with "Connection
// terminated" at level 1, on_disconnected and the UDP socket closed.
// Registration is the exception: before a session a refusal is no answer.

ssize_t login(StatusCode initial_status);
ssize_t acknowledge(std::uint16_t server_sequence);  // six copies; result of the last
void send_keep_alive();
ssize_t confirm_old_messages();
ssize_t send_login_followup();
ssize_t send_contact_list();
// 0 when no contact is visible (nothing sent, one sequence number used).
ssize_t send_visible_list();
ssize_t set_status(StatusCode status);
ssize_t send_uin_command(Uin uin);
ssize_t logout();

// ---------------------------------------------------------------------------
// Receiving. process_incoming reads one datagram from the server (it blocks
// until one arrives), drops it when its sequence number was handled before,
// acts on it, acknowledges it and reports through the hooks. A failed read
// closes the UDP socket and calls on_disconnected; so does a forced
// disconnect. A call made while no socket is open reports a lost connection
// the same way unless the end of the connection was reported already; then it
// returns at once.
//
// A login reply is acted on only while a login awaits it and when it names
// the own UIN; any other is dropped unanswered with a level-2 line, so that
// nobody can log the session in, or prove its address, for a login it did
// not send. Every message is acknowledged after its hook returned.

void process_incoming();
// One process_incoming if a datagram is waiting; otherwise returns at once.
void poll_incoming();
// The window of handled server sequence numbers; login clears it.
int is_seen(std::uint16_t sequence);
void mark_seen(std::uint16_t sequence);

// ---------------------------------------------------------------------------
// Messages. send_message converts its text from KOI8-R and sends it six
// times; send_url converts the URL only and sends once. Both return the
// sequence number the message went out with and cut texts that do not fit:
// a text message to kMaxMessageText characters, a URL message's description
// first and then its URL (each at most kMaxMessageText) to kMaxUrlTexts
// characters in all. The caller's texts are never changed. With
// session.text_encoding set to UTF-8, both convert every text from UTF-8,
// cut after whole characters, and send nothing (returning 0, without taking
// a number) for a text that is not UTF-8 or holds a character Windows-1251
// lacks.

std::uint16_t send_message(Uin recipient, const char* text);
std::uint16_t send_url(Uin recipient, const char* url, const char* description);
// Grants a user's authorization request; the result of send_packet.
ssize_t grant_authorization(Uin uin);

// ---------------------------------------------------------------------------
// SOCKS5 proxy. set_proxy before connect_server makes every datagram go
// through the proxy's UDP relay; user and password (at most 255 characters
// each; longer ones are refused and the proxy disabled) are offered when
// use_auth is nonzero and both are non-empty. An application that uses the
// proxy calls check_proxy_connection when get_proxy_socket is readable: at
// the proxy's end of stream both sockets are closed and on_disconnected is
// called.

void set_proxy(const char* host, std::uint16_t port, int use_auth, const char* user,
               const char* password);
void unset_proxy();
// The proxy's TCP connection, -1 while none is open.
int get_proxy_socket();
void check_proxy_connection();

// ---------------------------------------------------------------------------
// Directory. Each request takes two sequence numbers, the header's and the
// request number after it, and goes out once; the answers come through
// on_info_reply, on_ext_info_reply, on_user_found and on_search_done.
// Requests whose texts would make the datagram longer than a relay carries
// are refused (a level-2 log line, -1, nothing sent, no number used).

// The request numbers sent.
std::uint16_t request_info(Uin uin);
std::uint16_t request_ext_info(Uin uin);
// The result of send_packet, or -1 when refused.
ssize_t search_by_uin(Uin uin);
ssize_t search_by_names(const char* email, const char* nick, const char* first_name,
                        const char* last_name);
ssize_t update_own_info(const OwnInfo& info);

// ---------------------------------------------------------------------------
// Registration of a new account with the password given to init_session.
// register_account connects (ending the process with status 1 when it
// cannot), sends the request and waits for the new UIN, repeating the
// request after each 2.5 s without a reply, four requests in all. A reply
// too short to hold a UIN counts as no reply. On success own_uin holds the
// new UIN and the connection stays open for login.

enum class RegistrationResult { registered, no_reply };

ssize_t send_registration(const char* password);
RegistrationResult register_account(const char* host, int port);

// ---------------------------------------------------------------------------
// Cyrillic conversion, in place: mode "kw" turns KOI8-R into Windows-1251,
// "wk" the reverse. Any other mode logs a level-2 line and changes nothing.

void russian_convert(const char* mode, char* text);

}  // namespace dovetel
