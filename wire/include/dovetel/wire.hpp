// Byte-level field helpers. Protocol numbers are little-endian and need no
// alignment. Packets are written through PacketWriter and datagrams read
// through ByteReader; neither ever touches a byte outside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dovetel {

inline void write_le16(std::uint8_t* dst, std::uint16_t value) {
  dst[0] = static_cast<std::uint8_t>(value);
  dst[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void write_le32(std::uint8_t* dst, std::uint32_t value) {
  dst[0] = static_cast<std::uint8_t>(value);
  dst[1] = static_cast<std::uint8_t>(value >> 8);
  dst[2] = static_cast<std::uint8_t>(value >> 16);
  dst[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint16_t read_le16(const std::uint8_t* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

inline std::uint32_t read_le32(const std::uint8_t* src) {
  return static_cast<std::uint32_t>(src[0]) | (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) | (static_cast<std::uint32_t>(src[3]) << 24);
}

// Appends fields to a fixed buffer. A field that does not fit is not written
// at all and marks the writer as overflowed; the caller checks ok() before
// sending, so a packet is either complete or never leaves.
class PacketWriter {
 public:
  PacketWriter(std::uint8_t* buffer, std::size_t capacity) : buf_(buffer), cap_(capacity) {}

  PacketWriter& u8(std::uint8_t value) {
    if (auto* p = reserve(1)) *p = value;
    return *this;
  }
  PacketWriter& u16(std::uint16_t value) {
    if (auto* p = reserve(2)) write_le16(p, value);
    return *this;
  }
  PacketWriter& u32(std::uint32_t value) {
    if (auto* p = reserve(4)) write_le32(p, value);
    return *this;
  }
  PacketWriter& bytes(const void* data, std::size_t count) {
    if (auto* p = reserve(count); p != nullptr && count > 0) std::memcpy(p, data, count);
    return *this;
  }
  // A text field: 16-bit count of the characters plus their zero byte, the
  // characters, the zero byte. Texts whose count does not fit 16 bits are
  // refused like any other overflow.
  PacketWriter& text(const char* chars, std::size_t length) {
    if (length + 1 > 0xFFFF) {
      overflow_ = true;
      return *this;
    }
    if (auto* p = reserve(2 + length + 1)) {
      write_le16(p, static_cast<std::uint16_t>(length + 1));
      if (length > 0) std::memcpy(p + 2, chars, length);
      p[2 + length] = 0;
    }
    return *this;
  }

  // Marks the writer as overflowed, as a field that does not fit does: for
  // a value a layout cannot carry.
  void refuse() { overflow_ = true; }

  bool ok() const { return !overflow_; }
  std::size_t size() const { return len_; }
  const std::uint8_t* data() const { return buf_; }

 private:
  std::uint8_t* reserve(std::size_t count) {
    if (overflow_ || count > cap_ - len_) {
      overflow_ = true;
      return nullptr;
    }
    std::uint8_t* p = buf_ + len_;
    len_ += count;
    return p;
  }

  std::uint8_t* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

// Reads fields of one received datagram. Fixed-width fields that lie wholly
// or partly beyond the end read their missing bytes as zero, so a short
// datagram never shows bytes of an earlier one. Length-prefixed texts are
// stricter: a text that runs past the end, or lacks its zero byte inside its
// count, is refused (nullptr) and marks the reader bad.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t u8_at(std::size_t offset) const { return offset < size_ ? data_[offset] : 0; }
  std::uint16_t u16_at(std::size_t offset) const {
    return static_cast<std::uint16_t>(u8_at(offset) | (u8_at(offset + 1) << 8));
  }
  std::uint32_t u32_at(std::size_t offset) const {
    return static_cast<std::uint32_t>(u16_at(offset)) |
           (static_cast<std::uint32_t>(u16_at(offset + 2)) << 16);
  }
  // First byte most significant, as user-online packets carry addresses.
  std::uint32_t u32_be_at(std::size_t offset) const {
    return (static_cast<std::uint32_t>(u8_at(offset)) << 24) |
           (static_cast<std::uint32_t>(u8_at(offset + 1)) << 16) |
           (static_cast<std::uint32_t>(u8_at(offset + 2)) << 8) | u8_at(offset + 3);
  }

  // Cursor form: each read advances past its field.
  std::uint8_t u8() { return advance(1, u8_at(pos_)); }
  std::uint16_t u16() { return advance(2, u16_at(pos_)); }
  std::uint32_t u32() { return advance(4, u32_at(pos_)); }
  void seek(std::size_t offset) { pos_ = offset; }
  const char* text() {
    const bool prefix_inside = pos_ <= size_ && size_ - pos_ >= 2;
    const std::size_t count = u16();
    if (!prefix_inside || count == 0 || pos_ > size_ || count > size_ - pos_) {
      bad_ = true;
      return nullptr;
    }
    const auto* chars = data_ + pos_;
    if (std::memchr(chars, 0, count) == nullptr) {
      bad_ = true;
      return nullptr;
    }
    pos_ += count;
    return reinterpret_cast<const char*>(chars);
  }

  // A text whose count is not to be trusted: the count must lie inside,
  // and the text ends at its zero byte, which must lie inside too. The
  // cursor moves to the end of the datagram.
  const char* text_ignoring_count() {
    if (pos_ > size_ || size_ - pos_ < 2) {
      bad_ = true;
      return nullptr;
    }
    const auto* chars = data_ + pos_ + 2;
    if (std::memchr(chars, 0, size_ - pos_ - 2) == nullptr) {
      bad_ = true;
      return nullptr;
    }
    pos_ = size_;
    return reinterpret_cast<const char*>(chars);
  }

  std::size_t offset() const { return pos_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool bad() const { return bad_; }

 private:
  template <typename T>
  T advance(std::size_t width, T value) {
    pos_ += width;
    return value;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace dovetel
