/*
 * Carries datagrams between a session and a test through two in-process queues, with an eventfd in
 * place of the session's socket. The test's send queues a datagram and adds one to the eventfd's
 * counter; the session's receive takes the datagram and one count off. A receive error goes
 * through the same counter, so an event loop wakes for it too. The session's end holds a reference
 * to the link and no state of its own.
 */
#include "memory_link.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dovetel::test {

class MemoryLink::End : public DatagramTransport {
 public:
  explicit End(MemoryLink& link) : link_(link) {}

  std::error_code send(const std::uint8_t* data, std::size_t size) override {
    // This error stays until fail_sends changes it, and the datagram is not recorded.
    if (link_.send_error_) return link_.send_error_;
    // With the far end closed, sends alternate: the first returns success and leaves a refusal
    // pending, the second reports it, the third succeeds again, unless a receive takes the refusal
    // in between.
    if (link_.far_end_closed_) {
      if (link_.receive_error_) return take_error();
      link_.fail_receives(std::make_error_code(std::errc::connection_refused));
      return {};
    }
    link_.to_server_.emplace_back(data, data + size);
    return {};
  }

  std::error_code receive(std::uint8_t* buffer, std::size_t capacity,
                          std::size_t& size) override {
    if (link_.receive_error_) return take_error();
    if (link_.to_client_.empty()) return std::make_error_code(std::errc::operation_would_block);
    const Bytes d = std::move(link_.to_client_.front());
    link_.to_client_.pop_front();
    std::uint64_t one = 0;
    [[maybe_unused]] const ssize_t r = ::read(link_.event_fd_, &one, sizeof one);
    // The full length is reported even when the copy is cut: 100 bytes received into a buffer of
    // 40 copies 40 and sets size to 100.
    size = d.size();
    // An empty datagram has no bytes to copy (and maybe no buffer at all).
    if (!d.empty()) std::memcpy(buffer, d.data(), std::min(capacity, d.size()));
    return {};
  }

  int fd() const override { return link_.event_fd_; }

 private:
  // A pending error is taken off as it is reported, as a socket's is.
  std::error_code take_error() {
    const std::error_code e = link_.receive_error_;
    link_.receive_error_ = {};
    std::uint64_t one = 0;
    [[maybe_unused]] const ssize_t r = ::read(link_.event_fd_, &one, sizeof one);
    return e;
  }

  MemoryLink& link_;
};

// EFD_SEMAPHORE makes a read take one off the counter instead of clearing it, so with three
// datagrams waiting one receive leaves the descriptor readable. EFD_NONBLOCK lets a read at zero
// return at once.
MemoryLink::MemoryLink() : event_fd_(eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC)) {
  if (event_fd_ < 0) throw std::runtime_error("eventfd");
}

MemoryLink::~MemoryLink() { ::close(event_fd_); }

std::unique_ptr<DatagramTransport> MemoryLink::client_end() { return std::make_unique<End>(*this); }

// Each item dropped takes its count off too, or the descriptor would stay readable with nothing to
// receive. A closed far end and a send error stay as set.
void MemoryLink::drop_to_client() {
  std::uint64_t count = 0;
  while (!to_client_.empty()) {
    to_client_.pop_front();
    [[maybe_unused]] const ssize_t r = ::read(event_fd_, &count, sizeof count);
  }
  if (receive_error_) {
    receive_error_ = {};
    [[maybe_unused]] const ssize_t r = ::read(event_fd_, &count, sizeof count);
  }
}

void MemoryLink::send(const Bytes& datagram) {
  to_client_.push_back(datagram);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(event_fd_, &one, sizeof one);
}

std::vector<Bytes> MemoryLink::take_sent() {
  std::vector<Bytes> out;
  out.swap(to_server_);
  return out;
}

void MemoryLink::fail_receives(std::error_code error) {
  receive_error_ = error;
  // A pending error makes the descriptor readable, as on a socket.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(event_fd_, &one, sizeof one);
}

}  // namespace dovetel::test
