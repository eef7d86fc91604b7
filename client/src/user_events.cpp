// Presence and user information: the display names of statuses and the
// handlers for the server's reports on other users.
#include <string_view>

#include "session_state.hpp"
#include "dovetel/packet_layouts.hpp"
#include "incoming.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "session_texts.hpp"

namespace dovetel {

namespace {

// A row matches only when its code equals the masked status, so a code must fit within
// kStatusMask; a larger one could never be found.
struct StatusRow {
  StatusCode code;  // low nine bits
  const char* name;
};

constexpr StatusRow kStatusNames[] = {
    {0x000, "Online"},           {0x001, "Away"},      {0x005, "Not available"},
    {0x010, "Invisible mode 2"}, {0x011, "Occupied"},  {0x013, "Do not disturb"},
    {0x020, "Free for chat"},    {0x100, "Invisible"},
};

// Bits above the ninth are dropped before the lookup: 0x10011 & 0x1FF is 0x011, which reads
// "Occupied".
constexpr StatusCode kStatusMask = 0x1FF;

}  // namespace

// The offline test uses the whole value and comes before the masked lookup. Rows are matched as
// complete codes, not as flags to combine: 0x101 equals neither 0x100 nor 0x001 and gives "Error".
// The result points to a string literal, so it stays valid and must not be freed.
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
// buffer, which the handler converts in place or into `texts`.
char* from_windows(ReceivedTexts& texts, ReceivedPacket& packet, std::string_view text) {
  return texts.convert(packet.writable(text));
}

// The handlers below call this last, after the hook has returned, and also for a packet whose
// texts could not be read. The sequence is taken from the packet at that point, so the packet must
// outlive the hook.
void acknowledge_packet(SessionState& s, const ReceivedPacket& packet) {
  acknowledge(s, packet_sequence(packet));
}

// Basic information reply and search result share one layout.
struct UserInfo {
  Uin uin;
  // The four text pointers are borrowed from the packet's buffer or from the handler's
  // ReceivedTexts; both must stay alive while the struct is in use.
  char* nick;
  char* first_name;
  char* last_name;
  char* email;
  std::int8_t auth_flag;
  std::uint16_t request;

  // Fills the event by position. The four names share one type, so swapping two of them would
  // still compile and mislabel the texts.
  UserInfoEvent event() const {
    return {uin, nick, first_name, last_name, email, auth_flag, request};
  }
};

// False when a text does not lie whole inside the datagram.
bool read_user_info(ReceivedTexts& texts, ReceivedPacket& packet, UserInfo& info) {
  ByteReader in = packet.reader();
  layout::UserInfo reply;
  // On failure this returns before info is touched, so the caller's zeroed struct keeps its null
  // text pointers and must not be reported.
  if (!layout::read_user_info(in, reply)) return false;
  info.uin = reply.uin;
  info.request = reply.request;
  info.auth_flag = reply.auth;  // zero when the datagram ends first
  info.nick = from_windows(texts, packet, reply.names.nick);
  info.first_name = from_windows(texts, packet, reply.names.first_name);
  info.last_name = from_windows(texts, packet, reply.names.last_name);
  info.email = from_windows(texts, packet, reply.names.email);
  return true;
}

}  // namespace

void handle_user_online(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::UserOnline online = layout::read_user_online(in);
  const Uin uin = online.uin;
  const std::uint32_t address = online.address;
  const std::uint32_t port = online.port;
  const std::uint32_t real_address = online.real_address;
  const StatusCode status = online.status;
  // The cast gives %lu the argument type it requires, whatever the width of Uin; a variadic call
  // would not convert it.
  log_format(s, 4, kEventLogLineSize, "User %lu (%s) logged on\n", static_cast<unsigned long>(uin),
             status_name(status));
  if (s.hooks.on_user_online) {
    s.hooks.on_user_online(UserOnlineEvent{uin, status, address, port, real_address});
  }
  acknowledge_packet(s, packet);
}

