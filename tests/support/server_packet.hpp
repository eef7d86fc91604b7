// Builds server datagrams the way the server lays them out: a 6-byte header
// (version, command, sequence) and the body fields in order.
#pragma once

#include <cstdint>
#include <string_view>

#include "loopback_peer.hpp"

namespace dovetel::test {

class ServerPacket {
 public:
  ServerPacket(std::uint16_t command, std::uint16_t sequence, std::uint16_t version = 2) {
    le16(version).le16(command).le16(sequence);
  }

  ServerPacket& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ServerPacket& le16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  ServerPacket& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  ServerPacket& be32(std::uint32_t v) {
    return u8(v >> 24).u8(v >> 16 & 0xFF).u8(v >> 8 & 0xFF).u8(v & 0xFF);
  }
  // Bytes as they are, no count and no zero byte.
  ServerPacket& raw(std::string_view chars) {
    bytes_.insert(bytes_.end(), chars.begin(), chars.end());
    return *this;
  }
  ServerPacket& raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  // A text field: its count (characters plus the zero byte), the
  // characters, the zero byte.
  ServerPacket& text(std::string_view chars) {
    le16(static_cast<std::uint16_t>(chars.size() + 1)).raw(chars);
    return u8(0);
  }

  operator Bytes() const { return bytes_; }  // NOLINT: reads as a datagram
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace dovetel::test
