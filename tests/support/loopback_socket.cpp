/*
 * Opens sockets bound to a loopback address, on a port the kernel picks, and owns their
 * descriptors. The constructor does the whole setup or throws, and later calls work on the stored
 * descriptor, family and port. Moving hands the descriptor on and leaves -1 behind, which is also
 * the closed state, so a descriptor has one owner to close it. The two free functions build a
 * short-lived socket to learn something and let it go.
 */
#include "loopback_socket.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace dovetel::test {

namespace {

// The loopback address of a family at a port.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;

  Address(int family, std::uint32_t ipv4, std::uint16_t port) {
    if (family == AF_INET6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(storage);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      size = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(storage);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(ipv4);
      a.sin_port = htons(port);
      size = sizeof a;
    }
  }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

}  // namespace

LoopbackSocket::LoopbackSocket(int type, int family, std::uint32_t ipv4) : family_(family) {
  fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("a loopback socket cannot be made");
  // Port 0 asks the kernel for a free port; getsockname then overwrites the address with the one
  // chosen.
  Address address(family, ipv4, 0);
  socklen_t size = address.size;
  if (bind(fd_, address.get(), address.size) < 0 ||
      getsockname(fd_, address.get(), &size) < 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    close();
    throw std::runtime_error("a loopback socket cannot be bound");
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(address.storage).sin_port);
}

LoopbackSocket::~LoopbackSocket() { close(); }

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(other.family_), port_(other.port_) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    family_ = other.family_;
    port_ = other.port_;
  }
  return *this;
}

void LoopbackSocket::connect_to(std::uint16_t port) {
  Address to(family_, INADDR_LOOPBACK, port);
  if (::connect(fd_, to.get(), to.size) < 0) {
    throw std::runtime_error("a loopback socket cannot connect to port " + std::to_string(port));
  }
}

void LoopbackSocket::listen(int backlog) {
  if (::listen(fd_, backlog) < 0) {
    throw std::runtime_error("a loopback socket cannot listen on port " + std::to_string(port_));
  }
}

// A repeated call does nothing, since fd_ is -1 after the first; port_ keeps its value.
void LoopbackSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ipv6_loopback_usable() {
  try {
    LoopbackSocket probe(SOCK_DGRAM, AF_INET6);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The temporary closes its socket at the end of the statement, after the port number has been
// read.
std::uint16_t free_tcp_port() { return LoopbackSocket(SOCK_STREAM).port(); }

}  // namespace dovetel::test
