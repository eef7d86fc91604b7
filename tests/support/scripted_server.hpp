// A scripted server for runs of the dovetel program inside the test
// process: it acknowledges every client packet, answers the login with a
// login reply (unless told not to), keeps every datagram the program sent,
// and lets a test add packets of its own in answer to what arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "simulated_server.hpp"

namespace dovetel::test {

class ScriptedServer : public SimulatedServer {
 public:
  // Called for each datagram after the usual answers were sent.
  using Script = std::function<void(const Bytes& datagram, ScriptedServer& server)>;

  // Sends a server packet (command and body) with the server's next
  // sequence number; returns that number.
  std::uint16_t send(std::uint16_t command, const Bytes& body = {});

  bool answer_login = true;
  // While set, the server takes datagrams and answers none, as a server
  // that stopped answering: they go to `unanswered`, not `received`.
  bool silent = false;
  // A datagram for which this holds is taken as if lost: not answered,
  // kept in `unanswered`.
  std::function<bool(const Bytes& datagram)> ignore;
  std::vector<Bytes> unanswered;
  Script script;
  // Called every 50 ms of the run's clock, once the program has sent its
  // first datagram, for packets the server sends of its own accord.
  std::function<void(ScriptedServer& server)> tick;
  std::vector<Bytes> received;  // every datagram from the program, in order

  // The received packets with this command.
  std::vector<Bytes> with_command(std::uint16_t command) const;

 protected:
  void handle(const Bytes& datagram) override;
  bool ticks() const override { return tick && !received.empty(); }
  void on_tick() override { tick(*this); }

 private:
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
