// Presence and user information: the display names of statuses and the
// handlers for the server's reports on other users.
#include "dovetel/client.hpp"
#include "incoming.hpp"
#include "log.hpp"
#include "operations.hpp"

namespace dovetel {

namespace {

struct StatusRow {
  StatusCode code;  // low nine bits
  const char* name;
};

constexpr StatusRow kStatusNames[] = {
    {0x000, "Online"},           {0x001, "Away"},      {0x005, "Not available"},
    {0x010, "Invisible mode 2"}, {0x011, "Occupied"},  {0x013, "Do not disturb"},
    {0x020, "Free for chat"},    {0x100, "Invisible"},
};

constexpr StatusCode kStatusMask = 0x1FF;

}  // namespace

const char* status_name(StatusCode status) {
  if (status == kStatusOffline) return "Offline";
  for (const StatusRow& row : kStatusNames) {
    if (row.code == (status & kStatusMask)) return row.name;
  }
  return "Error";
}

namespace detail {

namespace {

// The reader hands out read-only views; the texts lie in the packet's own
// buffer, which the handler converts in place.
char* writable(ReceivedPacket& packet, const char* text) {
  return reinterpret_cast<char*>(packet.bytes.data()) +
         (text - reinterpret_cast<const char*>(packet.bytes.data()));
}

char* from_windows(ClientSession& s, ReceivedPacket& packet, const char* text) {
  char* converted = writable(packet, text);
  russian_convert(s, "wk", converted);
  return converted;
}

void acknowledge_packet(ClientSession& s, const ReceivedPacket& packet) {
  acknowledge(s, packet_sequence(packet));
}

// Basic information reply and search result share one layout.
struct UserInfo {
  Uin uin;
  char* nick;
  char* first_name;
  char* last_name;
  char* email;
  std::int8_t auth_flag;

  UserInfoEvent event() const { return {uin, nick, first_name, last_name, email, auth_flag}; }
};

// False when a text does not lie whole inside the datagram.
bool read_user_info(ClientSession& s, ReceivedPacket& packet, UserInfo& info) {
  ByteReader in = packet.reader();
  in.seek(kServerHeaderSize + 2);  // a 16-bit number nobody uses
  info.uin = in.u32();
  const char* nick = in.text();
  const char* first_name = in.text();
  const char* last_name = in.text();
  const char* email = in.text();
  if (in.bad()) return false;
  info.auth_flag = static_cast<std::int8_t>(in.u8());  // zero when the datagram ends first
  info.nick = from_windows(s, packet, nick);
  info.first_name = from_windows(s, packet, first_name);
  info.last_name = from_windows(s, packet, last_name);
  info.email = from_windows(s, packet, email);
  return true;
}

}  // namespace

void handle_user_online(ClientSession& s, ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  const Uin uin = in.u32_at(6);
  const std::uint32_t address = in.u32_be_at(10);
  const std::uint32_t port = in.u32_be_at(14);
  const std::uint32_t real_address = in.u32_be_at(18);
  const StatusCode status = in.u32_at(23);
  log_format(s, 4, kEventLogLineSize, "User %lu (%s) logged on\n", static_cast<unsigned long>(uin),
             status_name(status));
  if (s.hooks.on_user_online) {
    s.hooks.on_user_online(uin, status, address, port, real_address);
  }
  if (s.event_hooks.on_user_online) {
    s.event_hooks.on_user_online(UserOnlineEvent{uin, status, address, port, real_address});
  }
  acknowledge_packet(s, packet);
}

void handle_user_offline(ClientSession& s, ReceivedPacket& packet) {
  const Uin uin = packet.reader().u32_at(6);
  log_format(s, 4, kEventLogLineSize, "User %lu logged off\n", static_cast<unsigned long>(uin));
  if (s.hooks.on_user_offline) s.hooks.on_user_offline(uin);
  if (s.event_hooks.on_user_offline) s.event_hooks.on_user_offline(uin);
  acknowledge_packet(s, packet);
}

void handle_user_status(ClientSession& s, ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  const Uin uin = in.u32_at(6);
  const StatusCode status = in.u32_at(10);
  log_format(s, 4, kEventLogLineSize, "%lu changed status to %s\n", static_cast<unsigned long>(uin),
             status_name(status));
  if (s.hooks.on_user_status) s.hooks.on_user_status(uin, status);
  if (s.event_hooks.on_user_status) s.event_hooks.on_user_status(UserStatusEvent{uin, status});
  acknowledge_packet(s, packet);
}

void handle_info_reply(ClientSession& s, ReceivedPacket& packet) {
  UserInfo info{};
  if (!read_user_info(s, packet, info)) {
    report_bad_packet(s);
  } else {
    log_format(s, 4, kEventLogLineSize, "Info reply for %lu\n", static_cast<unsigned long>(info.uin));
    if (s.hooks.on_info_reply) {
      s.hooks.on_info_reply(info.uin, info.nick, info.first_name, info.last_name, info.email,
                            info.auth_flag);
    }
    if (s.event_hooks.on_info_reply) s.event_hooks.on_info_reply(info.event());
  }
  acknowledge_packet(s, packet);
}

void handle_user_found(ClientSession& s, ReceivedPacket& packet) {
  UserInfo info{};
  if (!read_user_info(s, packet, info)) {
    report_bad_packet(s);
  } else {
    log_format(s, 4, kSearchResultLogLineSize,
               "User found %lu, Nick: %s, First Name: %s, Last Name: %s, EMail: %s, Auth: %s\n",
               static_cast<unsigned long>(info.uin), info.nick, info.first_name, info.last_name,
               info.email, info.auth_flag == 1 ? "no" : "yes");
    if (s.hooks.on_user_found) {
      s.hooks.on_user_found(info.uin, info.nick, info.first_name, info.last_name, info.email,
                            info.auth_flag);
    }
    if (s.event_hooks.on_user_found) s.event_hooks.on_user_found(info.event());
  }
  acknowledge_packet(s, packet);
}

void handle_ext_info_reply(ClientSession& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  in.seek(kServerHeaderSize + 2);  // a 16-bit number nobody uses
  const Uin uin = in.u32();
  const char* text1 = in.text();
  const std::uint16_t number1 = in.u16();
  const auto flag1 = static_cast<std::int8_t>(in.u8());
  const char* text2 = in.text();
  const std::uint16_t number2 = in.u16();
  const auto flag2 = static_cast<std::int8_t>(in.u8());
  const char* text3 = in.text();
  const char* text4 = in.text();
  const char* text5 = in.text_ignoring_count();  // ends at its zero byte
  if (in.bad()) {
    report_bad_packet(s);
    acknowledge_packet(s, packet);
    return;
  }
  char* texts[5] = {from_windows(s, packet, text1), from_windows(s, packet, text2),
                    from_windows(s, packet, text3), from_windows(s, packet, text4),
                    from_windows(s, packet, text5)};
  log_format(s, 4, kEventLogLineSize, "Extended info reply for %lu\n",
             static_cast<unsigned long>(uin));
  if (s.hooks.on_ext_info_reply) {
    s.hooks.on_ext_info_reply(uin, texts[0], number1, flag1, texts[1], number2, flag2, texts[2],
                              texts[3], texts[4]);
  }
  if (s.event_hooks.on_ext_info_reply) {
    s.event_hooks.on_ext_info_reply(ExtInfoEvent{uin, texts[0], number1, flag1, texts[1], number2,
                                                 flag2, texts[2], texts[3], texts[4]});
  }
  acknowledge_packet(s, packet);
}

}  // namespace detail
}  // namespace dovetel
