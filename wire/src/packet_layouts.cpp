// The packet layouts both sides use; see dovetel/packet_layouts.hpp.
#include "dovetel/packet_layouts.hpp"

#include <cstring>

namespace dovetel::layout {

namespace {

// The header, recipient, kind and count of a message come before its text.
static_assert(kClientHeaderSize + 4 + 2 + 2 == kMessageHeaderSize);

// The length is passed along with the pointer, so the view need not end in a zero byte.
void write_text(PacketWriter& out, std::string_view text) { out.text(text.data(), text.size()); }

// A counted text; empty when it is refused (the reader is then bad).
std::string_view read_text(ByteReader& in) {
  // A null pointer marks a refused text. Otherwise the length is measured up to the first zero
  // byte, so characters after an inner zero are dropped. The view copies nothing and lasts only as
  // long as the memory behind it. A refused text and a truly empty one look the same here, so
  // callers have to ask in.bad().
  const char* chars = in.text();
  return chars != nullptr ? std::string_view(chars) : std::string_view();
}

// Four bytes, first byte most significant.
void write_be32(PacketWriter& out, std::uint32_t value) {
  // Shifting, rather than copying the integer's memory, gives the same bytes on any host:
  // 0x0A000001 becomes 0A 00 00 01.
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out.bytes(bytes, sizeof bytes);
}

std::uint32_t read_be32(ByteReader& in) {
  // This read takes an explicit offset, so the cursor has to be moved past the four bytes by hand.
  // Without the seek the next field would be read from the same place.
  const std::uint32_t value = in.u32_be_at(in.offset());
  in.seek(in.offset() + 4);
  return value;
}

void read_bytes(ByteReader& in, std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = in.u8();
}

// A message text: a count that is not trusted, then the characters up to
// the zero byte or the datagram's end. The cursor moves to the datagram's
// end.
std::string_view read_message_text(ByteReader& in) {
  // Read only to step over the two count bytes; the value is dropped.
  in.u16();
  // Capping the start at the size keeps the subtraction below from wrapping to a huge length. With
  // 20 bytes and the cursor at 22, start is 20 and the text is empty.
  const std::size_t start = in.offset() < in.size() ? in.offset() : in.size();
  const char* chars = reinterpret_cast<const char*>(in.data()) + start;
  std::size_t length = in.size() - start;
  if (length > 0) {
    // The first zero byte ends the text. If there is none, all the remaining bytes belong to it,
    // so the result must be used through its length and not as a C string.
    if (const void* zero = std::memchr(chars, 0, length); zero != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(zero) - chars);
    }
  }
  in.seek(in.size());
  return std::string_view(chars, length);
}

// The order has to match read_names. Name searches, own details and user info share this block, so
// a change here alters all three layouts.
void write_names(PacketWriter& out, const NameTexts& names) {
  write_text(out, names.nick);
  write_text(out, names.first_name);
  write_text(out, names.last_name);
  write_text(out, names.email);
}

// False when a text is refused.
bool read_names(ByteReader& in, NameTexts& names) {
  // The four reads run without a check in between; the single test at the end covers them all. On
  // false, some of the names may already be filled in.
  names.nick = read_text(in);
  names.first_name = read_text(in);
  names.last_name = read_text(in);
  names.email = read_text(in);
  return !in.bad();
}

// Each text costs its count and its zero byte besides its characters.
std::size_t names_size(const NameTexts& names) {
  // Two bytes of count and one zero byte. With the nick "ann" and three empty texts the block
  // takes 4 * 3 + 3 = 15 bytes.
  constexpr std::size_t kTextOverhead = 3;
  return 4 * kTextOverhead + names.nick.size() + names.first_name.size() + names.last_name.size() +
         names.email.size();
}

}  // namespace

// ---------------------------------------------------------------- headers

void write_client_header(PacketWriter& out, const ClientHeader& header) {
  // Ten bytes: three 16-bit fields and a 32-bit uin. The client body readers seek to
  // kClientHeaderSize, so that constant has to agree with what is written here.
  out.u16(header.version).u16(header.command).u16(header.sequence).u32(header.uin);
}

