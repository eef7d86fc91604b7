// What the server keeps about each client address while it is in touch:
// who logged in there, the client sequence numbers already acted on, and
// the server packets still waiting for the client's acknowledgement.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sequence_window.hpp"
#include "store.hpp"

namespace dovetel::server {

using Clock = std::chrono::steady_clock;

// A client's address as the socket reports it, both parts in network order.
struct Endpoint {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  std::uint64_t key() const { return (std::uint64_t{ip} << 16) | port; }
  std::string text() const;  // "127.0.0.1:40000"
};

// An online message in flight: kept as a stored message if the recipient
// never acknowledges it.
struct MessageInFlight {
  Uin sender = 0;
  std::uint16_t type = 0;
  std::string text;
};

// A server packet that the client has not acknowledged yet.
struct Pending {
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> bytes;
  int sends = 0;
  Clock::time_point next_send;
  std::optional<MessageInFlight> message;
};

struct Peer {
  Endpoint endpoint;
  SequenceWindow seen;  // client sequence numbers already acted on
  Uin uin = 0;
  bool logged_in = false;
  std::uint32_t status = 0xFFFFFFFF;
  std::uint8_t client_port[2] = {0, 0};         // as the login names it, high byte first
  std::uint8_t real_address[4] = {0, 0, 0, 0};  // as the login names it, first octet first
  std::vector<Uin> contacts;
  std::uint16_t next_sequence = 1;  // the server's numbering for this client
  std::vector<Pending> pending;
  Clock::time_point last_heard;
  Clock::time_point login_time;
  std::uint16_t login_sequence = 0;
  std::vector<std::int64_t> delivered_stored;  // stored messages sent in this login
};

}  // namespace dovetel::server
