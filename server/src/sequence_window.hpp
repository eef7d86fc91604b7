// The client sequence numbers a session has already acted on, kept as a
// window of the last kWindow numbers behind the highest one seen, so that a
// session costs a few hundred bytes however long it lasts. A number ahead of
// the highest (by less than half the number space) is new; one within the
// window is known by its bit; one older than the window is taken for a late
// copy and not acted on again.
#pragma once

#include <array>
#include <cstdint>

namespace dovetel::server {

class SequenceWindow {
 public:
  static constexpr unsigned kWindow = 1024;

  bool seen(std::uint16_t n) const {
    if (!started_) return false;
    const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(n - highest_));
    if (ahead > 0) return false;
    if (-static_cast<int>(ahead) >= static_cast<int>(kWindow)) return true;
    return bit(n);
  }

  // Takes back a mark, so that n counts as new again: for a packet whose
  // effect was undone. Numbers outside the window stay as they are.
  void forget(std::uint16_t n) {
    if (!started_) return;
    const auto behind = -static_cast<int>(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(n - highest_)));
    if (behind >= 0 && behind < static_cast<int>(kWindow)) clear(n);
  }

  void mark(std::uint16_t n) {
    if (!started_) {
      started_ = true;
      highest_ = n;
      set(n);
      return;
    }
    const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(n - highest_));
    if (ahead > 0) {
      // The window moves on: the numbers it passes over are not seen yet.
      if (static_cast<unsigned>(ahead) >= kWindow) {
        bits_.fill(0);
      } else {
        for (std::uint16_t k = 1; k <= static_cast<std::uint16_t>(ahead); ++k) {
          clear(static_cast<std::uint16_t>(highest_ + k));
        }
      }
      highest_ = n;
      set(n);
    } else if (-static_cast<int>(ahead) < static_cast<int>(kWindow)) {
      set(n);
    }
  }

 private:
  bool bit(std::uint16_t n) const { return (bits_[(n % kWindow) / 8] >> (n % 8)) & 1u; }
  void set(std::uint16_t n) { bits_[(n % kWindow) / 8] |= static_cast<std::uint8_t>(1u << (n % 8)); }
  void clear(std::uint16_t n) {
    bits_[(n % kWindow) / 8] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
  }

  std::array<std::uint8_t, kWindow / 8> bits_{};
  std::uint16_t highest_ = 0;
  bool started_ = false;
};

}  // namespace dovetel::server
