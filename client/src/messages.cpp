// Messages: the three kinds the client sends (text, URL, authorization
// grant) and the decoder for the message bodies the server delivers.
#include <cstring>
#include <string_view>

#include "session_state.hpp"
#include "dovetel/packet_layouts.hpp"
#include "incoming.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "packet.hpp"
#include "session_texts.hpp"

namespace dovetel::detail {

namespace {

// Each text is worked on in a copy of at most kMaxMessageText characters.
using WorkBuffer = char[kMaxMessageText + 1];
static_assert(kMaxUrlTexts >= kMaxMessageText,
              "a URL message must hold a whole URL, so that only its description is ever cut "
              "below the text limit");

// Writes the whole message packet; returns the sequence number it takes.
std::uint16_t write_message(SessionState& s, PacketWriter& out, const layout::Message& message) {
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, client_cmd::send_message, sequence);
  layout::write_message(out, message);
  return sequence;
}

// Cuts text into `count` fields at its first count - 1 separators, writing
// a zero byte over each. False when a separator is missing; the fields
// found so far are then cut already.
bool split_fields(char* text, char** fields, int count) {
  fields[0] = text;
  for (int i = 1; i < count; ++i) {
    char* separator = std::strchr(fields[i - 1], kFieldSeparator);
    if (separator == nullptr) return false;
    *separator = '\0';
    fields[i] = separator + 1;
  }
  return true;
}

}  // namespace

Sent send_message(SessionState& s, Uin recipient, const char* text, std::uint64_t tag) {
  WorkBuffer work;
  const WireText wire = write_wire_text(session_encoding(s), text, work, kMaxMessageText,
                                        s.long_text == LongText::cut);
  if (!wire) return refuse_text(s, "Message", wire);
  if (!room_in_flight(s, client_cmd::send_message, "Message")) {
    return refused(errc::in_flight_full);
  }

  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence =
      write_message(s, out, {recipient, message_type::text, std::string_view(work, wire.length)});
  // Without acknowledged sending: six copies of the one packet, under one
  // sequence number.
  return send_command(s, out, client_cmd::send_message, sequence, Operation::message, tag,
                      s.unacknowledged_message_copies);
}

Sent send_url(SessionState& s, Uin recipient, const char* url, const char* description,
              std::uint64_t tag) {
  // In KOI8-R the description goes as it is; in UTF-8 both texts must be
  // converted to make sense on the wire.
  const TextEncoding encoding = session_encoding(s);
  const bool cut = s.long_text == LongText::cut;
  WorkBuffer url_work;
  WorkBuffer description_work;
  const WireText url_wire = write_wire_text(encoding, url, url_work, kMaxMessageText, cut);
  if (!url_wire) return refuse_text(s, "URL message", url_wire);
  const WireText description_wire =
      write_wire_text(encoding == TextEncoding::utf8 ? encoding : TextEncoding::none, description,
                      description_work, kMaxMessageText, cut);
  if (!description_wire) return refuse_text(s, "URL message", description_wire);
  const std::size_t url_length = url_wire.length;
  std::size_t description_length = description_wire.length;
  // Both texts and their two framing bytes must fit the largest datagram a
  // relay carries; the URL is whole by the static_assert above, so only the
  // description is cut.
  if (description_length + url_length > kMaxUrlTexts) {
    if (!cut) {
      WireText too_long;
      too_long.error = make_error_code(errc::too_long);
      return refuse_text(s, "URL message", too_long);
    }
    description_length = kMaxUrlTexts - url_length;
  }
  if (!room_in_flight(s, client_cmd::send_message, "URL message")) {
    return refused(errc::in_flight_full);
  }

  // The description, the separator and the URL make the one text.
  char joined[kMaxUrlTexts + 1];
  std::memcpy(joined, description_work, description_length);
  joined[description_length] = kFieldSeparator;
  std::memcpy(joined + description_length + 1, url_work, url_length);
  const std::string_view text(joined, description_length + 1 + url_length);

  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = write_message(s, out, {recipient, message_type::url, text});
  return send_command(s, out, client_cmd::send_message, sequence, Operation::url_message, tag);
}

