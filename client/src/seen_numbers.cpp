/*
 * Remembers 16-bit numbers as single bits, held either in the outside array, when one is set, or
 * in a sorted vector of blocks. test, mark and forget each choose the store first. In the vector,
 * a binary search on n / 256 finds the block, so insertions must keep the order. mark ends by
 * calling forget, which moves the window and can release a block.
 */
#include "seen_numbers.hpp"

#include <algorithm>

namespace dovetel::detail {

bool SeenNumbers::Block::empty() const {
  return std::all_of(bits.begin(), bits.end(), [](std::uint64_t w) { return w == 0; });
}

SeenNumbers::Block* SeenNumbers::find(std::uint8_t index) {
  auto at = std::lower_bound(blocks_.begin(), blocks_.end(), index,
                             [](const Block& b, std::uint8_t i) { return b.index < i; });
  return at != blocks_.end() && at->index == index ? &*at : nullptr;
}

const SeenNumbers::Block* SeenNumbers::find(std::uint8_t index) const {
  return const_cast<SeenNumbers*>(this)->find(index);
}

bool SeenNumbers::test(std::uint16_t n) const {
  if (outside_ != nullptr) return ((*outside_)[n / 8] >> (n % 8)) & 1;
  const Block* b = find(static_cast<std::uint8_t>(n / kBlockNumbers));
  if (b == nullptr) return false;
  const unsigned bit = n % kBlockNumbers;
  // Number 300 is in block 1 as bit 44, so in word 0; number 400 is bit 144 there, so bit 16 of
  // word 2.
  return (b->bits[bit / 64] >> (bit % 64)) & 1;
}

void SeenNumbers::mark(std::uint16_t n) {
  if (outside_ != nullptr) {
    (*outside_)[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
  } else {
    const auto index = static_cast<std::uint8_t>(n / kBlockNumbers);
    Block* b = find(index);
    if (b == nullptr) {
      auto at = std::lower_bound(blocks_.begin(), blocks_.end(), index,
                                 [](const Block& x, std::uint8_t i) { return x.index < i; });
      b = &*blocks_.insert(at, Block{index, {}});
    }
    const unsigned bit = n % kBlockNumbers;
    b->bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  // The sum wraps at 16 bits: marking 40000 forgets 7232. This may erase a block and shift others,
  // so b must not be used afterwards.
  forget(static_cast<std::uint16_t>(n + kSeenWindow));
}

void SeenNumbers::forget(std::uint16_t n) {
  if (outside_ != nullptr) {
    (*outside_)[n / 8] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
    return;
  }
  Block* b = find(static_cast<std::uint8_t>(n / kBlockNumbers));
  if (b == nullptr) return;
  const unsigned bit = n % kBlockNumbers;
  b->bits[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  if (b->empty()) blocks_.erase(blocks_.begin() + (b - blocks_.data()));
}

void SeenNumbers::clear() {
  if (outside_ != nullptr) outside_->fill(0);
  blocks_.clear();
  blocks_.shrink_to_fit();
}

void SeenNumbers::use_outside_bits(Bits* bits) {
  outside_ = bits;
  // Marks held in blocks are dropped here, not copied into the outside array.
  blocks_.clear();
  blocks_.shrink_to_fit();
}

std::size_t SeenNumbers::memory() const { return blocks_.capacity() * sizeof(Block); }

}  // namespace dovetel::detail
