// Why an operation of the session object API failed: the library's error
// codes as a std::error_code category. Failures of system calls come as
// std::system_category codes holding their errno.
#pragma once

#include <cstdint>
#include <system_error>
#include <type_traits>

namespace dovetel {

enum class errc {
  not_connected = 1,  // no open connection: never opened, or closed by the application
  connection_lost,    // the connection failed; the socket is closed
  ended_by_server,    // the server ended the session; the socket is closed
  no_password,        // the session holds no password
  too_long,           // a text or password longer than its packet can carry
  too_many_entries,   // a contact or visible list longer than a one-byte count
  in_flight_full,     // every slot for packets awaiting acknowledgement is taken
  host_not_found,     // the server's or the proxy's host name did not resolve
  proxy_failed,       // the SOCKS5 negotiation failed (the log says why)
  proxy_refused,      // the proxy settings were refused (a credential too long)
  no_reply,           // the server never answered the registration
  invalid_utf8,       // a text of a UTF-8 session is not valid UTF-8
  not_encodable,      // a text holds a character that Windows-1251 lacks
};

const std::error_category& error_category();
std::error_code make_error_code(errc e);

// The outcome of an operation that sends a packet: the sequence number it
// used, which on_acked and on_give_up name later, or why nothing went out.
struct SendResult {
  std::error_code error;
  std::uint16_t sequence = 0;

  explicit operator bool() const { return !error; }
};

}  // namespace dovetel

template <>
struct std::is_error_code_enum<dovetel::errc> : std::true_type {};
