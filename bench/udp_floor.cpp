/*
 * The constructor prepares the socket and the fixed destination, then starts a thread that copies
 * datagrams until the destructor raises a stop flag. Only that flag and the counter change while
 * both threads run, so they alone are atomic.
 */
#include "udp_floor.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dovetel::bench {

ForwardingLoop::ForwardingLoop(std::uint16_t destination_port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t length = sizeof local;
  // Port 0 in the bind let the system choose; this reads back its choice.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  // A blocking read that gives up now and then, so that the loop sees when
  // it is asked to stop.
  timeval tick{0, 100000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  destination_.sin_family = AF_INET;
  destination_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  destination_.sin_port = htons(destination_port);
  // Started last, because run() reads fd_ and destination_ without a lock.
  thread_ = std::thread([this] { run(); });
}

ForwardingLoop::~ForwardingLoop() {
  stop_.store(true);
  // Waits about 100 ms at most on an idle socket; closing comes after, so the thread never reads a
  // closed descriptor.
  thread_.join();
  close(fd_);
}

void ForwardingLoop::run() {
  // As large as dovetel-server's buffer, which takes anything up to this.
  std::uint8_t buffer[2048];
  while (!stop_.load(std::memory_order_relaxed)) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // A time-out lands here too and rechecks stop_; an empty datagram gives 0 and is forwarded.
    if (got < 0) continue;
    sendto(fd_, buffer, static_cast<std::size_t>(got), 0,
           reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
    forwarded_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace dovetel::bench