Sent grant_authorization(SessionState& s, Uin uin, std::uint64_t tag) {
  if (!room_in_flight(s, client_cmd::send_message, "Authorization grant")) {
    return refused(errc::in_flight_full);
  }
  // The text is the single byte 3; the layout adds its zero byte.
  static_assert(sizeof kAuthGrantText == 2 && kAuthGrantText[1] == 0);
  const std::string_view text(reinterpret_cast<const char*>(kAuthGrantText), 1);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = write_message(s, out, {uin, message_type::auth_grant, text});
  return send_command(s, out, client_cmd::send_message, sequence, Operation::authorization, tag);
}

bool decode_message(SessionState& s, std::uint16_t type, char* text, Uin sender,
                    const MessageTime& t, bool stored) {
  const auto from = static_cast<unsigned long>(sender);
  const SessionHooks& events = s.hooks;
  ReceivedTexts texts(s);
  const auto from_windows = [&texts](char*& field) { field = texts.convert(field); };
  // The nick of requests and notices travels unconverted from KOI8-R
  // clients; a UTF-8 application needs it in UTF-8 all the same.
  const int first_converted = session_encoding(s) == TextEncoding::utf8 ? 0 : 1;
  switch (type) {
    case message_type::url: {
      // Description, then URL; a second separator stays in the URL.
      char* parts[2];
      if (!split_fields(text, parts, 2)) {
        report_bad_packet(s);
        return true;
      }
      from_windows(parts[0]);
      from_windows(parts[1]);
      log_format(s, 4, kLogLineSize, "URL received from %lu, URL: %s, Description: %s", from,
                 parts[0], parts[1]);
      const UrlMessageEvent event{sender, t, stored, parts[1], parts[0]};
      if (events.on_url_message) events.on_url_message(event);
      return !event.declined();
    }
    case message_type::auth_request: {
      // Nick, first name, last name, e-mail, and the reason: everything
      // after the fourth separator, separators included. In KOI8-R the nick
      // is not converted.
      char* f[5];
      if (!split_fields(text, f, 5)) {
        report_bad_packet(s);
        return true;
      }
      for (int i = first_converted; i < 5; ++i) from_windows(f[i]);
      log_format(s, 4, kLogLineSize,
                 "%lu has requested your authorization to be added to their contact list, "
                 "Nick: %s, First Name: %s, Last Name: %s, EMail: %s, Reason: %s\n",
                 from, f[0], f[1], f[2], f[3], f[4]);
      const AuthRequestEvent event{sender, t, stored, f[0], f[1], f[2], f[3], f[4]};
      if (events.on_auth_request) events.on_auth_request(event);
      return !event.declined();
    }
    case message_type::added: {
      // Nick, first name, last name, e-mail; what follows the fourth
      // separator is ignored. In KOI8-R the nick is not converted.
      char* f[5];
      if (!split_fields(text, f, 5)) {
        report_bad_packet(s);
        return true;
      }
      for (int i = first_converted; i < 4; ++i) from_windows(f[i]);
      log_format(s, 4, kLogLineSize,
                 "%lu has added you to their contact list, Nick: %s, First Name: %s, "
                 "Last Name: %s, EMail: %s\n",
                 from, f[0], f[1], f[2], f[3]);
      const AddedEvent event{sender, t, stored, f[0], f[1], f[2], f[3]};
      if (events.on_added) events.on_added(event);
      return !event.declined();
    }
    default:
      // Plain text, authorization grants and any kind not known here.
      from_windows(text);
      log_format(s, 4, kLogLineSize, "Instant message from %lu:\n%s\n", from, text);
      const MessageEvent event{sender, t, stored, text};
      if (events.on_message) events.on_message(event);
      return !event.declined();
  }
}

}  // namespace dovetel::detail