ClientHeader read_client_header(ByteReader& in) {
  // Going back to the start lets the header be read wherever the cursor stands.
  in.seek(0);
  ClientHeader header;
  header.version = in.u16();
  header.command = in.u16();
  header.sequence = in.u16();
  header.uin = in.u32();
  return header;
}

void write_server_header(PacketWriter& out, const ServerHeader& header) {
  // Unlike the client header this one carries no uin, so it is six bytes long.
  out.u16(header.version).u16(header.command).u16(header.sequence);
}

ServerHeader read_server_header(ByteReader& in) {
  in.seek(0);
  ServerHeader header;
  header.version = in.u16();
  header.command = in.u16();
  header.sequence = in.u16();
  return header;
}

void set_server_sequence(std::uint8_t* packet, std::size_t size, std::uint16_t sequence) {
  // Reader and writer work on the same buffer. The header is first copied into a local, then
  // written back over itself with the new sequence, so a finished packet can be renumbered without
  // building its body again.
  ByteReader in(packet, size);
  ServerHeader header = read_server_header(in);
  header.sequence = sequence;
  PacketWriter out(packet, size);
  write_server_header(out, header);
}

// ----------------------------------------------------- client packet bodies

void write_login(PacketWriter& out, const Login& login) {
  out.bytes(login.port, sizeof login.port).u16(0);
  write_text(out, login.password);
  out.u32(kLoginFixed1);
  out.bytes(login.address, sizeof login.address);
  out.u8(kLoginFixed2);
  out.u32(login.status);
  out.u32(kLoginFixed3);
  out.u16(login.next_sequence);
  out.u32(0);
  out.u32(kLoginFixed4);
}

bool read_login(ByteReader& in, Login& login) {
  in.seek(kClientHeaderSize);
  read_bytes(in, login.port, sizeof login.port);
  in.u16();
  login.password = read_text(in);
  // The password is the only part of varying length, so the place of every later field depends on
  // it. When it is refused, nothing after it is read.
  if (in.bad()) return false;
  // The fixed numbers are stepped over without being compared, so a login with other values there
  // is read the same way.
  in.u32();
  read_bytes(in, login.address, sizeof login.address);
  in.u8();
  login.status = in.u32();
  in.u32();
  login.next_sequence = in.u16();
  return true;
}

void write_registration(PacketWriter& out, std::uint16_t sequence, const Registration& request) {
  // Registration uses the short header without a uin, because the uin only arrives with the reply
  // that read_new_uin reads. It also writes its own header, where the other body writers leave
  // that to the caller.
  write_server_header(out, {kProtocolVersion, client_cmd::register_user, sequence});
  // The length is checked before it is narrowed to 16 bits for the count. The header has already
  // been written when the packet is refused.
  if (request.password.size() > kMaxRegistrationLength) return out.refuse();
  out.u16(kRegistrationFixed1).u16(static_cast<std::uint16_t>(request.password.size()));
  out.bytes(request.password.data(), request.password.size());
  out.u32(kRegistrationFixed2).u32(kRegistrationFixed3);
}

bool read_registration(ByteReader& in, Registration& request) {
  in.seek(kRegistrationHeaderSize);
  in.u16();
  const std::size_t length = in.u16();
  // An empty password is refused, and so is a count that runs past the datagram. With the cursor
  // at 10 in 15 bytes, a count of 5 passes and 6 fails. On false the request is left unchanged.
  if (length == 0 || in.offset() + length > in.size()) return false;
  // The view points into the datagram and has no zero byte of its own, so the buffer must outlive
  // the request.
  request.password =
      std::string_view(reinterpret_cast<const char*>(in.data()) + in.offset(), length);
  in.seek(in.offset() + length);
  return true;
}

void write_message(PacketWriter& out, const Message& message) {
  out.u32(message.recipient).u16(message.type);
  write_text(out, message.text);
}

Message read_message(ByteReader& in) {
  in.seek(kClientHeaderSize);
  Message message;
  message.recipient = in.u32();
  message.type = in.u16();
  // The text has to be read last, since this call leaves the cursor at the datagram's end.
  message.text = read_message_text(in);
  return message;
}

