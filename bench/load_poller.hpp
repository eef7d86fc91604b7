// Waits on many sockets at once (epoll): each one is added with a tag, and
// a wait hands back the tags of those that have datagrams waiting.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dovetel::bench {

class Poller {
 public:
  Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  }
  ~Poller() { close(fd_); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void add(int socket, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (epoll_ctl(fd_, EPOLL_CTL_ADD, socket, &event) != 0) {
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  // Waits at most timeout_ms (0: not at all) and calls on_ready(tag) for
  // each socket with something to read. Returns how many there were.
  template <typename OnReady>
  int wait(int timeout_ms, OnReady&& on_ready) {
    std::array<epoll_event, 256> events;
    const int n = epoll_wait(fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) on_ready(events[static_cast<std::size_t>(i)].data.u64);
    return n < 0 ? 0 : n;
  }

 private:
  int fd_;
};

}  // namespace dovetel::bench
