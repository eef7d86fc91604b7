#include "loopback_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace dovetel::test {

LoopbackPeer::LoopbackPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("peer socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    throw std::runtime_error("peer bind");
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Bytes> LoopbackPeer::receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  client_ = from;
  have_client_ = true;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<Bytes> LoopbackPeer::receive_all(int quiet_ms) {
  std::vector<Bytes> all;
  // Bounded: a client that never stops sending ends the loop after 1000.
  while (all.size() < 1000) {
    auto d = receive(quiet_ms);
    if (!d) break;
    all.push_back(std::move(*d));
  }
  return all;
}

void LoopbackPeer::send(const Bytes& datagram) {
  if (fd_ < 0) return;
  if (!have_client_) throw std::runtime_error("peer has no client address yet");
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
         sizeof client_);
}

void LoopbackPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint16_t LoopbackPeer::client_port() const {
  return have_client_ ? ntohs(client_.sin_port) : 0;
}

Bytes hex(const char* text) {
  Bytes out;
  const char* p = text;
  while (*p != 0) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char* end = nullptr;
    char two[3] = {p[0], p[1], 0};
    out.push_back(static_cast<std::uint8_t>(std::strtoul(two, &end, 16)));
    if (end != two + 2) throw std::invalid_argument("bad hex");
    p += 2;
  }
  return out;
}

}  // namespace dovetel::test
