/*
 * Fills two sets of hooks, the global session's positional ones and a session object's typed ones,
 * with lambdas that turn each call into a line in events. Both sets format through the same small
 * helpers, so an event reads the same through either API, apart from the disconnect line and the
 * stored mark. The typed set also keeps copies of acknowledgements and give-ups, and the reason of
 * each disconnect. The lambdas hold the recorder's this, so it has to stay at its address and
 * outlive the last call of a hook.
 */
#include "hook_recorder.hpp"

#include <cstdio>
#include <string>

#include "dovetel/client.hpp"

namespace dovetel::test {

namespace {

// For unsigned values of any width. Signed ones go to std::to_string directly, because here -1
// would wrap to 18446744073709551615.
std::string n(unsigned long long v) { return std::to_string(v); }

// Padded to eight digits, so 255 becomes "000000ff". Ports are written this way too: 4000 reads
// "00000fa0".
std::string hex32(std::uint32_t v) {
  char out[16];
  std::snprintf(out, sizeof out, "%08x", v);
  return out;
}

// "04:05 3.2.2001"
std::string when(std::uint8_t hour, std::uint8_t minute, std::uint8_t day, std::uint8_t month,
                 std::uint16_t year) {
  // Only the hour and minute are padded. Out-of-range values are written as they are, and the
  // longest, "255:255 255.255.65535", has 21 characters and fits.
  char out[32];
  std::snprintf(out, sizeof out, "%02u:%02u %u.%u.%u", hour, minute, day, month, year);
  return out;
}

std::string when(const MessageTime& t, bool stored) {
  return when(t.hour, t.minute, t.day, t.month, t.year) + (stored ? " (stored)" : "");
}

std::string user_info(const char* what, const UserInfoEvent& e) {
  return std::string(what) + " " + n(e.uin) + " " + quoted(e.nick) + " " + quoted(e.first_name) +
         " " + quoted(e.last_name) + " " + quoted(e.email) + " auth=" + std::to_string(e.auth_flag);
}

}  // namespace

// Keeps a null pointer apart from text: null gives (null) without quotes, an empty text gives '',
// and the text "(null)" gives '(null)'.
std::string quoted(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out = "'";
  for (const char* p = text; *p != 0; ++p) {
    // Where plain char is signed, the byte 0xFE would be negative and print as fffffffe without
    // this cast.
    const auto c = static_cast<unsigned char>(*p);
    // The backslash is escaped as well, so a text that spells out \xfe in four characters becomes
    // \x5cxfe and can't be mistaken for the single byte 0xFE.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "'";
}

void HookRecorder::install() {
  // A reference, so the assignments below change the global session itself and replace the hooks
  // set there before.
  EventHooks& h = session.hooks;
  h.on_logged_in = [this] { events.push_back("logged_in"); };
  h.on_disconnected = [this] { events.push_back("disconnected"); };
  h.on_server_ack = [this](std::uint32_t seq) { events.push_back("server_ack " + n(seq)); };
  h.on_search_done = [this] { events.push_back("search_done"); };
  h.on_user_online = [this](Uin uin, StatusCode status, std::uint32_t address, std::uint32_t port,
                            std::uint32_t real_address) {
    events.push_back("user_online " + n(uin) + " status=" + hex32(status) + " address=" +
                     hex32(address) + " port=" + hex32(port) + " real=" + hex32(real_address));
  };
  h.on_user_offline = [this](Uin uin) { events.push_back("user_offline " + n(uin)); };
  h.on_user_status = [this](Uin uin, StatusCode status) {
    events.push_back("user_status " + n(uin) + " status=" + hex32(status));
  };
  // Makes the hook for two events that differ only in their first word. The inner lambda copies
  // the pointer what, which is fine for the string literals passed below; a pointer to a temporary
  // would dangle by the time the hook runs. Inside this method the name hides the user_info
  // function above.
  auto user_info = [this](const char* what) {
    return [this, what](Uin uin, const char* nick, const char* first, const char* last,
                        const char* email, std::int8_t auth) {
      events.push_back(std::string(what) + " " + n(uin) + " " + quoted(nick) + " " + quoted(first) +
                       " " + quoted(last) + " " + quoted(email) + " auth=" + std::to_string(auth));
    };
  };
  h.on_info_reply = user_info("info_reply");
  h.on_user_found = user_info("user_found");
  // The two flags are signed bytes. std::to_string promotes them to int, so they come out as
  // numbers, not as characters.
  h.on_ext_info_reply = [this](Uin uin, const char* t1, std::uint16_t n1, std::int8_t f1,
                               const char* t2, std::uint16_t n2, std::int8_t f2, const char* t3,
                               const char* t4, const char* t5) {
    events.push_back("ext_info " + n(uin) + " " + quoted(t1) + " " + n(n1) + " " +
                     std::to_string(f1) + " " + quoted(t2) + " " + n(n2) + " " +
                     std::to_string(f2) + " " + quoted(t3) + " " + quoted(t4) + " " + quoted(t5));
  };
  // The text is copied into the line during the call, so the pointer need not stay valid after the
  // hook returns. The same holds for the other hooks that take texts.
  h.on_message = [this](Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day,
                        std::uint8_t month, std::uint16_t year, const char* text) {
    events.push_back("message " + n(uin) + " " + when(hour, minute, day, month, year) + " " +
                     quoted(text));
  };
  h.on_url_message = [this](Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day,
                            std::uint8_t month, std::uint16_t year, const char* url,
                            const char* description) {
    events.push_back("url_message " + n(uin) + " " + when(hour, minute, day, month, year) +
                     " url=" + quoted(url) + " description=" + quoted(description));
  };
  h.on_auth_request = [this](Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day,
                             std::uint8_t month, std::uint16_t year, const char* nick,
                             const char* first, const char* last, const char* email,
                             const char* reason) {
    events.push_back("auth_request " + n(uin) + " " + when(hour, minute, day, month, year) + " " +
                     quoted(nick) + " " + quoted(first) + " " + quoted(last) + " " + quoted(email) +
                     " " + quoted(reason));
  };
  h.on_added = [this](Uin uin, std::uint8_t hour, std::uint8_t minute, std::uint8_t day,
                      std::uint8_t month, std::uint16_t year, const char* nick, const char* first,
                      const char* last, const char* email) {
    events.push_back("added " + n(uin) + " " + when(hour, minute, day, month, year) + " " +
                     quoted(nick) + " " + quoted(first) + " " + quoted(last) + " " + quoted(email));
  };
}

void HookRecorder::install(SessionHooks& h) {
  h.on_logged_in = [this] { events.push_back("logged_in"); };
  // Any status other than ended is written as lost. One reason is stored for each disconnect line,
  // so reasons[0] belongs to the first such line in events.
  h.on_disconnected = [this](const DisconnectEvent& e) {
    events.push_back(e.status == ConnectionStatus::ended ? "disconnected (ended)"
                                                         : "disconnected (lost)");
    reasons.push_back(e.reason);
  };
  // The sequence has 16 bits here and 32 in the positional hook; widened by n, both give the same
  // line.
  h.on_server_ack = [this](std::uint16_t seq) { events.push_back("server_ack " + n(seq)); };
  // With sequence 7, two attempts and tag 5 the line ends in "attempts=2 tag=5"; a tag of 0 is
  // left out. acks gets the event itself, so a test can look at its fields without parsing the
  // line.
  h.on_acked = [this](const AckEvent& e) {
    acks.push_back(e);
    events.push_back("acked " + n(e.sequence) + " " + operation_name(e.operation) +
                     " attempts=" + n(static_cast<unsigned>(e.attempts)) +
                     (e.tag != 0 ? " tag=" + std::to_string(e.tag) : ""));
  };
  h.on_give_up = [this](const GiveUpEvent& e) {
    give_ups.push_back(e);
    events.push_back("gave_up " + n(e.sequence) + " " + operation_name(e.operation) +
                     " attempts=" + n(static_cast<unsigned>(e.attempts)) +
                     (e.tag != 0 ? " tag=" + std::to_string(e.tag) : ""));
  };
  h.on_registered = [this](Uin uin) { events.push_back("registered " + n(uin)); };
  h.on_search_done = [this] { events.push_back("search_done"); };
  h.on_user_online = [this](const UserOnlineEvent& e) {
    events.push_back("user_online " + n(e.uin) + " status=" + hex32(e.status) + " address=" +
                     hex32(e.address) + " port=" + hex32(e.port) + " real=" + hex32(e.real_address));
  };
  h.on_user_offline = [this](Uin uin) { events.push_back("user_offline " + n(uin)); };
  h.on_user_status = [this](const UserStatusEvent& e) {
    events.push_back("user_status " + n(e.uin) + " status=" + hex32(e.status));
  };
  // Calls the user_info function of the unnamed namespace; the lambda of that name is local to the
  // other install. Both must write the same format, so change them together.
  h.on_info_reply = [this](const UserInfoEvent& e) { events.push_back(user_info("info_reply", e)); };
  h.on_user_found = [this](const UserInfoEvent& e) { events.push_back(user_info("user_found", e)); };
  h.on_ext_info_reply = [this](const ExtInfoEvent& e) {
    events.push_back("ext_info " + n(e.uin) + " " + quoted(e.text1) + " " + n(e.number1) + " " +
                     std::to_string(e.flag1) + " " + quoted(e.text2) + " " + n(e.number2) + " " +
                     std::to_string(e.flag2) + " " + quoted(e.text3) + " " + quoted(e.text4) +
                     " " + quoted(e.text5));
  };
  // A stored message reads "message 5 04:05 3.2.2001 (stored) 'hi'"; a direct one lacks the mark
  // and then equals the positional line.
  h.on_message = [this](const MessageEvent& e) {
    events.push_back("message " + n(e.from) + " " + when(e.time, e.stored) + " " + quoted(e.text));
  };
  h.on_url_message = [this](const UrlMessageEvent& e) {
    events.push_back("url_message " + n(e.from) + " " + when(e.time, e.stored) +
                     " url=" + quoted(e.url) + " description=" + quoted(e.description));
  };
  h.on_auth_request = [this](const AuthRequestEvent& e) {
    events.push_back("auth_request " + n(e.from) + " " + when(e.time, e.stored) + " " +
                     quoted(e.nick) + " " + quoted(e.first_name) + " " + quoted(e.last_name) +
                     " " + quoted(e.email) + " " + quoted(e.reason));
  };
  h.on_added = [this](const AddedEvent& e) {
    events.push_back("added " + n(e.from) + " " + when(e.time, e.stored) + " " + quoted(e.nick) +
                     " " + quoted(e.first_name) + " " + quoted(e.last_name) + " " +
                     quoted(e.email));
  };
  // events keeps the order of the calls, so a test can see which messages came between these two
  // lines.
  h.on_stored_messages_begin = [this] { events.push_back("stored_begin"); };
  h.on_stored_messages_end = [this] { events.push_back("stored_end"); };
}

}  // namespace dovetel::test
