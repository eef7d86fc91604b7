/*
 * Plays the far end of a UDP conversation over one loopback socket. A successful receive remembers
 * the sender's address and send replies there, so a test must receive at least once before it
 * sends. The batch readers are loops over receive, and a small helper turns hex text into bytes
 * for building and comparing datagrams.
 */
#include "loopback_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace dovetel::test {

LoopbackPeer::LoopbackPeer() : socket_(SOCK_DGRAM), port_(socket_.port()) {}

LoopbackPeer::~LoopbackPeer() = default;

std::optional<Bytes> LoopbackPeer::receive(int timeout_ms) {
  // After close the descriptor is -1, which poll skips, so the call runs into its timeout.
  pollfd p{socket_.fd(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  // Larger than any UDP payload, so no datagram is cut.
  Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(socket_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  client_ = from;
  have_client_ = true;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<Bytes> LoopbackPeer::queued() {
  std::vector<Bytes> all;
  // Bounded: a client that never stops sending ends the loop after 1000.
  while (all.size() < 1000) {
    auto d = receive(0);
    if (!d) break;
    all.push_back(std::move(*d));
  }
  return all;
}

std::vector<Bytes> LoopbackPeer::receive_count(std::size_t count, int timeout_ms) {
  std::vector<Bytes> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Clamped because a negative timeout makes poll wait without end; at 0 a datagram already
    // queued is still taken after the deadline.
    auto d = receive(static_cast<int>(std::max<long>(left, 0)));
    if (!d) break;
    got.push_back(std::move(*d));
  }
  return got;
}

void LoopbackPeer::send(const Bytes& datagram) {
  // Tested first, so a closed peer drops the datagram quietly even when no client was heard.
  if (socket_.fd() < 0) return;
  if (!have_client_) throw std::runtime_error("peer has no client address yet");
  sendto(socket_.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
         sizeof client_);
}

void LoopbackPeer::close() { socket_.close(); }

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
    // With an odd digit left, as in "0a b", the pair is 'b' and the terminator: strtoul stops
    // after one character, and the check below throws before p can step past the end.
    char two[3] = {p[0], p[1], 0};
    out.push_back(static_cast<std::uint8_t>(std::strtoul(two, &end, 16)));
    if (end != two + 2) throw std::invalid_argument("bad hex");
    p += 2;
  }
  return out;
}

}  // namespace dovetel::test
