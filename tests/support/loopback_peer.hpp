// A scripted server on 127.0.0.1: it receives the client's datagrams so a
// test can look at them, and sends datagrams back to the client.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "loopback_socket.hpp"

namespace dovetel::test {

using Bytes = std::vector<std::uint8_t>;

class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // The next datagram, or nothing after timeout_ms without one.
  std::optional<Bytes> receive(int timeout_ms = 2000);
  // Every datagram already waiting, without waiting for more. A datagram a
  // client sends on loopback is queued here before its send returns, so
  // after a call into the client this is all that call sent.
  std::vector<Bytes> queued();
  // Waits (at most timeout_ms) until count datagrams have come, and returns
  // them: fewer when the time ran out, which the caller's comparison of
  // what came shows. Datagrams past count stay queued.
  std::vector<Bytes> receive_count(std::size_t count, int timeout_ms = 2000);
  // Sends to the address the last datagram came from.
  void send(const Bytes& datagram);
  // Port the client's datagrams come from (host order), 0 before any.
  std::uint16_t client_port() const;
  // Closes the socket: the client's next datagram finds nobody listening,
  // and receive only waits out its time.
  void close();

 private:
  LoopbackSocket socket_;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  bool have_client_ = false;
};

// "02 00 e8 03" -> {0x02, 0x00, 0xe8, 0x03}
Bytes hex(const char* text);

// a, then b.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace dovetel::test
