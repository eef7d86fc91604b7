// The packets one client has sent and the server has not acknowledged yet,
// oldest first, each with the time it went out. Nothing is ever sent again:
// a packet unacknowledged for too long just leaves the window, lost.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace dovetel::bench {

class SendWindow {
 public:
  using Clock = std::chrono::steady_clock;

  void sent(std::uint16_t sequence, Clock::time_point at) { packets_.push_back({sequence, at}); }

  // Takes the packet with this number out of the window; returns when it
  // was sent, or nothing when it is not in the window.
  std::optional<Clock::time_point> acknowledged(std::uint16_t sequence) {
    const auto it = std::find_if(packets_.begin(), packets_.end(),
                                 [&](const Packet& p) { return p.sequence == sequence; });
    if (it == packets_.end()) return std::nullopt;
    const Clock::time_point at = it->at;
    packets_.erase(it);
    return at;
  }

  // Drops the packets sent before `before`; returns how many.
  std::size_t expire(Clock::time_point before) {
    std::size_t dropped = 0;
    while (!packets_.empty() && packets_.front().at < before) {
      packets_.pop_front();
      ++dropped;
    }
    return dropped;
  }

  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }

 private:
  struct Packet {
    std::uint16_t sequence;
    Clock::time_point at;
  };
  std::deque<Packet> packets_;
};

}  // namespace dovetel::bench
