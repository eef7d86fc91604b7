// Messages: the three kinds the client sends (text, URL, authorization
// grant) and the decoder for the message bodies the server delivers.
#include <cstring>

#include "dovetel/client.hpp"
#include "incoming.hpp"
#include "log.hpp"
#include "packet.hpp"

namespace dovetel {

namespace {

// Each text is worked on in a copy of at most kMaxMessageText characters.
using WorkBuffer = char[kMaxMessageText + 1];
static_assert(kMaxUrlTexts >= kMaxMessageText,
              "a URL message must hold a whole URL, so that only its description is ever cut "
              "below the text limit");

// Copies at most kMaxMessageText characters of text and returns how many.
std::size_t copy_bounded(WorkBuffer& work, const char* text) {
  const std::size_t n = text != nullptr ? strnlen(text, kMaxMessageText) : 0;
  if (n > 0) std::memcpy(work, text, n);
  work[n] = '\0';
  return n;
}

// Returns the sequence number the message takes.
std::uint16_t write_message_header(PacketWriter& out, Uin recipient, std::uint16_t type,
                                   std::size_t text_size) {
  const std::uint16_t sequence = take_sequence();
  write_header(out, client_cmd::send_message, sequence);
  out.u32(recipient).u16(type).u16(static_cast<std::uint16_t>(text_size));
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

void from_windows(char* text) { russian_convert("wk", text); }

}  // namespace

std::uint16_t send_message(Uin recipient, const char* text) {
  WorkBuffer work;
  copy_bounded(work, text);
  russian_convert("kw", work);
  const std::size_t n = std::strlen(work);

  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = write_message_header(out, recipient, message_type::text, n + 1);
  out.bytes(work, n).u8(0);
  // Six copies of the one packet, under one sequence number.
  for (int i = 0; i < kAckCopies; ++i) send_to_server(out);
  return sequence;
}

std::uint16_t send_url(Uin recipient, const char* url, const char* description) {
  WorkBuffer url_work;
  WorkBuffer description_work;
  copy_bounded(url_work, url);
  std::size_t description_length = copy_bounded(description_work, description);
  russian_convert("kw", url_work);  // the description goes as it is
  const std::size_t url_length = std::strlen(url_work);
  // Both texts and their two framing bytes must fit the largest datagram a
  // relay carries; the URL is whole by the static_assert above, so only the
  // description is cut.
  if (description_length + url_length > kMaxUrlTexts) {
    description_length = kMaxUrlTexts - url_length;
  }

  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence =
      write_message_header(out, recipient, message_type::url, description_length + url_length + 2);
  out.bytes(description_work, description_length).u8(static_cast<std::uint8_t>(kFieldSeparator));
  out.bytes(url_work, url_length).u8(0);
  send_to_server(out);
  return sequence;
}

ssize_t grant_authorization(Uin uin) {
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  write_message_header(out, uin, message_type::auth_grant, sizeof kAuthGrantText);
  out.bytes(kAuthGrantText, sizeof kAuthGrantText);
  return send_to_server(out);
}

void decode_message(MessageType type, std::uint16_t /*length*/, char* text, Uin sender,
                    std::uint8_t hour, std::uint8_t minute, std::uint8_t day, std::uint8_t month,
                    std::uint16_t year) {
  const auto from = static_cast<unsigned long>(sender);
  const EventHooks& hooks = session.hooks;
  switch (type) {
    case message_type::url: {
      // Description, then URL; a second separator stays in the URL.
      char* parts[2];
      if (!split_fields(text, parts, 2)) return report_bad_packet();
      from_windows(parts[0]);
      from_windows(parts[1]);
      log_format(4, kLogLineSize, "URL received from %lu, URL: %s, Description: %s", from, parts[0],
                 parts[1]);
      if (hooks.on_url_message) {
        hooks.on_url_message(sender, hour, minute, day, month, year, parts[1], parts[0]);
      }
      return;
    }
    case message_type::auth_request: {
      // Nick, first name, last name, e-mail, and the reason: everything
      // after the fourth separator, separators included. The nick is not
      // converted.
      char* f[5];
      if (!split_fields(text, f, 5)) return report_bad_packet();
      for (int i = 1; i < 5; ++i) from_windows(f[i]);
      log_format(4, kLogLineSize,
                 "%lu has requested your authorization to be added to their contact list, "
                 "Nick: %s, First Name: %s, Last Name: %s, EMail: %s, Reason: %s\n",
                 from, f[0], f[1], f[2], f[3], f[4]);
      if (hooks.on_auth_request) {
        hooks.on_auth_request(sender, hour, minute, day, month, year, f[0], f[1], f[2], f[3], f[4]);
      }
      return;
    }
    case message_type::added: {
      // Nick, first name, last name, e-mail; what follows the fourth
      // separator is ignored. The nick is not converted.
      char* f[5];
      if (!split_fields(text, f, 5)) return report_bad_packet();
      for (int i = 1; i < 4; ++i) from_windows(f[i]);
      log_format(4, kLogLineSize,
                 "%lu has added you to their contact list, Nick: %s, First Name: %s, "
                 "Last Name: %s, EMail: %s\n",
                 from, f[0], f[1], f[2], f[3]);
      if (hooks.on_added) {
        hooks.on_added(sender, hour, minute, day, month, year, f[0], f[1], f[2], f[3]);
      }
      return;
    }
    default:
      // Plain text, authorization grants and any kind not known here.
      from_windows(text);
      log_format(4, kLogLineSize, "Instant message from %lu:\n%s\n", from, text);
      if (hooks.on_message) hooks.on_message(sender, hour, minute, day, month, year, text);
      return;
  }
}

}  // namespace dovetel