void write_uin_list(PacketWriter& out, const UinList& list) {
  // The count travels as one byte, so a single packet holds at most 255 uins.
  out.u8(list.count);
  for (std::size_t i = 0; i < list.count; ++i) out.u32(list.uins[i]);
}

bool read_uin_list(ByteReader& in, UinList& list) {
  in.seek(kClientHeaderSize);
  list.count = in.u8();
  // The whole list is measured before any uin is stored: a count of 3 needs 12 more bytes. On
  // false list.count is already set but the uins are not, so the list must not be used.
  if (in.offset() + 4 * std::size_t{list.count} > in.size()) return false;
  for (std::size_t i = 0; i < list.count; ++i) list.uins[i] = in.u32();
  return true;
}

void write_status_change(PacketWriter& out, const StatusChange& change) { out.u32(change.status); }

StatusChange read_status_change(ByteReader& in) {
  in.seek(kClientHeaderSize);
  return StatusChange{in.u32()};
}

void write_uin_command(PacketWriter& out, const UinCommand& command) { out.u32(command.uin); }

UinCommand read_uin_command(ByteReader& in) {
  in.seek(kClientHeaderSize);
  return UinCommand{in.u32()};
}

void write_uin_request(PacketWriter& out, const UinRequest& request) {
  out.u16(request.request).u32(request.uin);
}

UinRequest read_uin_request(ByteReader& in) {
  in.seek(kClientHeaderSize);
  UinRequest request;
  request.request = in.u16();
  request.uin = in.u32();
  return request;
}

void write_name_search(PacketWriter& out, const NameSearch& search) {
  out.u16(search.request);
  write_names(out, search.names);
}

bool read_name_search(ByteReader& in, NameSearch& search) {
  in.seek(kClientHeaderSize);
  search.request = in.u16();
  return read_names(in, search.names);
}

// Size of the body alone, without the header: two bytes of request number and the names. It has to
// follow any change in write_name_search.
std::size_t name_search_size(const NameSearch& search) { return 2 + names_size(search.names); }

void write_own_details(PacketWriter& out, const OwnDetails& details) {
  out.u16(details.request);
  write_names(out, details.names);
  // The signed value travels as its bit pattern: -1 goes out as 255, and read_own_details casts it
  // back to -1.
  out.u8(static_cast<std::uint8_t>(details.auth));
}

bool read_own_details(ByteReader& in, OwnDetails& details) {
  in.seek(kClientHeaderSize);
  details.request = in.u16();
  if (!read_names(in, details.names)) return false;
  details.auth = static_cast<std::int8_t>(in.u8());
  return true;
}

std::size_t own_details_size(const OwnDetails& details) {
  // The request number takes two bytes and auth the last one.
  return 2 + names_size(details.names) + 1;
}

void write_logout(PacketWriter& out) {
  // The array's size includes its closing zero, which is taken off because the writer is given the
  // number of characters.
  out.text(kLogoutText, sizeof kLogoutText - 1);
  out.bytes(kLogoutTrailer, sizeof kLogoutTrailer);
}

// ----------------------------------------------------- server packet bodies

void write_new_uin(PacketWriter& out, const NewUin& reply) { out.u16(0).u32(reply.uin); }

bool read_new_uin(ByteReader& in, NewUin& reply) {
  in.seek(kServerHeaderSize);
  in.u16();
  reply.uin = in.u32();
  // The size is tested after the reads, so reply.uin is assigned even when the result is false and
  // counts only when it is true. Extra bytes at the end are accepted.
  return in.size() >= kServerHeaderSize + kNewUinBodySize;
}

void write_login_reply(PacketWriter& out, const LoginReply& reply) {
  out.u32(reply.uin).bytes(reply.address, sizeof reply.address);
}

LoginReply read_login_reply(ByteReader& in) {
  in.seek(kServerHeaderSize);
  LoginReply reply;
  reply.uin = in.u32();
  read_bytes(in, reply.address, sizeof reply.address);
  return reply;
}

void write_user_online(PacketWriter& out, const UserOnline& online) {
  out.u32(online.uin);
  // The two addresses and the port go out most significant byte first, through write_be32 instead
  // of the writer's own u32. The port fills four bytes too: 4000 becomes 00 00 0F A0.
  write_be32(out, online.address);
  write_be32(out, online.port);
  write_be32(out, online.real_address);
  out.u8(0);
  out.u32(online.status);
}

