// Builds datagrams field by field, little-endian like the protocol. Fields
// alone make a packet body; ServerPacket starts with the server's 6-byte
// header (version, command, sequence).
#pragma once

#include <cstdint>
#include <string_view>

#include "loopback_peer.hpp"

namespace dovetel::test {

template <typename Self>
class FieldBuilder {
 public:
  Self& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return self();
  }
  Self& le16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Self& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  Self& be32(std::uint32_t v) {
    return u8(v >> 24).u8(v >> 16 & 0xFF).u8(v >> 8 & 0xFF).u8(v & 0xFF);
  }
  // Bytes as they are, no count and no zero byte.
  Self& raw(std::string_view chars) {
    bytes_.insert(bytes_.end(), chars.begin(), chars.end());
    return self();
  }
  Self& raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return self();
  }
  // A text field: its count (characters plus the zero byte), the
  // characters, the zero byte.
  Self& text(std::string_view chars) {
    le16(static_cast<std::uint16_t>(chars.size() + 1)).raw(chars);
    return u8(0);
  }

  operator Bytes() const { return bytes_; }  // NOLINT: reads as a datagram
  const Bytes& bytes() const { return bytes_; }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  Bytes bytes_;
};

class Fields : public FieldBuilder<Fields> {};

class ServerPacket : public FieldBuilder<ServerPacket> {
 public:
  ServerPacket(std::uint16_t command, std::uint16_t sequence, std::uint16_t version = 2) {
    le16(version).le16(command).le16(sequence);
  }
};

}  // namespace dovetel::test
