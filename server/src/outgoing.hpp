// Server packets on their way to clients. Every packet waiting in a
// client's queue or in flight to it lives in one slot of a server-wide
// table; a slot keeps its buffer's capacity when it is freed, so sending
// allocates nothing once the table has grown to the busiest moment's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace dovetel::server {

using Clock = std::chrono::steady_clock;

// The index of a slot, or kNoPacket.
using PacketRef = std::uint32_t;
inline constexpr PacketRef kNoPacket = 0xFFFFFFFF;

struct OutgoingPacket {
  std::vector<std::uint8_t> bytes;  // the whole packet; its number is set when it is sent
  std::uint16_t command = 0;
  std::uint16_t sequence = 0;  // once sent
  std::uint8_t sends = 0;
  // The stored message this packet delivers online, deleted once the
  // client acknowledges it; 0 for any other packet. Never acknowledged, the
  // message stays stored for the recipient's next login.
  std::int64_t message_id = 0;
  Clock::time_point next_send{};
  PacketRef next = kNoPacket;  // the next in a client's queue, or in the free list
};

class PacketTable {
 public:
  // A free slot with an empty buffer, its fields reset.
  PacketRef take() {
    PacketRef ref = free_;
    if (ref == kNoPacket) {
      ref = static_cast<PacketRef>(slots_.size());
      slots_.emplace_back();  // a deque: references to other slots stay valid
    } else {
      free_ = slots_[ref].next;
    }
    OutgoingPacket& p = slots_[ref];
    p.bytes.clear();
    p.command = 0;
    p.sequence = 0;
    p.sends = 0;
    p.message_id = 0;
    p.next = kNoPacket;
    ++in_use_;
    return ref;
  }
  void give_back(PacketRef ref) {
    slots_[ref].next = free_;
    free_ = ref;
    --in_use_;
  }
  OutgoingPacket& operator[](PacketRef ref) { return slots_[ref]; }
  const OutgoingPacket& operator[](PacketRef ref) const { return slots_[ref]; }
  std::size_t in_use() const { return in_use_; }

 private:
  std::deque<OutgoingPacket> slots_;
  PacketRef free_ = kNoPacket;
  std::size_t in_use_ = 0;
};

}  // namespace dovetel::server
