// The library's error category and the names of connection states.
#include "dovetel/errors.hpp"

#include <string>

#include "dovetel/events.hpp"

namespace dovetel {

namespace {

// Turns the library's error numbers into std::error_code objects, and its states and operations
// into fixed English names. make_error_code pairs a number with the one Category object, whose
// message() looks up the text when a caller asks for it. The two name functions return string
// literals, so callers free nothing and may keep the pointers.
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "dovetel"; }

  std::string message(int code) const override {
    // An error_code can carry any int with this category, so a number without a case is possible.
    // It matches nothing here and gets the general text after the switch.
    switch (static_cast<errc>(code)) {
      case errc::not_connected:
        return "not connected";
      case errc::connection_lost:
        return "connection to the server lost";
      case errc::ended_by_server:
        return "the server ended the session";
      case errc::no_password:
        return "no password set";
      case errc::too_long:
        return "too long for one packet";
      case errc::too_many_entries:
        return "more list entries than one packet counts";
      case errc::in_flight_full:
        return "too many packets await acknowledgement";
      case errc::host_not_found:
        return "host not found";
      case errc::proxy_failed:
        return "SOCKS5 negotiation failed";
      case errc::proxy_refused:
        return "SOCKS5 settings refused";
      case errc::no_reply:
        return "no reply from the server";
      case errc::invalid_utf8:
        return "the text is not valid UTF-8";
      case errc::not_encodable:
        return "the text holds a character that Windows-1251 lacks";
    }
    return "unknown dovetel error";
  }
};

}  // namespace

const std::error_category& error_category() {
  // Error categories are compared by address, so every code must refer to this same object. Being
  // local to the function, it is built on first use and is ready even for calls made while other
  // globals are being initialized.
  static const Category category;
  return category;
}

std::error_code make_error_code(errc e) { return {static_cast<int>(e), error_category()}; }

const char* connection_status_name(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::alive:
      return "alive";
    case ConnectionStatus::lost:
      return "lost";
    case ConnectionStatus::ended:
      return "ended by the server";
    case ConnectionStatus::closed:
      return "closed";
    case ConnectionStatus::connecting:
      return "connecting";
  }
  // Reached only by a value not listed above, such as one cast from an int.
  return "unknown";
}

const char* operation_name(Operation operation) {
  switch (operation) {
    case Operation::other:
      return "other";
    case Operation::login:
      return "login";
    case Operation::message:
      return "message";
    case Operation::url_message:
      return "URL message";
    case Operation::authorization:
      return "authorization";
    case Operation::login_followup:
      return "login follow-up";
    case Operation::contact_list:
      return "contact list";
    case Operation::visible_list:
      return "visible list";
    case Operation::status_change:
      return "status change";
    case Operation::uin_command:
      return "UIN command";
    case Operation::stored_confirmation:
      return "stored-message confirmation";
    case Operation::info_request:
      return "information request";
    case Operation::ext_info_request:
      return "extended information request";
    case Operation::search:
      return "search";
    case Operation::own_details:
      return "own details";
    case Operation::registration:
      return "registration";
  }
  return "unknown";
}

}  // namespace dovetel
