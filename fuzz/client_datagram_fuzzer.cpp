// Server datagrams handed to the client's dispatcher, as process_incoming
// hands them after its read, with every hook installed. Each hook checks
// that the texts it is given lie inside the datagram's buffer and end at a
// zero byte there; the acknowledgements go out on a real socket.
//
// Input: one flag byte (bit 0: Cyrillic conversion on), then records of a
// 16-bit length and a datagram, handled in order within one session.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovetel/client.hpp"
#include "fuzz_input.hpp"
#include "incoming.hpp"

namespace dovetel::fuzz {

namespace {

ReceivedPacket* current = nullptr;
int sink = -1;  // the far end of the client's socket

// Inside the datagram's buffer, with its zero byte no further than the one
// that follows the datagram.
void check_text(const char* text) {
  const auto* begin = reinterpret_cast<const char*>(current->bytes.data());
  const char* last = begin + current->size;
  if (text == nullptr || text < begin || text > last) fail("a hook's text lies outside the datagram");
  if (std::memchr(text, 0, static_cast<std::size_t>(last - text) + 1) == nullptr) {
    fail("a hook's text has no zero byte inside the datagram");
  }
}

void check_texts(std::initializer_list<const char*> texts) {
  for (const char* text : texts) check_text(text);
}

void install_hooks() {
  EventHooks& h = session.hooks;
  h.on_log = [](std::time_t, std::uint8_t level, const char* text) {
    if (level < 1 || level > 4) fail("a log line with a level outside 1..4");
    if (std::strlen(text) >= kLogLineSize) fail("a log line longer than the log buffer");
  };
  h.on_logged_in = [] {};
  h.on_disconnected = [] {};
  h.on_server_ack = [](std::uint32_t) {};
  h.on_search_done = [] {};
  h.on_user_online = [](Uin, StatusCode, std::uint32_t, std::uint32_t, std::uint32_t) {};
  h.on_user_offline = [](Uin) {};
  h.on_user_status = [](Uin, StatusCode) {};
  h.on_info_reply = [](Uin, const char* nick, const char* first, const char* last,
                       const char* email, std::int8_t) { check_texts({nick, first, last, email}); };
  h.on_user_found = h.on_info_reply;
  h.on_ext_info_reply = [](Uin, const char* t1, std::uint16_t, std::int8_t, const char* t2,
                           std::uint16_t, std::int8_t, const char* t3, const char* t4,
                           const char* t5) { check_texts({t1, t2, t3, t4, t5}); };
  h.on_message = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                    const char* text) { check_text(text); };
  h.on_url_message = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                        std::uint16_t, const char* url,
                        const char* description) { check_texts({url, description}); };
  h.on_auth_request = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                         std::uint16_t, const char* nick, const char* first, const char* last,
                         const char* email,
                         const char* reason) { check_texts({nick, first, last, email, reason}); };
  h.on_added = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                  const char* nick, const char* first, const char* last,
                  const char* email) { check_texts({nick, first, last, email}); };
}

void drain_sink() {
  std::uint8_t buf[2048];
  while (recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace
}  // namespace dovetel::fuzz

using namespace dovetel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) fuzz::fail("socketpair");
  // The client's writes never wait: a full sink only loses acknowledgements.
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  session.udp_socket = pair[0];
  session.udp_open = true;
  fuzz::sink = pair[1];
  fuzz::install_hooks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Records records(data, size);
  // The same session for every input: only what a server could change is
  // reset.
  init_session(123456, "fuzz-pw");
  session.log_level = 4;
  session.cyrillic_conversion = records.byte() & 1;
  session.seen_sequences.fill(0);
  session.last_status = kStatusOnline;
  clear_contacts();
  add_contact(1001);
  add_contact(1002);
  set_contact_visible(1002);

  const std::uint8_t* record = nullptr;
  std::size_t length = 0;
  while (records.next(record, length)) {
    ReceivedPacket packet;
    // A longer datagram arrives cut, as the read cuts it.
    packet.size = length < kReceiveBufferSize ? length : kReceiveBufferSize;
    std::memcpy(packet.bytes.data(), record, packet.size);
    std::memset(packet.bytes.data() + packet.size, 0, packet.bytes.size() - packet.size);
    fuzz::current = &packet;
    dispatch_packet(packet);
    fuzz::current = nullptr;
    fuzz::drain_sink();
  }
  return 0;
}
