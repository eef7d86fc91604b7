// The global API: the public record `session`, the default session that
// runs on it, and the free functions that act on it. The default session is
// a Session like any other; this layer keeps its state in step with the
// record, gives it the global API's settings (a text message sent six
// times, no acknowledged sending, no keep-alives; texts cut to fit in the
// free functions' calls), and
// serves the record's two hook tables through one typed table.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "connector.hpp"
#include "global_layer.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "socks5.hpp"
#include "socks5_relay.hpp"
#include "transport.hpp"

namespace dovetel {

// Lets free functions drive one default Session while the application reads and changes its state
// through a plain public record. Such a function builds a GlobalCall, whose RecordSync moves the
// record into the session state at the outermost level and back when the call ends. Events fired
// in between pass through record_adapter and around_hook, which bring the record up to date before
// the application's hooks and read it again afterwards. All of this hangs on one unlocked depth
// counter, so global calls must not overlap between threads.
ClientSession session;

namespace detail {

namespace {

// How deep the default session is in calls: the record is brought in at the
// outermost and written back when it ends.
int call_depth = 0;

template <typename Field>
void swap_fields(Field& a, Field& b) {
  using std::swap;
  // The unqualified call lets a type's own swap be found first, with std::swap as the fallback.
  swap(a, b);
}

std::uint32_t ipv4_of(const NetAddress& a) {
  // The bytes are copied unchanged, so the memcpy in bring_in is the exact reverse. An address
  // without IPv4 bytes gives 0.
  std::uint32_t ip = 0;
  if (const auto bytes = a.ipv4_bytes()) std::memcpy(&ip, bytes->data(), 4);
  return ip;
}

// Record -> state, as a call begins. Strings and the contact list change
// hands without copying; write_back hands them back.
void bring_in(SessionState& s, ClientSession& r) {
  s.own_uin = r.own_uin;
  // After the swap the record holds the state's former string until write_back swaps again. The
  // two functions must therefore run in pairs, and a field swapped in one must be swapped in the
  // other.
  swap_fields(s.password, r.password);
  s.sequence = r.sequence;
  s.udp_socket = r.udp_socket;
  s.proxy_socket = r.proxy_socket;
  s.log_level = r.log_level;
  // Any nonzero value counts as on and is written back as 1, so a 5 set by the application reads 1
  // after the call.
  s.cyrillic_conversion = r.cyrillic_conversion != 0;
  s.text_encoding = r.text_encoding;
  s.own_address = r.own_address;
  s.own_port = r.own_port;
  s.last_status = r.last_status;
  s.contacts.swap(r.contacts);
  ProxyConfig& p = s.proxy;
  p.enabled = r.proxy.enabled != 0;
  swap_fields(p.host, r.proxy.host);
  p.port = r.proxy.port;
  p.use_auth = r.proxy.use_auth != 0;
  swap_fields(p.user, r.proxy.user);
  swap_fields(p.password, r.proxy.password);
  // The relayed server's address, when the application changed it.
  if (r.proxy.server_ip != ipv4_of(p.server) || r.proxy.server_port != htons(p.server.port())) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &r.proxy.server_ip, 4);
    // The record keeps the port in network byte order, NetAddress in host order. Port 4000 is
    // 0x0FA0, which a little-endian machine sees in the record as 0xA00F, or 40975.
    p.server = NetAddress::ipv4(bytes, ntohs(r.proxy.server_port));
  }
  p.bound_port = r.proxy.bound_port;
  // The values go in by position: four flags, then the first and last number. Flags in the wrong
  // order would still compile, so a change to StoredSeries must be followed here and in
  // write_back.
  s.stored_series = StoredSeries{r.stored_series.start_known, r.stored_series.begun,
                                 r.stored_series.ended,       r.stored_series.declined,
                                 r.stored_series.first,       r.stored_series.last};
  s.udp_open = r.udp_open;
  s.proxy_open = r.proxy_open;
  s.connection_end = r.connection_end;
  s.logged_in = r.logged_in;
  s.login_pending = r.login_pending;
  s.login_replied = r.login_replied;
  s.login_reply_sequence = r.login_reply_sequence;
}

// State -> record, as a call ends and before each hook.
void write_back(SessionState& s, ClientSession& r) {
  // Every field that bring_in reads has to be returned here. One left out would be reset to the
  // record's old value at the start of the next outermost call, losing what the session had
  // changed.
  r.own_uin = s.own_uin;
  swap_fields(s.password, r.password);
  r.sequence = s.sequence;
  r.udp_socket = s.udp_socket;
  r.proxy_socket = s.proxy_socket;
  r.log_level = s.log_level;
  r.cyrillic_conversion = s.cyrillic_conversion ? 1 : 0;
  r.text_encoding = s.text_encoding;
  r.own_address = s.own_address;
  r.own_port = s.own_port;
  r.last_status = s.last_status;
  s.contacts.swap(r.contacts);
  ProxyConfig& p = s.proxy;
  r.proxy.enabled = p.enabled ? 1 : 0;
  swap_fields(p.host, r.proxy.host);
  r.proxy.port = p.port;
  r.proxy.use_auth = p.use_auth ? 1 : 0;
  swap_fields(p.user, r.proxy.user);
  swap_fields(p.password, r.proxy.password);
  r.proxy.server_ip = ipv4_of(p.server);
  r.proxy.server_port = htons(p.server.port());
  r.proxy.bound_port = p.bound_port;
  r.stored_series = {s.stored_series.start_known, s.stored_series.begun, s.stored_series.ended,
                     s.stored_series.declined,    s.stored_series.first, s.stored_series.last};
  r.udp_open = s.udp_open;
  r.proxy_open = s.proxy_open;
  r.connection_end = s.connection_end;
  r.logged_in = s.logged_in;
  r.login_pending = s.login_pending;
  r.login_replied = s.login_replied;
  r.login_reply_sequence = s.login_reply_sequence;
}

Session::Impl& global_impl() { return impl_of(default_session()); }

// A hook of the record's runs with the record showing the session as it
// stands, and what it changes there holds afterwards; a call it makes is a
// call of its own.
template <typename Hook>
void around_hook(Hook&& hook) {
  Session::Impl& impl = global_impl();
  // The depth is put aside and set to 0 so that a global call made by the hook counts as
  // outermost. With the old depth it would skip bring_in and work on a state whose strings and
  // contacts have just been swapped out to the record. From depth 2, for example, the hook's call
  // goes 0, 1, 0, and then 2 is restored.
  const int depth = call_depth;
  // At depth 0 nothing has been brought in and the record is already current. Swapping then would
  // put the state's leftover strings into it.
  if (depth > 0) write_back(impl.state, *impl.record);
  call_depth = 0;
  hook();
  call_depth = depth;
  if (depth > 0) bring_in(impl.state, *impl.record);
}

// The one typed table the default session fires: each event goes to the
// record's positional hook and then to its typed hook, each when set.
SessionHooks record_adapter() {
  // The lambdas look into session.hooks and session.event_hooks when an event fires, not when this
  // table is built. The application can therefore set or clear a hook at any time, and a typed
  // hook cleared by the positional hook before it is no longer called.
  SessionHooks h;
  h.on_log = [](std::time_t t, std::uint8_t level, const char* text) {
    // A log line also makes the round trip through the record. Code that logs during a call can
    // thus find contacts, password or settings changed afterwards, if the log hook changed them.
    around_hook([&] {
      if (session.hooks.on_log) session.hooks.on_log(t, level, text);
      if (session.event_hooks.on_log) session.event_hooks.on_log(t, level, text);
    });
  };
  h.on_connected = [] {
    // Only the typed hook is called here, as for on_acked, on_give_up, on_registered and the two
    // stored-message events. An application that fills just the positional table does not hear of
    // these.
    around_hook([] {
      if (session.event_hooks.on_connected) session.event_hooks.on_connected();
    });
  };
  h.on_logged_in = [] {
    around_hook([] {
      if (session.hooks.on_logged_in) session.hooks.on_logged_in();
      if (session.event_hooks.on_logged_in) session.event_hooks.on_logged_in();
    });
  };
  h.on_disconnected = [](const DisconnectEvent& e) {
    around_hook([&] {
      if (session.hooks.on_disconnected) session.hooks.on_disconnected();
      if (session.event_hooks.on_disconnected) session.event_hooks.on_disconnected(e);
    });
  };
  h.on_server_ack = [](std::uint16_t sequence) {
    around_hook([&] {
      if (session.hooks.on_server_ack) session.hooks.on_server_ack(sequence);
      if (session.event_hooks.on_server_ack) session.event_hooks.on_server_ack(sequence);
    });
  };
  h.on_acked = [](const AckEvent& e) {
    around_hook([&] {
      if (session.event_hooks.on_acked) session.event_hooks.on_acked(e);
    });
  };
  h.on_give_up = [](const GiveUpEvent& e) {
    around_hook([&] {
      if (session.event_hooks.on_give_up) session.event_hooks.on_give_up(e);
    });
  };
  h.on_registered = [](Uin uin) {
    around_hook([&] {
      if (session.event_hooks.on_registered) session.event_hooks.on_registered(uin);
    });
  };
  h.on_search_done = [] {
    around_hook([] {
      if (session.hooks.on_search_done) session.hooks.on_search_done();
      if (session.event_hooks.on_search_done) session.event_hooks.on_search_done();
    });
  };
  h.on_user_online = [](const UserOnlineEvent& e) {
    around_hook([&] {
      if (session.hooks.on_user_online) {
        session.hooks.on_user_online(e.uin, e.status, e.address, e.port, e.real_address);
      }
      if (session.event_hooks.on_user_online) session.event_hooks.on_user_online(e);
    });
  };
  h.on_user_offline = [](Uin uin) {
    around_hook([&] {
      if (session.hooks.on_user_offline) session.hooks.on_user_offline(uin);
      if (session.event_hooks.on_user_offline) session.event_hooks.on_user_offline(uin);
    });
  };
  h.on_user_status = [](const UserStatusEvent& e) {
    around_hook([&] {
      if (session.hooks.on_user_status) session.hooks.on_user_status(e.uin, e.status);
      if (session.event_hooks.on_user_status) session.event_hooks.on_user_status(e);
    });
  };
  h.on_info_reply = [](const UserInfoEvent& e) {
    around_hook([&] {
      if (session.hooks.on_info_reply) {
        session.hooks.on_info_reply(e.uin, e.nick, e.first_name, e.last_name, e.email,
                                    e.auth_flag);
      }
      if (session.event_hooks.on_info_reply) session.event_hooks.on_info_reply(e);
    });
  };
  h.on_ext_info_reply = [](const ExtInfoEvent& e) {
    around_hook([&] {
      if (session.hooks.on_ext_info_reply) {
        session.hooks.on_ext_info_reply(e.uin, e.text1, e.number1, e.flag1, e.text2, e.number2,
                                        e.flag2, e.text3, e.text4, e.text5);
      }
      if (session.event_hooks.on_ext_info_reply) session.event_hooks.on_ext_info_reply(e);
    });
  };
  h.on_user_found = [](const UserInfoEvent& e) {
    around_hook([&] {
      if (session.hooks.on_user_found) {
        session.hooks.on_user_found(e.uin, e.nick, e.first_name, e.last_name, e.email,
                                    e.auth_flag);
      }
      if (session.event_hooks.on_user_found) session.event_hooks.on_user_found(e);
    });
  };
  h.on_message = [](const MessageEvent& e) {
    around_hook([&] {
      const MessageTime& t = e.time;
      if (session.hooks.on_message) {
        // The positional hooks take the time as separate values in the order hour, minute, day,
        // month, year. The same order is used for URL messages, authorization requests and added
        // notices.
        session.hooks.on_message(e.from, t.hour, t.minute, t.day, t.month, t.year, e.text);
      }
      if (session.event_hooks.on_message) session.event_hooks.on_message(e);
    });
  };
  h.on_url_message = [](const UrlMessageEvent& e) {
    around_hook([&] {
      const MessageTime& t = e.time;
      if (session.hooks.on_url_message) {
        session.hooks.on_url_message(e.from, t.hour, t.minute, t.day, t.month, t.year, e.url,
                                     e.description);
      }
      if (session.event_hooks.on_url_message) session.event_hooks.on_url_message(e);
    });
  };
  h.on_auth_request = [](const AuthRequestEvent& e) {
    around_hook([&] {
      const MessageTime& t = e.time;
      if (session.hooks.on_auth_request) {
        session.hooks.on_auth_request(e.from, t.hour, t.minute, t.day, t.month, t.year, e.nick,
                                      e.first_name, e.last_name, e.email, e.reason);
      }
      if (session.event_hooks.on_auth_request) session.event_hooks.on_auth_request(e);
    });
  };
  h.on_added = [](const AddedEvent& e) {
    around_hook([&] {
      const MessageTime& t = e.time;
      if (session.hooks.on_added) {
        session.hooks.on_added(e.from, t.hour, t.minute, t.day, t.month, t.year, e.nick,
                               e.first_name, e.last_name, e.email);
      }
      if (session.event_hooks.on_added) session.event_hooks.on_added(e);
    });
  };
  h.on_stored_messages_begin = [] {
    around_hook([] {
      if (session.event_hooks.on_stored_messages_begin) {
        session.event_hooks.on_stored_messages_begin();
      }
    });
  };
  h.on_stored_messages_end = [] {
    around_hook([] {
      if (session.event_hooks.on_stored_messages_end) session.event_hooks.on_stored_messages_end();
    });
  };
  return h;
}

// The default session's state for the length of one global call, in which
// texts too long for their packet are cut.
class GlobalCall {
 public:
  // long_text is not part of the record, so it is saved here. A nested call saves cut and restores
  // cut, and the outermost one gives the session its own setting back.
  GlobalCall() : sync_(global_impl()), long_text_(global_impl().state.long_text) {
    global_impl().state.long_text = LongText::cut;
  }
  ~GlobalCall() { global_impl().state.long_text = long_text_; }
  GlobalCall(const GlobalCall&) = delete;
  GlobalCall& operator=(const GlobalCall&) = delete;
  // In calls such as f(*GlobalCall()).written the temporary lives until the end of the full
  // expression. The function has returned and its result has been read before the record is
  // written back.
  SessionState& operator*() const { return global_impl().state; }
  SessionState* operator->() const { return &global_impl().state; }

