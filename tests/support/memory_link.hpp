// An in-memory datagram link between a session and the test that plays its
// server: what the session sends waits in one queue, what the test sends in
// the other. Nothing touches the network and nothing waits: a test hands
// the session datagrams, calls process(), and looks at what is queued.
//
// The session's end has a descriptor (an eventfd) that is readable exactly
// while a datagram waits for it, so that an event loop polls it as it would
// a socket.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "dovetel/datagram_transport.hpp"

namespace dovetel::test {

using Bytes = std::vector<std::uint8_t>;

class MemoryLink {
 public:
  MemoryLink();
  ~MemoryLink();
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  // The session's end, for Session::connect; one at a time. The link must
  // outlive it.
  std::unique_ptr<DatagramTransport> client_end();

  // The test's end: a datagram to the session, and everything the session
  // sent since the last call.
  void send(const Bytes& datagram);
  std::vector<Bytes> take_sent();
  std::size_t waiting_for_client() const { return to_client_.size(); }
  // From now on each send of the session fails with `error` (for example
  // connection_refused: nobody at the server's address); none: sends go
  // through again. `receive_error` does the same for the session's reads.
  void fail_sends(std::error_code error) { send_error_ = error; }
  void fail_receives(std::error_code error);
  // The far end is gone, as a closed UDP port: each datagram the session
  // sends from now on is lost and draws a refusal (connection_refused),
  // which its next send or receive reports once.
  void close_far_end() { far_end_closed_ = true; }
  // The far end is back (a server restarted): sends go through again.
  void reopen_far_end() { far_end_closed_ = false; }
  // Drops what waits for the session, as a new socket would not get what
  // was sent to the old one.
  void drop_to_client();
  bool receive_error_pending() const { return static_cast<bool>(receive_error_); }

 private:
  class End;
  std::deque<Bytes> to_client_;
  std::vector<Bytes> to_server_;
  std::error_code send_error_;
  std::error_code receive_error_;
  bool far_end_closed_ = false;
  int event_fd_ = -1;
};

}  // namespace dovetel::test