// Only the UIN is needed here, so the hook gets it directly instead of an event struct.
void handle_user_offline(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const Uin uin = layout::read_user_offline(in).uin;
  log_format(s, 4, kEventLogLineSize, "User %lu logged off\n", static_cast<unsigned long>(uin));
  if (s.hooks.on_user_offline) s.hooks.on_user_offline(uin);
  acknowledge_packet(s, packet);
}

void handle_user_status(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::UserStatus update = layout::read_user_status(in);
  const Uin uin = update.uin;
  const StatusCode status = update.status;
  log_format(s, 4, kEventLogLineSize, "%lu changed status to %s\n", static_cast<unsigned long>(uin),
             status_name(status));
  if (s.hooks.on_user_status) s.hooks.on_user_status(UserStatusEvent{uin, status});
  acknowledge_packet(s, packet);
}

void handle_info_reply(SessionState& s, ReceivedPacket& packet) {
  UserInfo info{};
  // Declared outside the branch so that converted texts live until the hook has returned and the
  // packet is acknowledged.
  ReceivedTexts texts(s);
  if (!read_user_info(texts, packet, info)) {
    // An unreadable reply is reported and skips the hook, but still reaches the acknowledgement
    // below.
    report_bad_packet(s);
  } else {
    log_format(s, 4, kEventLogLineSize, "Info reply for %lu\n",
               static_cast<unsigned long>(info.uin));
    if (s.hooks.on_info_reply) s.hooks.on_info_reply(info.event());
  }
  acknowledge_packet(s, packet);
}

// Follows the same path as handle_info_reply, but logs the texts too, hence the separate line
// size. The log inverts the flag: auth_flag 1 prints "no", while any other value, including the
// zero left by a datagram that ends early, prints "yes".
void handle_user_found(SessionState& s, ReceivedPacket& packet) {
  UserInfo info{};
  ReceivedTexts texts(s);
  if (!read_user_info(texts, packet, info)) {
    report_bad_packet(s);
  } else {
    log_format(s, 4, kSearchResultLogLineSize,
               "User found %lu, Nick: %s, First Name: %s, Last Name: %s, EMail: %s, Auth: %s\n",
               static_cast<unsigned long>(info.uin), info.nick, info.first_name, info.last_name,
               info.email, info.auth_flag == 1 ? "no" : "yes");
    if (s.hooks.on_user_found) s.hooks.on_user_found(info.event());
  }
  acknowledge_packet(s, packet);
}

void handle_ext_info_reply(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  layout::ExtInfo reply;
  if (!layout::read_ext_info(in, reply)) {
    report_bad_packet(s);
    // This path returns early, so it has to acknowledge for itself.
    acknowledge_packet(s, packet);
    return;
  }
  const Uin uin = reply.uin;
  const std::uint16_t number1 = reply.number1;
  const std::int8_t flag1 = reply.flag1;
  const std::uint16_t number2 = reply.number2;
  const std::int8_t flag2 = reply.flag2;
  ReceivedTexts converted(s);
  // Elements of a braced list are evaluated left to right, so the texts are converted in the order
  // text1 to text5.
  char* texts[5] = {from_windows(converted, packet, reply.text1),
                    from_windows(converted, packet, reply.text2),
                    from_windows(converted, packet, reply.text3),
                    from_windows(converted, packet, reply.text4),
                    from_windows(converted, packet, reply.text5)};
  log_format(s, 4, kEventLogLineSize, "Extended info reply for %lu\n",
             static_cast<unsigned long>(uin));
  if (s.hooks.on_ext_info_reply) {
    // The event is filled by position, with the numbers and flags set between the texts: texts[0]
    // comes before number1 and flag1, texts[1] before number2 and flag2, and the other three
    // follow together.
    s.hooks.on_ext_info_reply(ExtInfoEvent{uin, texts[0], number1, flag1, texts[1], number2,
                                           flag2, texts[2], texts[3], texts[4], reply.request});
  }
  acknowledge_packet(s, packet);
}

}  // namespace detail
}  // namespace dovetel
