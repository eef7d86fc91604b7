// What a SOCKS5 proxy sends the client: the replies of the negotiation, on
// a real TCP connection from a loopback "proxy", and relayed datagrams, on
// a real UDP socket from a loopback "relay", read through process_incoming
// as the program reads them.
//
// Input: one flag byte, then the bytes.
//   bit 0 clear: the bytes are the proxy's whole side of the negotiation
//                (method reply, authentication reply, association reply);
//                bit 1 offers user name and password.
//   bit 0 set:   the bytes are one datagram from the relay, prefix and all,
//                to a session whose server is 127.0.0.1:4000.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "dovetel/client.hpp"
#include "fuzz_input.hpp"
#include "log.hpp"
#include "socks5.hpp"
#include "transport.hpp"

namespace dovetel::fuzz {
namespace {

bool negotiating = false;  // the log lines must not hold the proxy password
int proxy_listener = -1;
std::uint16_t proxy_port = 0;  // host order
int relay = -1;
sockaddr_in relay_address{};

int bound_socket(int type, sockaddr_in& address) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) fail("socket");
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return fd;
}

// The proxy's side of one negotiation: accepts the client's connection,
// sends every byte at once and closes its sending side, then waits (at most
// 5 s) for the client to hang up.
void answer(const std::uint8_t* bytes, std::size_t size) {
  const int connection = accept(proxy_listener, nullptr, nullptr);
  if (connection < 0) return;
  if (size > 0) send(connection, bytes, size, MSG_NOSIGNAL);
  shutdown(connection, SHUT_WR);
  std::uint8_t drained[1024];
  for (;;) {
    pollfd ready{connection, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) break;
    if (recv(connection, drained, sizeof drained, 0) <= 0) break;
  }
  close(connection);
}

void negotiate(bool offer_password, const std::uint8_t* bytes, std::size_t size) {
  set_proxy("127.0.0.1", proxy_port, offer_password ? 1 : 0, "fuzz-user", "proxy-pw");
  std::thread proxy(answer, bytes, size);
  // The port the association names: any will do.
  session.proxy.bound_port = htons(40000);
  negotiating = true;
  detail::negotiate_udp_association(session);
  negotiating = false;
  detail::close_proxy_socket(session);
  proxy.join();
}

// A UDP socket for the client, connected to the relay, as connect_server
// leaves it after a negotiation.
void open_client_socket() {
  detail::close_udp_socket(session);
  sockaddr_in local{};
  const int fd = bound_socket(SOCK_DGRAM, local);
  if (connect(fd, reinterpret_cast<sockaddr*>(&relay_address), sizeof relay_address) != 0) {
    fail("connect");
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);  // a full relay buffer only loses acknowledgements
  session.udp_socket = fd;
  session.udp_open = true;
  session.own_port = local.sin_port;
}

void relayed_datagram(const std::uint8_t* bytes, std::size_t size) {
  session.proxy.enabled = 1;
  session.proxy.server_ip = htonl(INADDR_LOOPBACK);
  session.proxy.server_port = htons(4000);
  open_client_socket();
  sockaddr_in to{};
  socklen_t length = sizeof to;
  getsockname(session.udp_socket, reinterpret_cast<sockaddr*>(&to), &length);
  if (sendto(relay, bytes, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(size)) {
    fail("sendto");
  }
  process_incoming();
  std::uint8_t drained[2048];
  while (recv(relay, drained, sizeof drained, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace
}  // namespace dovetel::fuzz

using namespace dovetel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sockaddr_in address{};
  fuzz::proxy_listener = fuzz::bound_socket(SOCK_STREAM, address);
  fuzz::proxy_port = ntohs(address.sin_port);
  if (listen(fuzz::proxy_listener, 4) != 0) fuzz::fail("listen");
  fuzz::relay = fuzz::bound_socket(SOCK_DGRAM, fuzz::relay_address);
  session.log_level = 4;
  session.hooks.on_log = [](std::time_t, std::uint8_t level, const char* text) {
    if (level < 1 || level > 4) fuzz::fail("a log line with a level outside 1..4");
    if (std::strlen(text) >= kLogLineSize) fuzz::fail("a log line longer than the log buffer");
    if (fuzz::negotiating && std::strstr(text, "proxy-pw") != nullptr) {
      fuzz::fail("the proxy password was logged");
    }
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  init_session(123456, "fuzz-pw");
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  if ((flags & 1) == 0) {
    fuzz::negotiate((flags & 2) != 0, data + 1, size - 1);
  } else {
    fuzz::relayed_datagram(data + 1, size - 1);
  }
  return 0;
}
