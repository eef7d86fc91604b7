// The load generator's UDP sockets: each one bound to a loopback address
// (127.0.0.1 unless told otherwise; any of 127.0.0.0/8 is this machine) and
// connected to one server port on 127.0.0.1, counting the bytes it sends and
// receives: the datagrams' own bytes, and with them what they take on the
// wire.
// Datagrams go out in batches (Outbox: one sendmmsg call) and come in in
// batches (Inbox: one recvmmsg call), so that the load side spends far fewer
// system calls per datagram than the server it drives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::bench {

class LoadSocket {
 public:
  static constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

  // Binds to local_address (host order) on a free port and connects to
  // server_port (host order) on 127.0.0.1; port 0 leaves it unconnected, to
  // receive from anyone. A buffer size above 0 asks for that much room each
  // way (beyond the system's maximum where the process may). Throws
  // std::runtime_error.
  explicit LoadSocket(std::uint16_t server_port, int buffer_bytes = 0,
                      std::uint32_t local_address = kLoopback);
  ~LoadSocket();
  LoadSocket(LoadSocket&& other) noexcept;
  LoadSocket& operator=(LoadSocket&& other) noexcept;
  LoadSocket(const LoadSocket&) = delete;
  LoadSocket& operator=(const LoadSocket&) = delete;

  int fd() const { return fd_; }
  std::uint32_t local_address() const { return local_address_; }  // host order
  std::uint16_t local_port() const { return local_port_; }        // host order

  // The IPv4 header (20 bytes, no options) and the UDP header (8) that
  // every datagram carries besides its own bytes.
  static constexpr std::uint64_t kWireOverhead = 20 + 8;

  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;

  // The same as IPv4 packets: each datagram with its headers.
  std::uint64_t wire_bytes_sent() const { return bytes_sent + kWireOverhead * datagrams_sent; }
  std::uint64_t wire_bytes_received() const {
    return bytes_received + kWireOverhead * datagrams_received;
  }

 private:
  int fd_ = -1;
  std::uint32_t local_address_ = kLoopback;
  std::uint16_t local_port_ = 0;
};

// Datagrams to send on one socket, laid out in place with PacketWriter and
// handed to the system together. Flushed when full and when destroyed.
class Outbox {
 public:
  static constexpr std::size_t kSlots = 64;

  explicit Outbox(LoadSocket& socket) : socket_(socket) {}
  ~Outbox() { flush(); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A writer over the next free slot; finish() queues what it wrote.
  PacketWriter start();
  // Queues the datagram of a writer from start(), unless it overflowed.
  void finish(const PacketWriter& packet);
  // Sends everything queued; returns how many datagrams the system took.
  std::size_t flush();

 private:
  LoadSocket& socket_;
  std::array<std::array<std::uint8_t, kCommandBufferSize>, kSlots> slots_;
  std::array<std::size_t, kSlots> sizes_{};
  std::size_t count_ = 0;
};

// Room for a batch of received datagrams, reused from socket to socket.
class Inbox {
 public:
  static constexpr std::size_t kSlots = 64;
  // Larger than any server packet (1030 bytes), so none is cut.
  static constexpr std::size_t kSlotSize = 2048;

  // Reads what is waiting on the socket, at most kSlots datagrams, without
  // blocking. Returns how many were read (0 when none or on an error).
  std::size_t receive(LoadSocket& socket);
  // Datagram i of the last receive.
  ByteReader datagram(std::size_t i) const { return ByteReader(slots_[i].data(), sizes_[i]); }

 private:
  std::array<std::array<std::uint8_t, kSlotSize>, kSlots> slots_;
  std::array<std::size_t, kSlots> sizes_{};
};

// Lets the process hold as many sockets as its hard limit allows.
void raise_open_file_limit();

}  // namespace dovetel::bench
