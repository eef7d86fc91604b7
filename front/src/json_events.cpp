#include "json_events.hpp"

#include <iconv.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "charset.hpp"

namespace dovetel::front {

namespace {

using nlohmann::json;

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string base64_of(std::string_view raw) {
  const std::size_t size = sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string encoded(size, '\0');  // with room for the terminating zero
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(size - 1);
  return encoded;
}

// UTF-8 and "none": the well-formed characters as they are, U+FFFD for
// every other byte.
JsonText utf8_json_text(std::string_view text) {
  JsonText out;
  bool replaced = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t good = utf8_prefix_length(rest);
    out.utf8.append(rest.substr(0, good));
    if (good == rest.size()) break;
    out.utf8 += kReplacementCharacter;
    replaced = true;
    rest.remove_prefix(good + 1);
  }
  if (replaced) out.raw_base64 = base64_of(text);
  return out;
}

// KOI8-R through the C library's converter. Every byte of KOI8-R has a
// character; should the converter refuse one all the same, that byte
// becomes U+FFFD, and should it be missing, every byte beyond ASCII does;
// the raw text then goes along in base64.
JsonText koi8_json_text(std::string_view text) {
  JsonText out;
  bool refused = false;
  const iconv_t converter = iconv_open("UTF-8", "KOI8-R");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    for (const char c : text) {
      if ((static_cast<unsigned char>(c) & 0x80) == 0) {
        out.utf8 += c;
      } else {
        out.utf8 += kReplacementCharacter;
        refused = true;
      }
    }
  } else {
    // KOI8-R's characters, like U+FFFD, take three bytes of UTF-8 at most:
    // the buffer holds the whole text. It grows all the same should the
    // converter want more.
    std::string buffer(3 * text.size(), '\0');
    char* in = const_cast<char*>(text.data());  // iconv's signature; it does not write there
    std::size_t in_left = text.size();
    std::size_t used = 0;
    while (in_left > 0) {
      char* next = buffer.data() + used;
      std::size_t out_left = buffer.size() - used;
      const std::size_t result = iconv(converter, &in, &in_left, &next, &out_left);
      used = static_cast<std::size_t>(next - buffer.data());
      if (result != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        buffer.resize(buffer.size() + 3 * in_left + 16);
        continue;
      }
      // EILSEQ or EINVAL: the byte at `in` has no character.
      buffer.replace(used, sizeof kReplacementCharacter - 1, kReplacementCharacter);
      used += sizeof kReplacementCharacter - 1;
      ++in;
      --in_left;
      refused = true;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    buffer.resize(used);
    iconv_close(converter);
    out.utf8 = std::move(buffer);
  }
  if (refused) out.raw_base64 = base64_of(text);
  return out;
}

// A text of the program's own (a host name, a reason) as a JSON string:
// whatever is not UTF-8 in it shows as U+FFFD.
std::string own_text(std::string_view text) { return utf8_json_text(text).utf8; }

// Sets `name` to a text, and `name`_base64 to its raw bytes when needed.
void put_text(json& object, const char* name, std::string_view text, TextEncoding charset) {
  JsonText converted = json_text(text, charset);
  object[name] = std::move(converted.utf8);
  if (converted.raw_base64) object[std::string(name) + "_base64"] = std::move(*converted.raw_base64);
}

// One line, without its line feed. Every string in `object` is UTF-8 by
// now, so the strict handler never throws; control characters are escaped.
std::string line_of(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::strict);
}

const char* outcome_name(MessageOutcome outcome) {
  switch (outcome) {
    case MessageOutcome::confirmed:
      return "confirmed";
    case MessageOutcome::not_confirmed:
      return "not_confirmed";
    case MessageOutcome::not_sent:
      return "not_sent";
    case MessageOutcome::sent:
      return "sent";
  }
  return "not_sent";
}

}  // namespace

JsonText json_text(std::string_view text, TextEncoding charset) {
  if (charset == TextEncoding::koi8_r) return koi8_json_text(text);
  return utf8_json_text(text);
}

std::string iso_time(const MessageTime& time) {
  // The widest: "65535-255-255T255:255".
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u", unsigned{time.year},
                unsigned{time.month}, unsigned{time.day}, unsigned{time.hour},
                unsigned{time.minute});
  return text;
}

std::string outcome_json(const OutcomeEvent& event) {
  json object = {{"event", "message"}, {"outcome", outcome_name(event.outcome)}, {"line", event.line}};
  if (event.to > 0) object["to"] = event.to;
  if (event.outcome == MessageOutcome::confirmed || event.outcome == MessageOutcome::not_confirmed) {
    object["attempts"] = event.attempts;
  }
  if (event.elapsed_ms) object["elapsed_ms"] = *event.elapsed_ms;
  if (!event.reason.empty()) object["reason"] = own_text(event.reason);
  return line_of(object);
}

std::string arrival_json(const ArrivalEvent& event, TextEncoding charset) {
  json object = {{"event", "arrival"},
                 {"kind", own_text(event.kind)},
                 {"from", event.from},
                 {"time", iso_time(event.time)},
                 {"stored", event.stored},
                 {"saved", event.saved}};
  put_text(object, "text", event.text, charset);
  if (event.kind == "url_message") put_text(object, "url", event.url.value_or(""), charset);
  return line_of(object);
}

std::string connection_json(const ConnectionEvent& event) {
  json object = {
      {"event", "connection"}, {"state", own_text(event.state)}, {"server", own_text(event.server)}};
  if (!event.reason.empty()) object["reason"] = own_text(event.reason);
  if (event.attempt > 0) object["attempt"] = event.attempt;
  if (event.delay_ms) object["delay_ms"] = *event.delay_ms;
  return line_of(object);
}

std::string summary_json(const SummaryEvent& event) {
  const json object = {{"event", "summary"},
                       {"messages", event.messages},
                       {"confirmed", event.confirmed},
                       {"not_confirmed", event.not_confirmed},
                       {"not_sent", event.not_sent},
                       {"sent", event.sent},
                       {"arrivals", event.arrivals},
                       {"reconnects", event.reconnects},
                       {"status", event.status}};
  return line_of(object);
}

}  // namespace dovetel::front