 private:
  RecordSync sync_;
  LongText long_text_;
};

}  // namespace

RecordSync::RecordSync(Session::Impl& impl) : impl_(impl) {
  // The order of the tests matters: without a record the && stops before the counter is raised, so
  // other sessions never touch it. The outermost call finds 0 and brings the record in; a nested
  // one finds 1 and only raises it to 2.
  if (impl_.record != nullptr && call_depth++ == 0) bring_in(impl_.state, *impl_.record);
}

RecordSync::~RecordSync() {
  // Mirrors the constructor: going from 2 to 1 writes nothing, going from 1 to 0 writes the record
  // back.
  if (impl_.record != nullptr && --call_depth == 0) write_back(impl_.state, *impl_.record);
}

// The impl must have a record, since the pointer is used untested. Hooks set by the application
// belong in this table and not in state.hooks, which holds the adapter that forwards to it.
SessionHooks& record_hooks(Session::Impl& impl) { return impl.record->event_hooks; }

}  // namespace detail

Session& default_session() {
  static Session instance([] {
    auto impl = std::make_unique<Session::Impl>();
    detail::SessionState& s = impl->state;
    // A non-null record is what marks the default session for RecordSync.
    impl->record = &session;
    // The duplicate window works on the record's own bits, which is why bring_in and write_back
    // have no line for it.
    s.seen.use_outside_bits(&session.seen_sequences);
    s.acknowledged_sending = false;
    s.keep_alive_interval = Clock::duration::zero();
    s.unacknowledged_message_copies = kAckCopies;
    s.round_trip.reset(s.retry);
    // Building the table must not fire a hook. Each one goes through global_impl() back to
    // default_session(), and entering a static's initialization again from within itself is
    // undefined behaviour.
    s.hooks = detail::record_adapter();
    return impl;
  }());
  return instance;
}

