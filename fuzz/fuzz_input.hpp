// Splitting one fuzz input into several datagrams, so that a single input
// can hold a conversation (a login and what follows, a packet and its
// repeat). Each record is a 16-bit little-endian length and that many
// bytes; a length beyond the input's end takes what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace dovetel::fuzz {

class Records {
 public:
  Records(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // The next record; false when the input is used up.
  bool next(const std::uint8_t*& record, std::size_t& length) {
    if (size_ - at_ < 2) return false;
    std::size_t wanted = data_[at_] | static_cast<std::size_t>(data_[at_ + 1]) << 8;
    at_ += 2;
    if (wanted > size_ - at_) wanted = size_ - at_;
    record = data_ + at_;
    length = wanted;
    at_ += wanted;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Ends the process the way libFuzzer reports a finding: abort with a line
// that says what broke.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace dovetel::fuzz
