// Server packets for the benchmarks, laid out with the library's own
// bounded writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::bench {

class ServerPacketBuilder {
 public:
  ServerPacketBuilder(std::uint16_t command, std::uint16_t sequence) {
    out_.u16(kProtocolVersion).u16(command).u16(sequence);
  }
  ServerPacketBuilder& u8(std::uint8_t v) {
    out_.u8(v);
    return *this;
  }
  ServerPacketBuilder& u16(std::uint16_t v) {
    out_.u16(v);
    return *this;
  }
  ServerPacketBuilder& u32(std::uint32_t v) {
    out_.u32(v);
    return *this;
  }
  // A counted text: its length with the zero byte, the characters, zero.
  ServerPacketBuilder& text(std::string_view chars) {
    out_.u16(static_cast<std::uint16_t>(chars.size() + 1));
    return raw(chars).u8(0);
  }
  ServerPacketBuilder& raw(std::string_view chars) {
    out_.bytes(chars.data(), chars.size());
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    return std::vector<std::uint8_t>(buf_, buf_ + out_.size());
  }

 private:
  std::uint8_t buf_[kReceiveBufferSize]{};
  PacketWriter out_{buf_, sizeof buf_};
};

// A message delivered while logged in (command 260).
inline std::vector<std::uint8_t> online_message(std::uint16_t sequence, std::uint16_t type,
                                                std::string_view text) {
  return ServerPacketBuilder(server_cmd::online_message, sequence)
      .u32(1001)
      .u16(type)
      .u16(static_cast<std::uint16_t>(text.size() + 1))
      .raw(text)
      .u8(0)
      .bytes();
}

// User 1001 coming online (command 110).
inline std::vector<std::uint8_t> user_online(std::uint16_t sequence) {
  return ServerPacketBuilder(server_cmd::user_online, sequence)
      .u32(1001)
      .u32(0x7F000001)
      .u32(4000)
      .u32(0x7F000001)
      .u8(4)
      .u32(0)
      .bytes();
}

// User 1001's basic information (command 280).
inline std::vector<std::uint8_t> info_reply(std::uint16_t sequence) {
  return ServerPacketBuilder(server_cmd::info_reply, sequence)
      .u16(9)
      .u32(1001)
      .text("nick")
      .text("first")
      .text("last")
      .text("e@example.org")
      .u8(0)
      .bytes();
}

}  // namespace dovetel::bench