using detail::GlobalCall;

void init_session(Uin own_uin, const char* password) {
  GlobalCall s;
  // Numbers seen under an earlier login would otherwise make new packets look like duplicates.
  // Contacts, proxy settings and an open connection are left as they are.
  s->seen.clear();
  s->own_uin = own_uin;
  if (password != nullptr) {
    s->password = std::string(password);
  } else {
    // No password at all is kept apart from an empty one, which the branch above stores as a
    // string.
    s->password = std::nullopt;
  }
}

// Drops the password alone; the contacts and the connection stay.
void release_session() { GlobalCall()->password.reset(); }

// Reads the record directly, which is current both between calls and inside a hook. The flag
// decides, not the number, because udp_socket may still hold a descriptor that has been closed.
int get_socket() { return session.udp_open ? session.udp_socket : -1; }

void add_contact(Uin uin) { GlobalCall()->contacts.append(uin); }
void remove_contact(Uin uin) { GlobalCall()->contacts.remove(uin); }
void clear_contacts() { GlobalCall()->contacts.clear(); }
// The list is back in the record by the time the caller gets this pointer. Entries change hands
// without being copied, so it stays valid until that contact is removed or the list is cleared.
ContactEntry* first_contact() { return GlobalCall()->contacts.first(); }
ContactEntry* find_contact(Uin uin) { return detail::find_contact(*GlobalCall(), uin); }
void set_contact_visible(Uin uin) { detail::set_contact_visible(*GlobalCall(), uin); }