UserOnline read_user_online(ByteReader& in) {
  in.seek(kServerHeaderSize);
  UserOnline online;
  online.uin = in.u32();
  online.address = read_be32(in);
  online.port = read_be32(in);
  online.real_address = read_be32(in);
  // Steps over the zero byte that write_user_online puts before the status.
  in.u8();
  online.status = in.u32();
  return online;
}

void write_user_offline(PacketWriter& out, const UserOffline& offline) { out.u32(offline.uin); }

UserOffline read_user_offline(ByteReader& in) {
  in.seek(kServerHeaderSize);
  return UserOffline{in.u32()};
}

void write_user_status(PacketWriter& out, const UserStatus& update) {
  out.u32(update.uin).u32(update.status);
}

UserStatus read_user_status(ByteReader& in) {
  in.seek(kServerHeaderSize);
  UserStatus update;
  update.uin = in.u32();
  update.status = in.u32();
  return update;
}

void write_user_info(PacketWriter& out, const UserInfo& info) {
  out.u16(info.request).u32(info.uin);
  write_names(out, info.names);
  out.u8(static_cast<std::uint8_t>(info.auth));
}

bool read_user_info(ByteReader& in, UserInfo& info) {
  in.seek(kServerHeaderSize);
  info.request = in.u16();
  info.uin = in.u32();
  // auth follows four texts of varying length, so its place is known only once all of them were
  // accepted.
  if (!read_names(in, info.names)) return false;
  info.auth = static_cast<std::int8_t>(in.u8());
  return true;
}

void write_ext_info(PacketWriter& out, const ExtInfo& info) {
  out.u16(info.request).u32(info.uin);
  write_text(out, info.text1);
  out.u16(info.number1).u8(static_cast<std::uint8_t>(info.flag1));
  write_text(out, info.text2);
  out.u16(info.number2).u8(static_cast<std::uint8_t>(info.flag2));
  write_text(out, info.text3);
  write_text(out, info.text4);
  write_text(out, info.text5);
}

bool read_ext_info(ByteReader& in, ExtInfo& info) {
  in.seek(kServerHeaderSize);
  info.request = in.u16();
  info.uin = in.u32();
  info.text1 = read_text(in);
  info.number1 = in.u16();
  info.flag1 = static_cast<std::int8_t>(in.u8());
  info.text2 = read_text(in);
  info.number2 = in.u16();
  info.flag2 = static_cast<std::int8_t>(in.u8());
  info.text3 = read_text(in);
  info.text4 = read_text(in);
  // The last text is read without relying on its count, unlike the four before it. A null pointer
  // again gives an empty view.
  const char* last = in.text_ignoring_count();
  info.text5 = last != nullptr ? std::string_view(last) : std::string_view();
  // One test covers the texts above; on false the fields may be partly filled.
  return !in.bad();
}

void write_online_message(PacketWriter& out, const OnlineMessage& message) {
  out.u32(message.sender).u16(message.type);
  write_text(out, message.text);
}

OnlineMessage read_online_message(ByteReader& in) {
  in.seek(kServerHeaderSize);
  OnlineMessage message;
  message.sender = in.u32();
  message.type = in.u16();
  message.text = read_message_text(in);
  return message;
}

void write_stored_message(PacketWriter& out, const StoredMessage& message) {
  out.u32(message.sender).u16(message.year);
  // The year takes two bytes and the other date parts one each, which puts twelve bytes before the
  // text's count.
  out.u8(message.month).u8(message.day).u8(message.hour).u8(message.minute);
  out.u16(message.type);
  write_text(out, message.text);
}

StoredMessage read_stored_message(ByteReader& in) {
  in.seek(kServerHeaderSize);
  StoredMessage message;
  message.sender = in.u32();
  // The date parts are taken as they come, with no range check, so a caller has to expect values
  // such as month 0 or 200.
  message.year = in.u16();
  message.month = in.u8();
  message.day = in.u8();
  message.hour = in.u8();
  message.minute = in.u8();
  message.type = in.u16();
  message.text = read_message_text(in);
  return message;
}

}  // namespace dovetel::layout
