// The floor the relay is measured against: a bare UDP forwarding loop on a
// thread of its own, which reads a datagram and sends it on to one fixed
// address, and does nothing else. It gets the system's default receive
// buffer, as dovetel-server does.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace dovetel::bench {

class ForwardingLoop {
 public:
  // Listens on a free loopback port and forwards everything to
  // destination_port (host order) on 127.0.0.1. Throws std::runtime_error.
  explicit ForwardingLoop(std::uint16_t destination_port);
  // Stops the loop and waits for its thread.
  ~ForwardingLoop();
  ForwardingLoop(const ForwardingLoop&) = delete;
  ForwardingLoop& operator=(const ForwardingLoop&) = delete;

  std::uint16_t port() const { return port_; }  // host order
  std::uint64_t forwarded() const { return forwarded_.load(std::memory_order_relaxed); }

 private:
  void run();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in destination_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace dovetel::bench