int connect_server(const char* host, int port) {
  GlobalCall s;
  // A connection that fails leaves its socket open, as the global API always
  // did.
  if (detail::connect_and_wait(*s, host, port, true)) return -1;
  // Taken from the state, because the record is sure to show the new descriptor only once s has
  // been destroyed.
  return s->udp_socket;
}

void disconnect_server() { detail::disconnect_server(*GlobalCall()); }

ssize_t send_packet(int socket, const std::uint8_t* data, std::size_t length) {
  GlobalCall s;
  if (!s->proxy.enabled) return write(socket, data, length);
  std::array<std::uint8_t, detail::kRelayStagingSize> staging;
  const std::size_t size = detail::frame_for_relay(s->proxy.server, data, length, staging.data());
  const auto prefix = static_cast<ssize_t>(detail::relay_prefix_size(s->proxy.server));
  if (size == 0) {
    char line[detail::kRelayLineSize];
    detail::log_text(*s, detail::kRelayLineLevel, detail::relay_oversize_line(length, line));
    // Nothing was written. The result has the same form as a failed write below, -1 less the
    // prefix.
    return -1 - prefix;
  }
  // The caller is told about its own bytes, without the relay prefix. With a prefix of 10, a
  // payload of 100 makes write return 110 and this function 100. A failed write gives -11, so
  // callers on a proxy must test for a negative result and not for -1.
  return write(socket, staging.data(), size) - prefix;
}

