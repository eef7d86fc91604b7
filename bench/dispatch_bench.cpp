// Decoding each kind of server packet through the dispatcher, with every
// hook installed, as process_incoming does after its read: the datagram
// copied into the receive buffer, the rest zeroed, dispatch_packet. The
// session has no open socket, so the acknowledgements are built but not
// written; the receive benchmark measures the system calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "dovetel/client.hpp"
#include "incoming.hpp"
#include "global_layer.hpp"
#include "no_op_hooks.hpp"
#include "server_packets.hpp"

namespace dovetel::bench {
namespace {

void run(benchmark::State& state, const std::vector<std::uint8_t>& datagram, int log_level) {
  disconnect_server();
  init_session(123456, "benchpw");
  session.log_level = static_cast<std::uint8_t>(log_level);
  install_no_op_hooks();
  const std::uint16_t sequence = static_cast<std::uint16_t>(datagram[4] | datagram[5] << 8);
  detail::ReceivedPacket packet;
  const std::uint64_t before = allocations();
  {
    // One global call's worth: the default session's state as the record
    // says, its hooks served through the record's tables.
    Session::Impl& impl = impl_of(default_session());
    detail::RecordSync call(impl);
    detail::SessionState& s = impl.state;
    for (auto _ : state) {
      packet.size = datagram.size();
      std::memcpy(packet.bytes.data(), datagram.data(), datagram.size());
      std::memset(packet.bytes.data() + packet.size, 0, packet.bytes.size() - packet.size);
      s.seen.forget(sequence);  // a new packet every time
      s.login_pending = true;   // and a login awaits every reply
      detail::dispatch_packet(s, packet);
    }
  }
  report_allocations(state, before);
  session.hooks = EventHooks{};
}

const std::string kSep = "\xFE";

struct Kind {
  const char* name;
  std::vector<std::uint8_t> datagram;
};

std::vector<Kind> kinds() {
  using B = ServerPacketBuilder;
  return {
      {"ack", B(server_cmd::ack, 3).bytes()},
      {"login_reply", B(server_cmd::login_reply, 1).u32(123456).u32(0x0100007F).bytes()},
      {"user_online", user_online(2)},
      {"user_offline", B(server_cmd::user_offline, 3).u32(1001).bytes()},
      {"user_found", B(server_cmd::user_found, 4)
                         .u16(7)
                         .u32(1001)
                         .text("nick")
                         .text("\xE8\xEC\xFF")
                         .text("last")
                         .text("a@example.org")
                         .u8(1)
                         .bytes()},
      {"search_done", B(server_cmd::search_done, 5).u16(7).u8(0).bytes()},
      {"stored_message", B(server_cmd::stored_message, 6)
                             .u32(1001)
                             .u16(2026)
                             .u8(12)
                             .u8(16)
                             .u8(14)
                             .u8(50)
                             .u16(message_type::text)
                             .text(std::string(100, '\xE0'))
                             .bytes()},
      {"online_message", online_message(7, message_type::text, std::string(100, '\xE0'))},
      {"online_url", online_message(8, message_type::url, "a link" + kSep + "http://example.org/")},
      {"auth_request", online_message(9, message_type::auth_request,
                                      "nick" + kSep + "first" + kSep + "last" + kSep + "e@x" +
                                          kSep + "1" + kSep + "please")},
      {"info_reply", info_reply(10)},
      {"ext_info_reply", B(server_cmd::ext_info_reply, 11)
                             .u16(9)
                             .u32(1001)
                             .text("city")
                             .u16(49)
                             .u8(1)
                             .text("state")
                             .u16(30)
                             .u8(0)
                             .text("phone")
                             .text("http://example.org/")
                             .text("about me")
                             .bytes()},
      {"status_update", B(server_cmd::status_update, 12).u32(1001).u32(1).bytes()},
      {"x1", B(server_cmd::x1, 13).bytes()},
      {"x2", B(server_cmd::x2, 14).bytes()},
      {"unhandled", B(0x7777, 15).u32(1).bytes()},
  };
}

// Every kind at log level 0, where no line is formatted, and at level 4,
// where every line is formatted and handed to on_log.
const bool registered = [] {
  for (const Kind& kind : kinds()) {
    for (int level : {0, 4}) {
      benchmark::RegisterBenchmark(
          ("BM_Dispatch/" + std::string(kind.name) + "/log_level:" + std::to_string(level)).c_str(),
          [datagram = kind.datagram, level](benchmark::State& state) {
            run(state, datagram, level);
          });
    }
  }
  return true;
}();

}  // namespace
}  // namespace dovetel::bench
