// Delivery: the server packets on their way to clients. It owns the table
// of packets queued or in flight, each client's window of 32 unacknowledged
// packets, resends, the stored messages of a login sent page by page as the
// window opens, and the socket's outgoing batch with the bound on what an
// unproven address is sent. What an acknowledgement means for a session is
// the server's business; delivery says what it settled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "datagram_batches.hpp"
#include "deadline_queue.hpp"
#include "dovetel/wire.hpp"
#include "event_log.hpp"
#include "fault_injector.hpp"
#include "outgoing.hpp"
#include "peer.hpp"
#include "store.hpp"

namespace dovetel::server {

class Delivery {
 public:
  // A server packet is sent again after this long without an
  // acknowledgement (unless the server is told another interval), at most
  // kMaxSends times in all.
  static constexpr std::chrono::milliseconds kResendAfter{1000};
  static constexpr int kMaxSends = 5;
  // Until an address is proven, it is sent at most this many times the
  // bytes that came from it, counted as on the wire: each datagram with its
  // IP and UDP headers, both ways. The bound is the session's: one login at
  // one address and port. How many such logins one client's address (an
  // IPv6 client's /64) may start is the login limit's business.
  static constexpr std::uint64_t kAmplificationLimit = 3;
  static constexpr std::size_t kIpv4DatagramOverhead = 20 + 8;
  static constexpr std::size_t kIpv6DatagramOverhead = 40 + 8;
  // The headers of a datagram to or from this client: an IPv4 client on a
  // dual-stack socket is reached over IPv4.
  static std::size_t datagram_overhead(const Endpoint& client) {
    return client.is_ipv4() ? kIpv4DatagramOverhead : kIpv6DatagramOverhead;
  }
  // Largest server packet: what the client reads of a datagram.
  static constexpr std::size_t kMaxServerPacket = kReceiveBufferSize;
  // Packets waiting behind a client's window. Past this, an online message
  // stays stored for the next login and a notice is dropped (the client
  // asks again when it logs in).
  static constexpr std::uint32_t kMaxQueued = 1024;

  // What an acknowledgement settled.
  struct Settled {
    bool in_flight = false;     // false: the number was not in flight
    std::uint16_t command = 0;
    std::int64_t message_id = 0;
  };

  // socket_family is the socket's (AF_INET or AF_INET6). now is the time
  // of what the server is handling: packets sent are stamped with it.
  // resend_after: the interval between sends of an unacknowledged packet.
  Delivery(int socket, int socket_family, FaultInjector& faults, Store& store, EventLog& log,
           DeadlineQueue& deadlines, const Clock::time_point& now,
           std::chrono::milliseconds resend_after = kResendAfter);

  // Sends without a number of its own: to any address, unbounded (an
  // acknowledgement, a forced disconnect, a challenge), or within an
  // unproven client's bound.
  void transmit(const Endpoint& to, const std::uint8_t* data, std::size_t size);
  bool transmit_to(Peer& to, const std::uint8_t* data, std::size_t size);
  void send_ack(const Endpoint& to, std::uint16_t client_sequence);
  void acknowledge(Peer& to, std::uint16_t client_sequence);
  void send_unsequenced(const Endpoint& to, std::uint16_t command, const PacketWriter& body);

  // A sequenced packet waits in the client's queue, then takes the
  // client's next number when there is room in its window, and is sent
  // again until acknowledged. message_id names the stored message an
  // online message delivers.
  void send_sequenced(Peer& to, std::uint16_t command, const PacketWriter& body,
                      std::int64_t message_id = 0);
  // Sends at once, ahead of the queue and before the address is proven:
  // the login reply.
  void send_at_once(Peer& to, std::uint16_t command, const PacketWriter& body);
  // Puts x1 ahead of everything queued, and starts the login's series of
  // stored messages behind what is queued.
  void begin_series(Peer& to);
  // Fills the window from the queue and, when the queue is empty, from the
  // stored messages of the login.
  void pump(Peer& to);

  // An acknowledgement of sequence: takes that packet out of the window.
  Settled settle(Peer& to, std::uint16_t sequence);
  // Whether sequence was acknowledged lately: a second acknowledgement of
  // it is a copy.
  static bool acked_lately(const Peer& to, std::uint16_t sequence);

  // Sends again what is due; gave_up(packet) for each packet sent often
  // enough, which then leaves the window.
  template <typename GaveUp>
  void resend_due(Peer& peer, Clock::time_point now, GaveUp&& gave_up) {
    for (const PacketRef ref : peer.in_flight) {
      if (ref == kNoPacket) continue;
      OutgoingPacket& packet = packets_[ref];
      if (packet.next_send > now) continue;
      if (packet.sends >= kMaxSends) {
        log_.debug("%s never acknowledged packet %u", peer.endpoint.text().c_str(),
                   unsigned{packet.sequence});
        gave_up(static_cast<const OutgoingPacket&>(packet));
        release(peer, ref);
        continue;
      }
      if (transmit_to(peer, packet.bytes.data(), packet.bytes.size())) ++packet.sends;
      packet.next_send = now + resend_after_;
    }
    pump(peer);
  }
  // The earliest resend due to this client, or time_point::max().
  Clock::time_point next_resend(const Peer& peer) const;

  // Drops everything queued for or in flight to a client whose session
  // ends; each(packet) first.
  template <typename Each>
  void drop_all(Peer& peer, Each&& each) {
    for (PacketRef& ref : peer.in_flight) {
      if (ref == kNoPacket) continue;
      each(static_cast<const OutgoingPacket&>(packets_[ref]));
      packets_.give_back(ref);
      ref = kNoPacket;
    }
    for (PacketRef ref = peer.queue_head; ref != kNoPacket;) {
      const PacketRef next = packets_[ref].next;
      each(static_cast<const OutgoingPacket&>(packets_[ref]));
      packets_.give_back(ref);
      ref = next;
    }
    peer.queue_head = peer.queue_tail = kNoPacket;
    peer.queued = 0;
    peer.in_flight_count = 0;
  }

  // Hands what is batched to the system.
  void send() { outgoing_.send(); }
  std::size_t packets_held() const { return packets_.in_use(); }

 private:
  void enqueue(Peer& to, PacketRef packet);
  void queue_stored_page(Peer& to);
  void send_now(Peer& to, PacketRef packet);
  // Takes a packet out of the window, making room.
  void release(Peer& to, PacketRef packet);
  // A packet of the command and body (the number still open); kNoPacket
  // when it does not fit a datagram.
  PacketRef make(std::uint16_t command, const PacketWriter& body, const Endpoint& to);

  int socket_family_;
  FaultInjector& faults_;
  Store& store_;
  EventLog& log_;
  DeadlineQueue& deadlines_;
  OutgoingBatch outgoing_;
  PacketTable packets_;
  std::vector<StoredMessage> page_;  // a page of stored messages being queued
  const Clock::time_point& now_;
  std::chrono::milliseconds resend_after_;
};

}  // namespace dovetel::server
