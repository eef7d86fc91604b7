// The library's error category and the names of connection states.
#include "dovetel/errors.hpp"

#include <string>

#include "dovetel/events.hpp"

namespace dovetel {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "dovetel"; }

  std::string message(int code) const override {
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
  }
  return "unknown";
}

}  // namespace dovetel
