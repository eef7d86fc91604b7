// What a SOCKS5 proxy sends the client: the replies of the negotiation, in
// pieces on a real loopback TCP connection to the negotiation's state
// machine, with a clock the target moves by hand; and datagrams from the
// relay, unframed for an IPv4 and an IPv6 server.
//
// Input: one flag byte, then records (fuzz_input.hpp).
//   bit 0 clear: a negotiation. Bit 1 offers user name and password (bit 4:
//                with a user name too long to send); bit 2 reaches the proxy
//                over ::1 (where the machine has IPv6); bit 3 gives the UDP
//                socket an IPv6 address. Each record is a piece the proxy
//                sends, after a clock byte: its low 7 bits are tenths of a
//                second the clock moves before the piece, bit 7 ends the
//                proxy's sending side after it.
//   bit 0 set:   each record is one datagram from the relay.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "dovetel/protocol.hpp"
#include "fuzz_input.hpp"
#include "net_address.hpp"
#include "socks5_negotiation.hpp"
#include "socks5_relay.hpp"

namespace dovetel::fuzz {
namespace {

using detail::Clock;
using detail::NetAddress;
using Machine = detail::Socks5Negotiation;

constexpr std::string_view kUser = "fuzz-user";
constexpr std::string_view kPassword = "proxy-pw";
constexpr int kArrivalMs = 2000;  // for bytes already sent on loopback
constexpr std::size_t kMaxClientBytes = 3 + Machine::kMaxRequestSize + 22;

struct Listener {
  int fd = -1;
  NetAddress address;
};
Listener proxy4;
Listener proxy6;  // fd -1 where the machine has no IPv6

Listener listen_on(const char* host) {
  Listener l;
  const NetAddress here = NetAddress::parse_numeric(host, 0).value_or(NetAddress{});
  l.fd = socket(here.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0 || bind(l.fd, here.get(), here.size()) != 0 || listen(l.fd, 4) != 0) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    return l;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &size);
  l.address = NetAddress::from(reinterpret_cast<sockaddr*>(&bound), size);
  return l;
}

bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kArrivalMs) == 1;
}

// The machine's lines of one negotiation.
struct Lines {
  int count = 0;
  int failures = 0;  // level 1
};
Lines lines;

void check_line(void*, std::uint8_t level, const char* line) {
  ++lines.count;
  if (level != 1 && level != 4) fail("a line of a level other than 1 or 4");
  if (level == 1) ++lines.failures;
  const std::string_view text(line);
  if (text.substr(0, 8) != "[SOCKS] " || text.back() != '\n')
    fail("a line not of the proxy's form");
  if (text.find(kPassword) != std::string_view::npos) fail("the proxy password was logged");
}

// What the machine must write, in order: the offer, the credentials when
// offered, the association request.
std::size_t expected_requests(std::uint8_t flags, std::string_view user,
                              std::array<std::uint8_t, kMaxClientBytes>& out) {
  const bool password = (flags & 2) != 0;
  std::size_t n = 0;
  out[n++] = 5;
  out[n++] = 1;
  out[n++] = password ? 2 : 0;
  if (password && user.size() <= Machine::kMaxCredential) {
    out[n++] = 1;
    out[n++] = static_cast<std::uint8_t>(user.size());
    std::memcpy(out.data() + n, user.data(), user.size());
    n += user.size();
    out[n++] = static_cast<std::uint8_t>(kPassword.size());
    std::memcpy(out.data() + n, kPassword.data(), kPassword.size());
    n += kPassword.size();
  }
  const bool ipv6 = (flags & 8) != 0;
  const std::uint8_t head[4] = {5, 3, 0, static_cast<std::uint8_t>(ipv6 ? 4 : 1)};
  std::memcpy(out.data() + n, head, sizeof head);
  n += sizeof head;
  const std::size_t zeros = ipv6 ? 16 : 4;
  std::memset(out.data() + n, 0, zeros);
  n += zeros;
  out[n++] = 0x9C;  // port 40000
  out[n++] = 0x40;
  return n;
}

// Reads what the machine wrote so far and checks it against `expected`.
void take_requests(int connection, const std::uint8_t* expected, std::size_t expected_size,
                   std::size_t& got, bool wait_for_all) {
  std::uint8_t buffer[kMaxClientBytes];
  while (got < expected_size) {
    if (wait_for_all && !ready(connection, POLLIN)) fail("the machine's requests did not arrive");
    const ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      if (wait_for_all) fail("the requests ended early");
      return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (size > expected_size - got || std::memcmp(buffer, expected + got, size) != 0) {
      fail("the machine wrote something other than its requests");
    }
    got += size;
  }
}

