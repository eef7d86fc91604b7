// The packets of a session that wait for the server's acknowledgement, kept
// whole so that each can go out again byte for byte under its number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dovetel/acknowledged.hpp"
#include "dovetel/events.hpp"
#include "dovetel/protocol.hpp"

namespace dovetel::detail {

struct InFlightPacket {
  bool used = false;
  std::uint16_t sequence = 0;
  std::uint16_t command = 0;
  Operation operation = Operation::other;
  std::uint64_t tag = 0;
  int attempts = 0;
  // Sends before it is given up; a fixed interval between them when
  // fixed_interval is set (registration), the policy's back-off otherwise.
  int max_attempts = 0;
  bool fixed_interval = false;
  Clock::time_point first_sent;
  Clock::time_point deadline;  // when it goes out again, or is given up
  Clock::duration timeout{};   // the wait that led to deadline, doubled at each resend
  std::size_t size = 0;
  // The packet, size bytes; the slot keeps the room it once needed (at most
  // kCommandBufferSize) for the packets that use it next.
  std::vector<std::uint8_t> bytes;
};

// At most kMaxInFlight packets, each in a slot of its own. A slot is made
// when a packet finds none free, holds as many bytes as the largest packet
// it held, and stays for the next packets until release_if_empty, which the
// session calls about once a keep-alive interval: nothing is allocated per
// packet once a session has the slots its traffic needs, and an idle
// session holds none.
class InFlightTable {
 public:
  std::size_t size() const { return count_; }
  bool full() const { return count_ == kMaxInFlight; }

  // A free slot holding a copy of the packet, or nullptr when the table is
  // full or the packet does not fit a slot. A packet of the same number
  // still in the table is replaced.
  InFlightPacket* add(std::uint16_t sequence, std::uint16_t command, const std::uint8_t* data,
                      std::size_t size);
  InFlightPacket* find(std::uint16_t sequence);
  // The packet of this operation sent first, or nullptr.
  InFlightPacket* oldest(Operation operation);
  void remove(InFlightPacket& packet);
  void clear();
  // Drops every packet but those of `kept`.
  void clear_except(Operation kept);
  void release_if_empty();
  std::size_t slots() const { return slots_.size(); }

  // The earliest deadline of all packets; Clock::time_point::max() when
  // nothing is in flight.
  Clock::time_point earliest_deadline() const;
  // The packet with the earliest deadline not after now, or nullptr.
  InFlightPacket* due(Clock::time_point now);

 private:
  std::vector<std::unique_ptr<InFlightPacket>> slots_;  // addresses stay put
  std::size_t count_ = 0;
};

}  // namespace dovetel::detail
