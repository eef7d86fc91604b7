// What a session sends its datagrams over. A session connected with
// connect(host, port) uses a UDP socket of its own; an application can hand
// it any other carrier instead, and tests hand it an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace dovetel {

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  // Hands one datagram to the server. An error is the system's reason;
  // connection_refused, host_unreachable or network_unreachable mean that
  // the server's address no longer answers, and end the connection.
  virtual std::error_code send(const std::uint8_t* data, std::size_t size) = 0;
  // Takes one waiting datagram without waiting: at most `capacity` bytes
  // into `buffer`, and its whole length into `size` (more than capacity
  // when it did not fit). std::errc::operation_would_block when none waits;
  // any other error ends the connection.
  virtual std::error_code receive(std::uint8_t* buffer, std::size_t capacity,
                                  std::size_t& size) = 0;
  // A descriptor that is readable while a datagram waits, or -1 when there
  // is none: the application then calls process() when one may wait.
  virtual int fd() const { return -1; }
  // The local port the login names (host byte order); 0 when there is none.
  virtual std::uint16_t local_port() const { return 0; }
};

}  // namespace dovetel
