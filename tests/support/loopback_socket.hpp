// A socket of a test bound to a free port of a loopback address, closed
// with the object.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace dovetel::test {

class LoopbackSocket {
 public:
  // type: SOCK_DGRAM or SOCK_STREAM (flags such as SOCK_NONBLOCK may be
  // or-ed in; SOCK_CLOEXEC always is). Bound to ::1 when family is AF_INET6,
  // else to ipv4 (host order), an address of 127.0.0.0/8. Throws
  // std::runtime_error when the socket cannot be made or bound.
  explicit LoopbackSocket(int type = SOCK_DGRAM, int family = AF_INET,
                          std::uint32_t ipv4 = INADDR_LOOPBACK);
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }  // host order

  // Connects to port of 127.0.0.1, or of ::1 for an IPv6 socket; throws
  // std::runtime_error when it cannot.
  void connect_to(std::uint16_t port);
  // Listens with a queue of backlog connections (a stream socket); throws
  // std::runtime_error when it cannot.
  void listen(int backlog);
  // Closes the socket now; fd() is -1 after.
  void close();

 private:
  int fd_ = -1;
  int family_ = AF_INET;
  std::uint16_t port_ = 0;
};

// Whether a socket can be bound to ::1 here.
bool ipv6_loopback_usable();

// A free TCP port of 127.0.0.1 (free when asked: another process may take
// it before the caller does).
std::uint16_t free_tcp_port();

}  // namespace dovetel::test