ssize_t receive_packet(int socket, std::uint8_t* buffer, std::size_t length) {
  GlobalCall s;
  if (!s->proxy.enabled) return recv(socket, buffer, length, 0);
  ssize_t n = 0;
  if (detail::receive_relayed(*s, socket, buffer, length, 0, n) == detail::RelayRead::dropped) {
    return kReceiveDropped;
  }
  return n;
}

ssize_t login(StatusCode initial_status) {
  return detail::login(*GlobalCall(), initial_status).written;
}
ssize_t acknowledge(std::uint16_t server_sequence) {
  return detail::acknowledge(*GlobalCall(), server_sequence).written;
}
void send_keep_alive() { detail::send_keep_alive(*GlobalCall()); }
ssize_t confirm_old_messages() { return detail::confirm_old_messages(*GlobalCall()).written; }
ssize_t send_login_followup() { return detail::send_login_followup(*GlobalCall()).written; }
ssize_t send_contact_list() { return detail::send_contact_list(*GlobalCall()).written; }
ssize_t send_visible_list() { return detail::send_visible_list(*GlobalCall()).written; }
ssize_t set_status(StatusCode status) { return detail::set_status(*GlobalCall(), status).written; }
ssize_t send_uin_command(Uin uin) { return detail::send_uin_command(*GlobalCall(), uin).written; }
ssize_t logout() { return detail::logout(*GlobalCall()).written; }

