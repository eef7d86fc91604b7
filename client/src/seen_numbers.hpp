// The server sequence numbers a session has handled, so that copies of a
// packet are recognised. Marking number n forgets n + 32768: the numbers of
// the last 32768 packets are recognised, and the window moves on with the
// server's counter however long the session lasts.
//
// The marks are kept in blocks of 256 numbers, each allocated when its first
// number is marked and released when its last mark goes: a session holds a
// few blocks for the numbers the server actually used, at most 8 KB for the
// whole number space. The global API's record keeps its marks in a plain
// array of its own instead, which use_outside_bits points to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovetel::detail {

// Half the number space.
inline constexpr unsigned kSeenWindow = 32768;

class SeenNumbers {
 public:
  using Bits = std::array<std::uint8_t, 8192>;

  bool test(std::uint16_t n) const;
  void mark(std::uint16_t n);   // and forgets n + kSeenWindow
  void forget(std::uint16_t n);
  void clear();
  // Keeps the marks in `bits` (one bit per number: bit n mod 8 of byte
  // n div 8) from now on; nullptr goes back to blocks of its own, empty.
  void use_outside_bits(Bits* bits);
  // Bytes held for the marks besides the object itself.
  std::size_t memory() const;

 private:
  static constexpr unsigned kBlockNumbers = 256;
  struct Block {
    std::uint8_t index = 0;  // n / kBlockNumbers
    std::array<std::uint64_t, kBlockNumbers / 64> bits{};
    bool empty() const;
  };
  Block* find(std::uint8_t index);
  const Block* find(std::uint8_t index) const;

  std::vector<Block> blocks_;  // sorted by index
  Bits* outside_ = nullptr;
};

}  // namespace dovetel::detail
