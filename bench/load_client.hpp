// One simulated client of dovetel-server: its own socket, its UIN and its
// sequence counter, and the client packets the load generator sends, laid
// out with PacketWriter as the client library lays them out. Each packet
// goes out once (the library sends plain messages and acknowledgements six
// times over; here the copies would only multiply the load). Server packets
// are read with ByteReader.
#pragma once

#include <cstdint>
#include <string_view>

#include "dovetel/wire.hpp"
#include "load_socket.hpp"

namespace dovetel::bench {

using Uin = std::uint32_t;

class LoadClient {
 public:
  LoadClient(std::uint16_t server_port, Uin uin, int buffer_bytes = 0,
             std::uint32_t local_address = LoadSocket::kLoopback)
      : socket_(server_port, buffer_bytes, local_address), uin_(uin) {}

  LoadSocket& socket() { return socket_; }
  const LoadSocket& socket() const { return socket_; }
  Uin uin() const { return uin_; }

  // Each returns the sequence number it used. A login uses two: the one
  // in its header and the next, which it names inside.
  std::uint16_t login(Outbox& out, std::string_view password, std::uint32_t status = 0);
  // The login of number `sequence` again, byte for byte, as a client sends
  // a login that the server has not acknowledged.
  void login_again(Outbox& out, std::string_view password, std::uint16_t sequence,
                   std::uint32_t status = 0);
  // A login naming another UIN than the client's own, as a stream of
  // guesses for random accounts would send.
  std::uint16_t login_for(Outbox& out, Uin uin, std::string_view password);
  // A message of type 1 (text) to recipient.
  std::uint16_t message(Outbox& out, Uin recipient, std::string_view text);
  // A packet of this command and no body: a keep-alive (1070) or any other
  // command as an attacker would send it.
  std::uint16_t bare(Outbox& out, std::uint16_t command);
  // A registration request (1020) asking for an account with this password.
  std::uint16_t registration(Outbox& out, std::string_view password);
  // Acknowledges a server packet by its number (command 10).
  void acknowledge(Outbox& out, std::uint16_t server_sequence);

 private:
  std::uint16_t take_sequence() { return next_sequence_++; }
  PacketWriter& header(PacketWriter& out, std::uint16_t command, std::uint16_t sequence,
                       Uin uin) const;
  PacketWriter& header(PacketWriter& out, std::uint16_t command, std::uint16_t sequence) const {
    return header(out, command, sequence, uin_);
  }
  void write_login(Outbox& out, Uin uin, std::string_view password, std::uint16_t sequence,
                   std::uint32_t status) const;

  LoadSocket socket_;
  Uin uin_;
  std::uint16_t next_sequence_ = 1;
};

// A loopback address of its own for the client of each UIN below 254^3,
// 127.A.B.C with none of A, B, C 0 or 255, as if every client were on a
// machine of its own: the server limits logins per address.
std::uint32_t loopback_address_for(Uin uin);

// The header of a server packet: version, command, sequence.
struct ServerHeader {
  std::uint16_t command = 0;
  std::uint16_t sequence = 0;
};

inline ServerHeader server_header(const ByteReader& in) { return {in.u16_at(2), in.u16_at(4)}; }

// Whether a server packet carries a number of its own that the client must
// acknowledge: everything but acknowledgements, the disconnect order and
// the new UIN, which the server sends once and never again.
bool needs_acknowledgement(std::uint16_t server_command);

}  // namespace dovetel::bench
