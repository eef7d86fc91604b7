// The run's events as JSON Lines (--json): one object per line on standard
// output, each with an "event" member naming its kind, compact, with no
// line feed inside (one in a text is escaped). The schema is
// dovetel-events.schema.json, installed in the program's data directory
// (/usr/share/dovetel).
//
// Texts are UTF-8 whatever the charset: a text in KOI8-R is converted; in
// UTF-8 or "none", bytes that are not UTF-8 show as U+FFFD, and the raw
// bytes then go, in base64, in a second member named after the first with
// "_base64" appended. The program's own texts (a server's name, a reason)
// are taken as UTF-8 the same way, without the base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovetel/events.hpp"
#include "dovetel/text_encoding.hpp"

namespace dovetel::front {

// A message's outcome.
enum class MessageOutcome {
  confirmed,      // the server confirmed it; attempts set
  not_confirmed,  // sent, never confirmed; attempts and reason set
  not_sent,       // never sent; reason set (to is 0 when the entry had no valid UIN)
  sent,           // the default mode: sent with its copies, no confirmation sought
};

struct OutcomeEvent {
  MessageOutcome outcome = MessageOutcome::sent;
  std::int32_t to = 0;       // 0: none (a bad entry)
  long line = 0;             // the entry's message line, from 1
  int attempts = 0;          // confirmed, not_confirmed
  std::optional<long long> elapsed_ms;  // confirmed: from the first send
  std::string reason;        // not_confirmed, not_sent
};
// {"event":"message","outcome":"confirmed","to":100001,"line":2,"attempts":1,"elapsed_ms":3}
// "to" only when above 0; "attempts" for confirmed and not_confirmed
// alone; "elapsed_ms" when set; "reason" when not empty.
std::string outcome_json(const OutcomeEvent& event);

// An arriving message. `kind`: "message", "url_message",
// "authorization_request" or "added". Texts in `charset`.
struct ArrivalEvent {
  std::string_view kind;
  Uin from = 0;  // as the server sent it: any 32-bit number, as the schema allows
  MessageTime time;
  bool stored = false;
  bool saved = false;       // appended to the inbox
  std::string_view text;    // the message, the URL's description, the reason, the notice
  std::optional<std::string_view> url;  // url_message only (empty when unset)
};
// {"event":"arrival","kind":"message","from":1001,"time":"2026-12-16T13:22",
//  "stored":true,"saved":false,"text":"..."}; "text_base64" and "url_base64"
// only when the text had bytes that are not UTF-8. "url" is written for a
// url_message alone, whether or not `url` is set.
std::string arrival_json(const ArrivalEvent& event, TextEncoding charset);

// A change of the connection. `state`: "connected", "logged_in", "lost",
// "reconnecting", "logged_out".
struct ConnectionEvent {
  std::string_view state;
  std::string server;                 // "host:port"
  std::string reason;                 // lost: why; may be empty
  int attempt = 0;                    // reconnecting: from 1
  std::optional<long long> delay_ms;  // reconnecting: the wait before the attempt
};
// {"event":"connection","state":"reconnecting","server":"icq.example:4000",
//  "reason":"...","attempt":2,"delay_ms":4000}: "reason" when not empty,
// "attempt" when above 0, "delay_ms" when set.
std::string connection_json(const ConnectionEvent& event);

// The run's last event.
struct SummaryEvent {
  std::size_t messages = 0;  // entries read (bad ones included)
  std::size_t confirmed = 0;
  std::size_t not_confirmed = 0;
  std::size_t not_sent = 0;
  std::size_t sent = 0;  // the default mode
  std::size_t arrivals = 0;
  int reconnects = 0;
  int status = 0;  // the exit status, 0 to 255
};
std::string summary_json(const SummaryEvent& event);

// A text for JSON: UTF-8, with U+FFFD for every byte that cannot be
// decoded; `raw_base64` holds the bytes as they were when any could not.
struct JsonText {
  std::string utf8;
  std::optional<std::string> raw_base64;
};
JsonText json_text(std::string_view text, TextEncoding charset);

// "2026-12-16T13:22": ISO 8601, minutes, no zone (the time the message
// carries has none). The numbers are the ones the message carries, never
// changed: the year in four digits at least, the others in two. A stored
// message's time is the server's, and a server may send any number: a
// year above 9999 is written in five digits ("10000-01-02T03:04"), a
// month, day, hour or minute above 99 in three, and a month 0 or an hour
// 24 as they are, just as the console shows them. The schema's pattern
// allows those widths.
std::string iso_time(const MessageTime& time);

}  // namespace dovetel::front