void process_incoming() { detail::process_incoming(*GlobalCall()); }
void poll_incoming() { detail::poll_incoming(*GlobalCall()); }
int is_seen(std::uint16_t sequence) { return detail::is_seen(*GlobalCall(), sequence) ? 1 : 0; }
void mark_seen(std::uint16_t sequence) { detail::mark_seen(*GlobalCall(), sequence); }

std::uint16_t send_message(Uin recipient, const char* text) {
  return detail::send_message(*GlobalCall(), recipient, text).sequence;
}

std::uint16_t send_url(Uin recipient, const char* url, const char* description) {
  return detail::send_url(*GlobalCall(), recipient, url, description).sequence;
}

ssize_t grant_authorization(Uin uin) {
  return detail::grant_authorization(*GlobalCall(), uin).written;
}

void set_proxy(const char* host, std::uint16_t port, int use_auth, const char* user,
               const char* password) {
  detail::set_proxy(*GlobalCall(), host, port, use_auth, user, password);
}

// Clears only the switch; host, port and credentials stay in the settings.
void unset_proxy() { GlobalCall()->proxy.enabled = false; }
int get_proxy_socket() { return session.proxy_open ? session.proxy_socket : -1; }
void check_proxy_connection() { detail::check_proxy_connection(*GlobalCall()); }

std::uint16_t request_info(Uin uin) {
  // Stays 0 when send_uin_request finds no room in flight, because it then takes no number.
  // Otherwise this is the second of the two numbers taken: a packet sent with sequence 5 carries
  // request 6, and 6 is returned, while the server's acknowledgement names 5.
  std::uint16_t request = 0;
  detail::request_info(*GlobalCall(), uin, request);
  return request;
}

std::uint16_t request_ext_info(Uin uin) {
  std::uint16_t request = 0;
  detail::request_ext_info(*GlobalCall(), uin, request);
  return request;
}

ssize_t search_by_uin(Uin uin) { return detail::search_by_uin(*GlobalCall(), uin).written; }

ssize_t search_by_names(const char* email, const char* nick, const char* first_name,
                        const char* last_name) {
  // GlobalCall's cut setting has no effect on this request or on update_own_info:
  // send_texts_request does not consult it and refuses texts that exceed kMaxProxiedPacket
  // together with the header.
  return detail::search_by_names(*GlobalCall(), email, nick, first_name, last_name).written;
}

ssize_t update_own_info(const OwnInfo& info) {
  return detail::update_own_info(*GlobalCall(), info).written;
}

ssize_t send_registration(const char* password) {
  return detail::send_registration_request(*GlobalCall(), password).written;
}

RegistrationResult register_account(const char* host, int port) {
  GlobalCall s;
  if (detail::connect_and_wait(*s, host, port, true)) {
    // Printed whatever log_level holds: the process ends here.
    std::fputs("Couldn't establish connection\n", stdout);
    std::fflush(stdout);
    // std::exit does not unwind the stack, so s is not destroyed and writes nothing back. Exit
    // handlers cannot count on the record being current.
    std::exit(1);
  }
  // A true result stands for failure, as with connect_and_wait above, and every failure is
  // reported as no_reply.
  return detail::register_on_connection(*s) ? RegistrationResult::no_reply
                                            : RegistrationResult::registered;
}

void russian_convert(const char* mode, char* text) {
  // The text is changed in place and keeps its length. With cyrillic_conversion off in the record,
  // or a null text, nothing is converted, yet an unknown mode is still logged.
  detail::russian_convert(*GlobalCall(), mode, text);
}

void log_text(std::uint8_t level, const char* text) {
  detail::log_text(*GlobalCall(), level, text);
}

void log_format(std::uint8_t level, std::size_t buffer_size, const char* format, ...) {
  // Built first, so that a log_level just set in the record is already in the state when the line
  // is logged.
  GlobalCall s;
  va_list args;
  va_start(args, format);
  detail::log_vformat(*s, level, buffer_size, format, args);
  va_end(args);
}

}  // namespace dovetel
