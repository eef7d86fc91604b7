// The layout of every packet, written once for both sides. The client
// library builds its requests and reads the server's packets through these
// definitions; dovetel-server reads the requests and builds its packets
// through the same ones, so the two cannot lay a packet out differently.
//
// Each packet whose body has fields has a plain struct of them, a write
// function and a read function:
//   - write_x appends the body to a PacketWriter, after the header the
//     caller wrote (write_client_header or write_server_header). A field
//     that does not fit leaves the writer refused, as PacketWriter does.
//   - read_x reads the body of a whole datagram: it starts at the body's
//     offset itself, wherever the reader's cursor stands. Fixed-width fields
//     beyond the datagram's end read as zero, as ByteReader reads them. A
//     read that can refuse a datagram returns bool (false: refused, and the
//     fields are not to be used unless its comment says otherwise); one that
//     never refuses returns the struct.
//
// Texts are string views. Read from a datagram they are views of its bytes:
// a counted text (16-bit count of the characters and the zero byte, the
// characters, the zero byte) is its characters up to the first zero byte
// inside its count, so its data() is a C string as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::layout {

// ---------------------------------------------------------------- headers

// Every client packet but the registration request starts with this
// (kClientHeaderSize bytes).
struct ClientHeader {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t command = 0;
  std::uint16_t sequence = 0;
  std::uint32_t uin = 0;  // the sender's own UIN
};
void write_client_header(PacketWriter& out, const ClientHeader& header);
ClientHeader read_client_header(ByteReader& in);

// Every server packet starts with this (kServerHeaderSize bytes), and so
// does the registration request, which goes out before there is a UIN.
struct ServerHeader {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t command = 0;
  std::uint16_t sequence = 0;
};
void write_server_header(PacketWriter& out, const ServerHeader& header);
ServerHeader read_server_header(ByteReader& in);
// Sets the sequence number of a server packet already written: the server
// numbers a packet only as it leaves its queue.
void set_server_sequence(std::uint8_t* packet, std::size_t size, std::uint16_t sequence);

// The four texts of a search, of the own details and of a user's basic
// information, in wire order.
struct NameTexts {
  std::string_view nick;
  std::string_view first_name;
  std::string_view last_name;
  std::string_view email;
};

// ----------------------------------------------------- client packet bodies

// Login (command 1000): the client's port, the password, the address the
// client believes it has and its first status. The fixed numbers kLoginFixed1
// to kLoginFixed4 and two zero fields lie between them.
struct Login {
  std::uint8_t port[2] = {0, 0};           // high byte first
  std::string_view password;               // a counted text
  std::uint8_t address[4] = {0, 0, 0, 0};  // first octet first
  std::uint32_t status = 0;
  std::uint16_t next_sequence = 0;  // the client's next number, used up by the login too
};
void write_login(PacketWriter& out, const Login& login);
// Refused when the password is not a whole counted text.
bool read_login(ByteReader& in, Login& login);

// Registration (command 1020), the one client packet without a UIN: after a
// ServerHeader-shaped header come kRegistrationFixed1, the password's
// 16-bit length, its characters without a zero byte, kRegistrationFixed2
// and kRegistrationFixed3.
inline constexpr std::size_t kRegistrationHeaderSize = kServerHeaderSize;
inline constexpr std::uint16_t kRegistrationFixed1 = 2;
inline constexpr std::uint32_t kRegistrationFixed2 = 114;
inline constexpr std::uint32_t kRegistrationFixed3 = 0;
// The whole request but the password's characters.
inline constexpr std::size_t kRegistrationFixedSize = kRegistrationHeaderSize + 2 + 2 + 4 + 4;
// What the 16-bit length can say; write_registration refuses a longer one.
inline constexpr std::size_t kMaxRegistrationLength = 0xFFFF;
struct Registration {
  std::string_view password;
};
// Writes the whole request, its header included.
void write_registration(PacketWriter& out, std::uint16_t sequence, const Registration& request);
// Refused when the length is zero or runs past the datagram's end. A
// password holding a zero byte is read as it is.
bool read_registration(ByteReader& in, Registration& request);

// Message (command 270): recipient, kind, and the text as a counted text
// (for a URL or an authorization message several fields joined by
// kFieldSeparator). The header, recipient, kind and count make
// kMessageHeaderSize bytes.
struct Message {
  std::uint32_t recipient = 0;
  std::uint16_t type = 0;
  std::string_view text;
};
void write_message(PacketWriter& out, const Message& message);
// The count is not trusted: the text ends at its zero byte, at the latest at
// the datagram's end, and may be empty.
Message read_message(ByteReader& in);

// Contact list (command 1030) and visible list (command 1710): a one-byte
// count and that many UINs.
struct UinList {
  std::uint8_t count = 0;
  std::uint32_t uins[kMaxListEntries] = {};
};
void write_uin_list(PacketWriter& out, const UinList& list);
// Refused when the datagram holds fewer UINs than it counts (or no count).
bool read_uin_list(ByteReader& in, UinList& list);

// Status change (command 1240).
struct StatusChange {
  std::uint32_t status = 0;
};
void write_status_change(PacketWriter& out, const StatusChange& change);
StatusChange read_status_change(ByteReader& in);

// UIN command (command 1340).
struct UinCommand {
  std::uint32_t uin = 0;
};
void write_uin_command(PacketWriter& out, const UinCommand& command);
UinCommand read_uin_command(ByteReader& in);

