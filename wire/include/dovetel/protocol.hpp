// Wire constants of the version-2 UDP protocol: command codes, header sizes
// and the fixed values inside packets. The client library and the local
// server both take every code and size from here, so the two sides cannot
// drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovetel {

inline constexpr std::uint16_t kProtocolVersion = 2;

// Client packets start with version, command, sequence and the own UIN.
inline constexpr std::size_t kClientHeaderSize = 10;
// Server packets start with version, command and sequence; no UIN.
inline constexpr std::size_t kServerHeaderSize = 6;

// Commands the client sends.
namespace client_cmd {
inline constexpr std::uint16_t ack = 10;                 // 0x000A
inline constexpr std::uint16_t send_message = 270;       // 0x010E
inline constexpr std::uint16_t login = 1000;             // 0x03E8
inline constexpr std::uint16_t register_user = 1020;     // 0x03FC
inline constexpr std::uint16_t contact_list = 1030;      // 0x0406
inline constexpr std::uint16_t search_uin = 1050;        // 0x041A
inline constexpr std::uint16_t search_user = 1060;       // 0x0424
inline constexpr std::uint16_t keep_alive = 1070;        // 0x042E
inline constexpr std::uint16_t logout = 1080;            // 0x0438
inline constexpr std::uint16_t ack_old_messages = 1090;  // 0x0442
inline constexpr std::uint16_t login_followup = 1100;    // 0x044C
inline constexpr std::uint16_t info_request = 1120;      // 0x0460
inline constexpr std::uint16_t ext_info_request = 1130;  // 0x046A
inline constexpr std::uint16_t status_change = 1240;     // 0x04D8
inline constexpr std::uint16_t update_info = 1290;       // 0x050A
inline constexpr std::uint16_t keep_alive2 = 1310;       // 0x051E
inline constexpr std::uint16_t uin_command = 1340;       // 0x053C
inline constexpr std::uint16_t visible_list = 1710;      // 0x06AE
}  // namespace client_cmd

// Commands the server sends.
namespace server_cmd {
inline constexpr std::uint16_t ack = 10;                // 0x000A
inline constexpr std::uint16_t new_uin = 70;            // 0x0046
inline constexpr std::uint16_t login_reply = 90;        // 0x005A
inline constexpr std::uint16_t user_online = 110;       // 0x006E
inline constexpr std::uint16_t user_offline = 120;      // 0x0078
inline constexpr std::uint16_t user_found = 140;        // 0x008C
inline constexpr std::uint16_t search_done = 160;       // 0x00A0
inline constexpr std::uint16_t stored_message = 220;    // 0x00DC
inline constexpr std::uint16_t x2 = 230;                // 0x00E6
inline constexpr std::uint16_t force_disconnect = 240;  // 0x00F0
inline constexpr std::uint16_t busy = 250;              // 0x00FA
inline constexpr std::uint16_t online_message = 260;    // 0x0104
inline constexpr std::uint16_t info_reply = 280;        // 0x0118
inline constexpr std::uint16_t ext_info_reply = 290;    // 0x0122
inline constexpr std::uint16_t status_update = 420;     // 0x01A4
inline constexpr std::uint16_t x1 = 540;                // 0x021C
}  // namespace server_cmd

// Every client packet is built in a buffer of this size.
inline constexpr std::size_t kCommandBufferSize = 1036;
// The receiving side asks for at most this many bytes per datagram.
inline constexpr std::size_t kReceiveBufferSize = 1030;
// With a SOCKS5 relay every datagram carries a 10-byte prefix, and the
// largest client packet that fits behind it is 1014 bytes.
inline constexpr std::size_t kProxyPrefixSize = 10;
inline constexpr std::size_t kMaxProxiedPacket = 1014;

// Acknowledgements (and plain messages) go out as this many identical copies.
inline constexpr int kAckCopies = 6;

// The contact-list and visible-list packets count their UINs in one byte.
inline constexpr std::size_t kMaxListEntries = 255;

// Login packet (command 1000): its fixed values, and the longest password
// that fits the command buffer (43 bytes of fields + password + its zero).
inline constexpr std::uint32_t kLoginFixed1 = 0x00040072;
inline constexpr std::uint8_t kLoginFixed2 = 6;
inline constexpr std::uint32_t kLoginFixed3 = 3;
inline constexpr std::uint32_t kLoginFixed4 = 0x00720004;
inline constexpr std::size_t kLoginFixedSize = 43;
inline constexpr std::size_t kMaxLoginPassword = kCommandBufferSize - kLoginFixedSize - 1;  // 992

// Message command (270): the header, recipient, type and text length come
// before the text; the text ends in a zero byte counted by the length.
inline constexpr std::size_t kMessageHeaderSize = 18;
// Kinds of message body, the same in both directions. Texts of several
// fields separate them with kFieldSeparator:
//   url           description, URL
//   auth_request  nick, first name, last name, e-mail, reason
//   added         nick, first name, last name, e-mail, anything else
// An authorization grant's text is the single byte 3.
namespace message_type {
inline constexpr std::uint16_t text = 1;
inline constexpr std::uint16_t url = 4;
inline constexpr std::uint16_t auth_request = 6;
inline constexpr std::uint16_t auth_grant = 8;
inline constexpr std::uint16_t added = 12;
}  // namespace message_type
// Separates the fields of URL, authorization and "added" messages.
inline constexpr char kFieldSeparator = static_cast<char>(0xFE);
// A text message carries at most this many characters; longer ones are cut.
inline constexpr std::size_t kMaxMessageText = 511;
// A URL message carries its two texts, each at most kMaxMessageText long,
// in a datagram of at most kMaxProxiedPacket bytes: the description and the
// URL together at most 994 characters.
inline constexpr std::size_t kMaxUrlTexts = kMaxProxiedPacket - kMessageHeaderSize - 2;
inline constexpr std::uint8_t kAuthGrantText[2] = {3, 0};

// Logout packet (command 1080).
inline constexpr char kLogoutText[] = "B_USER_DISCONNECTED";
inline constexpr std::uint8_t kLogoutTrailer[2] = {5, 0};

}  // namespace dovetel
