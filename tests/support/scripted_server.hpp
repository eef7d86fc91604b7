// A scripted server for runs of the dovetel program: on a loopback UDP
// socket it acknowledges every client packet, answers the login with a login
// reply (unless told not to), keeps every datagram the program sent, and
// lets a test add packets of its own in answer to what arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loopback_peer.hpp"
#include "program_run.hpp"

namespace dovetel::test {

class ScriptedServer {
 public:
  // Called for each datagram after the usual answers were sent.
  using Script = std::function<void(const Bytes& datagram, ScriptedServer& server)>;

  std::uint16_t port() const { return peer_.port(); }
  // The lines of a .dovetelrc that point the program at this server.
  std::string config_lines() const;

  // Sends a server packet (command and body) with the server's next
  // sequence number; returns that number.
  std::uint16_t send(std::uint16_t command, const Bytes& body = {});
  // Sends bytes as they are.
  void send_raw(const Bytes& datagram) { peer_.send(datagram); }
  // Stops answering at all: the socket is closed.
  void close() { peer_.close(); }

  // Serves until the program has exited, then takes what is still in
  // flight; returns the program's result.
  ProgramResult serve(ProgramRun& program, int timeout_ms = 120000);

  bool answer_login = true;
  Script script;
  // Called about every 50 ms while the program runs, once it has sent its
  // first datagram, for packets the server sends of its own accord.
  std::function<void(ScriptedServer& server)> tick;
  std::vector<Bytes> received;  // every datagram from the program, in order

  // The received packets with this command.
  std::vector<Bytes> with_command(std::uint16_t command) const;

 private:
  void answer(const Bytes& datagram);

  LoopbackPeer peer_;
  std::uint16_t sequence_ = 1;
};

// Fields of a client packet: its header and the text message body.
std::uint32_t uin_of(const Bytes& client_packet);
std::uint32_t recipient_of(const Bytes& message_packet);
std::uint16_t message_type_of(const Bytes& message_packet);
// The message's text: its counted bytes without the zero byte.
std::string message_text_of(const Bytes& message_packet);
// The password inside a login packet.
std::string password_of(const Bytes& login_packet);

}  // namespace dovetel::test