// Requests about one UIN: information (1120), extended information (1130)
// and search by UIN (1050). The request number comes back in the reply.
struct UinRequest {
  std::uint16_t request = 0;
  std::uint32_t uin = 0;
};
void write_uin_request(PacketWriter& out, const UinRequest& request);
UinRequest read_uin_request(ByteReader& in);

// Search by names (command 1060): the request number and the four texts.
struct NameSearch {
  std::uint16_t request = 0;
  NameTexts names;
};
void write_name_search(PacketWriter& out, const NameSearch& search);
// Refused when a text is not a whole counted text.
bool read_name_search(ByteReader& in, NameSearch& search);
// The body's size in bytes.
std::size_t name_search_size(const NameSearch& search);

// The own details (command 1290): the request number, the four texts and
// the authorization flag (1: no authorization needed).
struct OwnDetails {
  std::uint16_t request = 0;
  NameTexts names;
  std::int8_t auth = 0;
};
void write_own_details(PacketWriter& out, const OwnDetails& details);
// Refused when a text is not a whole counted text; a missing flag reads as
// zero.
bool read_own_details(ByteReader& in, OwnDetails& details);
// The body's size in bytes.
std::size_t own_details_size(const OwnDetails& details);

// Logout (command 1080): the text kLogoutText and the bytes kLogoutTrailer.
void write_logout(PacketWriter& out);

// ----------------------------------------------------- server packet bodies

// New UIN (command 70), the answer to a registration: a 16-bit number
// nobody uses, then the UIN.
inline constexpr std::size_t kNewUinBodySize = 2 + 4;
struct NewUin {
  std::uint32_t uin = 0;
};
void write_new_uin(PacketWriter& out, const NewUin& reply);
// Refused when the datagram ends before the UIN does. The UIN is read all
// the same, its missing bytes as zero.
bool read_new_uin(ByteReader& in, NewUin& reply);

// Login reply (command 90): the UIN and the client's address as the server
// sees it.
inline constexpr std::size_t kLoginReplyBodySize = 4 + 4;
struct LoginReply {
  std::uint32_t uin = 0;
  std::uint8_t address[4] = {0, 0, 0, 0};  // first octet first
};
void write_login_reply(PacketWriter& out, const LoginReply& reply);
LoginReply read_login_reply(ByteReader& in);

// User online (command 110): the UIN; the address, the port and the address
// the user's client named, each four bytes, first byte most significant; a
// byte nobody reads; the status.
inline constexpr std::size_t kUserOnlineBodySize = 4 + 4 + 4 + 4 + 1 + 4;
struct UserOnline {
  std::uint32_t uin = 0;
  std::uint32_t address = 0;
  std::uint32_t port = 0;
  std::uint32_t real_address = 0;
  std::uint32_t status = 0;
};
void write_user_online(PacketWriter& out, const UserOnline& online);
UserOnline read_user_online(ByteReader& in);

// User offline (command 120).
inline constexpr std::size_t kUserOfflineBodySize = 4;
struct UserOffline {
  std::uint32_t uin = 0;
};
void write_user_offline(PacketWriter& out, const UserOffline& offline);
UserOffline read_user_offline(ByteReader& in);

// Status update (command 420).
inline constexpr std::size_t kUserStatusBodySize = 4 + 4;
struct UserStatus {
  std::uint32_t uin = 0;
  std::uint32_t status = 0;
};
void write_user_status(PacketWriter& out, const UserStatus& update);
UserStatus read_user_status(ByteReader& in);

// Information reply (command 280) and search result (command 140): the
// request's number, the UIN, the four texts and the authorization flag.
struct UserInfo {
  std::uint16_t request = 0;
  std::uint32_t uin = 0;
  NameTexts names;
  std::int8_t auth = 0;
};
void write_user_info(PacketWriter& out, const UserInfo& info);
// Refused when a text is not a whole counted text; a missing flag reads as
// zero.
bool read_user_info(ByteReader& in, UserInfo& info);

// Extended information reply (command 290).
struct ExtInfo {
  std::uint16_t request = 0;
  std::uint32_t uin = 0;
  std::string_view text1;
  std::uint16_t number1 = 0;
  std::int8_t flag1 = 0;
  std::string_view text2;
  std::uint16_t number2 = 0;
  std::int8_t flag2 = 0;
  std::string_view text3;
  std::string_view text4;
  std::string_view text5;
};
void write_ext_info(PacketWriter& out, const ExtInfo& info);
// Refused when one of the first four texts is not a whole counted text, or
// the last one has no zero byte inside the datagram: its count is not
// trusted, only its place (see ByteReader::text_ignoring_count).
bool read_ext_info(ByteReader& in, ExtInfo& info);

// Online message (command 260): sender, kind and the text as a counted
// text.
struct OnlineMessage {
  std::uint32_t sender = 0;
  std::uint16_t type = 0;
  std::string_view text;
};
void write_online_message(PacketWriter& out, const OnlineMessage& message);
// The count is not trusted, as in read_message.
OnlineMessage read_online_message(ByteReader& in);

// Stored message (command 220): sender, the date and time it was stored,
// kind and the text as a counted text.
struct StoredMessage {
  std::uint32_t sender = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint16_t type = 0;
  std::string_view text;
};
void write_stored_message(PacketWriter& out, const StoredMessage& message);
// The count is not trusted, as in read_message.
StoredMessage read_stored_message(ByteReader& in);
// What comes before a stored message's characters: the server header, the
// fields above and the text's count; its zero byte follows them.
inline constexpr std::size_t kStoredMessageHeadSize = kServerHeaderSize + 4 + 2 + 4 + 2 + 2;

}  // namespace dovetel::layout
