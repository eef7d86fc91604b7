// The receiving side inside the library: one received datagram in its
// buffer, the dispatcher that acts on it, and the decoders it hands messages
// and user events to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session_state.hpp"
#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "log.hpp"

namespace dovetel::detail {

// A received datagram of at most kReceiveBufferSize bytes (a longer one
// arrives cut to that size). Every byte after the datagram is zero, and the
// buffer holds one byte more than a datagram can fill, so a text that runs
// to the end of the datagram still ends in a zero byte and a field beyond
// the end reads as zero, never as a byte of an earlier datagram.
struct ReceivedPacket {
  std::array<std::uint8_t, kReceiveBufferSize + 1> bytes;
  std::size_t size;  // bytes the datagram filled, 0..kReceiveBufferSize

  ByteReader reader() const { return ByteReader(bytes.data(), size); }

  // A text the reader handed out, as the characters in this buffer, which
  // a handler may change in place. It ends at its zero byte, at the latest
  // the one after the datagram.
  char* writable(std::string_view text) {
    return reinterpret_cast<char*>(bytes.data()) +
           (text.data() - reinterpret_cast<const char*>(bytes.data()));
  }
};

// Everything process_incoming does after its read: the duplicate rule, the
// server command table and the acknowledgements. bytes[size..] must be zero.
void dispatch_packet(SessionState& s, ReceivedPacket& packet);

// Decodes a message body (server commands 260 and 220): splits it, converts
// it from Windows-1251, logs it and calls the message hooks of its kind:
// on_message, on_url_message, on_auth_request or on_added. The text ends at
// its zero byte and is changed in place. False when a typed hook declined
// the message, which must then not be acknowledged; a bad packet, which no
// hook saw, is true (acknowledged, so that the server stops sending it).
bool decode_message(SessionState& s, std::uint16_t type, char* text, Uin sender,
                    const MessageTime& time, bool stored);

// The user events. Each reads its fields, converts its texts, logs, calls
// its hooks and acknowledges the packet (six copies) itself; a reply whose
// texts do not lie whole inside the datagram is logged as a bad packet and
// only acknowledged. Each may change the packet's texts in place.
void handle_user_online(SessionState& s, ReceivedPacket& packet);     // 110
void handle_user_offline(SessionState& s, ReceivedPacket& packet);    // 120
void handle_user_found(SessionState& s, ReceivedPacket& packet);      // 140
void handle_info_reply(SessionState& s, ReceivedPacket& packet);      // 280
void handle_ext_info_reply(SessionState& s, ReceivedPacket& packet);  // 290
void handle_user_status(SessionState& s, ReceivedPacket& packet);     // 420

// A message or reply whose fields do not hold together: logged, no hook
// called; the packet is still acknowledged so the server stops resending it.
inline void report_bad_packet(SessionState& s) { log_text(s, 2, "Bad packet!\n"); }

// Sequence number of a server packet.
inline std::uint16_t packet_sequence(const ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  return layout::read_server_header(in).sequence;
}

}  // namespace dovetel::detail
