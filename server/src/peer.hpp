// What the server keeps about each client address while it is in touch:
// who logged in there, the client sequence numbers already acted on, and
// the server packets queued for it or waiting for its acknowledgement.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "endpoint.hpp"
#include "outgoing.hpp"
#include "sequence_record.hpp"
#include "store.hpp"

namespace dovetel::server {

struct Peer {
  // Server packets in flight to one client at most: the next waits in the
  // queue until the oldest unacknowledged one is settled.
  static constexpr unsigned kWindow = 32;

  // The fields are ordered to leave little padding: a session costs its
  // size with every client.
  Endpoint endpoint;
  std::uint8_t client_port[2] = {0, 0};  // as the login names it, high byte first
  // Tells this session from an earlier one at the same address, for the
  // entries of the deadline queue. An entry lives minutes at most, so 32
  // bits (which wrap after 4 billion sessions) tell them apart.
  std::uint32_t serial = 0;
  // The time of this session's live entry in the server's deadline queue.
  Clock::time_point wake_at = Clock::time_point::max();
  SequenceRecord seen;  // client sequence numbers already acted on
  Uin uin = 0;
  std::uint32_t status = 0xFFFFFFFF;
  bool logged_in = false;
  // A login at an address where another account has a session: kept aside
  // until its address is proven, and only then does it take the address.
  bool waiting_for_address = false;
  // Whether the address has shown that it receives what the server sends
  // it, by acknowledging the login reply's number. Until then it is sent at
  // most kAmplificationLimit times the bytes that came from it, and only the
  // acknowledgements and the login reply.
  bool proven = false;
  std::uint8_t real_address[4] = {0, 0, 0, 0};  // as the login names it, first octet first
  std::vector<Uin> contacts;
  Clock::time_point last_heard;
  Clock::time_point login_time;
  std::uint64_t bytes_in = 0;   // from the address, counted until it is proven
  std::uint64_t bytes_out = 0;  // to the address, counted until it is proven
  std::uint16_t login_sequence = 0;
  std::uint16_t login_reply_sequence = 0;

  // The server's numbering for this client starts at a random number.
  std::uint16_t next_sequence = 0;
  std::uint16_t oldest_unacked = 0;  // next_sequence when nothing is in flight
  std::uint8_t in_flight_count = 0;
  std::array<PacketRef, kWindow> in_flight{};  // by sequence % kWindow
  PacketRef queue_head = kNoPacket;
  PacketRef queue_tail = kNoPacket;
  std::uint32_t queued = 0;
  // Numbers acknowledged lately, by number % kRecentlyAcked: a second
  // acknowledgement of one of them is a copy, not a guess. Numbers given
  // out clear their bit.
  static constexpr unsigned kRecentlyAcked = 256;
  std::array<std::uint8_t, kRecentlyAcked / 8> acked_bits{};

  // Acknowledgements of numbers never sent (or long settled): someone
  // guessing. Past a small budget the session's acknowledgements stop
  // counting as delivery until distrusted_until: what it is sent stays
  // stored for its next login.
  Clock::time_point distrusted_until{};
  std::uint16_t stray_acks = 0;

  // The stored messages of this login: sent in pages behind x1 once the
  // address is proven, x2 after the last. Those up to delivered_through are
  // deleted when the client confirms the series.
  enum class StoredSeries : std::uint8_t {
    not_started,
    sending,
    sent
  } series = StoredSeries::not_started;
  bool series_spoiled = false;  // a packet of it was given up, or not counted
  bool series_confirmed = false;
  std::int64_t delivered_through = 0;
  // The series holds the messages stored up to the proof of address, ids up
  // to this; later ones are delivered online.
  std::int64_t series_through = 0;
  std::uint32_t delivered_count = 0;
  // Packets of the series (stored messages and x2) not yet acknowledged.
  // The series is deleted only when the client has confirmed it and has
  // acknowledged every packet of it while its acknowledgements counted.
  std::uint32_t series_unacked = 0;

  Peer() { in_flight.fill(kNoPacket); }
};

}  // namespace dovetel::server