void negotiate(std::uint8_t flags, Records& input) {
  const bool over_ipv6 = (flags & 4) != 0 && proxy6.fd >= 0;
  const Listener& proxy = over_ipv6 ? proxy6 : proxy4;
  const std::string long_user(Machine::kMaxCredential + 1, 'u');
  const std::string_view user = (flags & 16) != 0 ? std::string_view(long_user) : kUser;
  Machine::Settings settings;
  settings.proxy = proxy.address;
  settings.offer_password = (flags & 2) != 0;
  settings.user = user;
  settings.password = kPassword;
  settings.udp_local =
      NetAddress::parse_numeric((flags & 8) != 0 ? "::" : "0.0.0.0", 40000).value_or(NetAddress{});
  std::array<std::uint8_t, kMaxClientBytes> expected{};
  const std::size_t expected_size = expected_requests(flags, user, expected);

  lines = {};
  Machine machine(check_line, nullptr);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  if (!machine.start(settings, now)) fail("no start on loopback");
  // Its close resets the connection: no TIME_WAIT left for each input.
  const linger reset{1, 0};
  setsockopt(machine.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (!ready(proxy.fd, POLLIN)) fail("no connection");
  const int connection = accept(proxy.fd, nullptr, nullptr);
  if (connection < 0) fail("accept");
  const int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  Machine::Progress progress = machine.advance(now);
  if (progress != Machine::Progress::running || machine.wants_write()) {
    fail("a loopback connect did not go through");
  }
  std::size_t written = 0;
  take_requests(connection, expected.data(), expected_size, written, false);

  bool hung_up = false;
  const std::uint8_t* piece = nullptr;
  std::size_t piece_size = 0;
  while (progress == Machine::Progress::running && !hung_up && !input.empty()) {
    const std::uint8_t clock = input.byte();
    if (!input.next(piece, piece_size)) break;
    now += std::chrono::milliseconds(100) * (clock & 0x7F);
    // Never blocks: what does not fit the connection's buffers is left out.
    if (piece_size > 0) send(connection, piece, piece_size, MSG_NOSIGNAL | MSG_DONTWAIT);
    hung_up = (clock & 0x80) != 0;
    if (hung_up) shutdown(connection, SHUT_WR);
    if ((piece_size > 0 || hung_up) && !ready(machine.fd(), POLLIN)) fail("nothing arrived");
    progress = machine.advance(now);
    if (progress == Machine::Progress::running && machine.deadline() <= now) {
      fail("running past its deadline");
    }
    take_requests(connection, expected.data(), expected_size, written, false);
  }
  // Whatever is left, the deadline ends it.
  if (progress == Machine::Progress::running) {
    const Clock::time_point deadline = machine.deadline();
    if (deadline == Clock::time_point::max()) fail("running without a deadline");
    progress = machine.advance(deadline - std::chrono::nanoseconds(1));
    if (progress == Machine::Progress::running) {
      progress = machine.advance(deadline);
      if (progress == Machine::Progress::running) fail("running at its deadline");
    }
  }

  if (progress == Machine::Progress::done) {
    if (lines.failures != 0 || lines.count != 2) fail("a done negotiation with lines beyond start");
    take_requests(connection, expected.data(), expected_size, written, true);
    const NetAddress& relay = machine.relay();
    if (relay.family() != AF_INET && relay.family() != AF_INET6) fail("done without a relay");
    if (machine.deadline() != Clock::time_point::max()) fail("a deadline after done");
    const int socket = machine.take_socket();
    if (socket < 0 || machine.fd() != -1) fail("the socket not handed over");
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(socket);
  } else {
    if (lines.failures != 1 || lines.count != 3) fail("a failure without exactly one line");
    if (machine.fd() != -1 || machine.take_socket() != -1)
      fail("a failed negotiation kept its socket");
    if (machine.deadline() != Clock::time_point::max()) fail("a deadline after failing");
  }
  close(connection);
}

// Each datagram against each server: what unframes is the server's prefix
// and the rest, and frames back to the same bytes.
void relayed(Records& input) {
  static const NetAddress servers[] = {
      NetAddress::parse_numeric("127.0.0.1", 4000).value_or(NetAddress{}),
      NetAddress::parse_numeric("2001:db8::1", 4000).value_or(NetAddress{}),
  };
  const std::uint8_t* datagram = nullptr;
  std::size_t size = 0;
  while (input.next(datagram, size)) {
    for (const NetAddress& server : servers) {
      const std::size_t prefix = detail::relay_prefix_size(server);
      // What a caller reads: the prefix and the receive buffer.
      const std::size_t received = std::min(size, prefix + kReceiveBufferSize);
      std::size_t offset = 0;
      std::size_t payload = 0;
      const detail::Unframed verdict =
          detail::unframe_from_relay(server, datagram, received, size, offset, payload);
      char line[detail::kRelayLineSize];
      detail::relay_drop_line(verdict, size, line);
      if (verdict != detail::Unframed::ok) {
        if (std::strncmp(line, "[SOCKS] Dropped a relayed datagram", 34) != 0) {
          fail("a drop without its line");
        }
        if ((verdict == detail::Unframed::too_long) != (size > received)) {
          fail("too long is not longer than was read");
        }
        continue;
      }
      if (offset != prefix || offset + payload != size) fail("the payload is not the rest");
      if (payload > kReceiveBufferSize) fail("a payload longer than the receive buffer");
      if (payload > kMaxProxiedPacket) continue;  // no client packet frames that long
      std::uint8_t framed[detail::kRelayStagingSize];
      const std::size_t framed_size =
          detail::frame_for_relay(server, datagram + offset, payload, framed);
      // The reserved bytes are not looked at; all the rest is the server's.
      if (framed_size != size || std::memcmp(framed + 2, datagram + 2, size - 2) != 0) {
        fail("an accepted datagram is not what framing its payload gives");
      }
    }
  }
}

}  // namespace
}  // namespace dovetel::fuzz

using namespace dovetel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::proxy4 = fuzz::listen_on("127.0.0.1");
  if (fuzz::proxy4.fd < 0) fuzz::fail("listen on 127.0.0.1");
  fuzz::proxy6 = fuzz::listen_on("::1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::Records input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    fuzz::negotiate(data[0], input);
  } else {
    fuzz::relayed(input);
  }
  return 0;
}
