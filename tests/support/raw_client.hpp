// A client built from bytes for server tests: it sends client packets laid
// out by hand on its own UDP socket and collects what the server sends,
// acknowledging each sequenced packet as a client does. It lets a test play
// a second user beside the library's one session, or misbehave on purpose.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "loopback_peer.hpp"
#include "loopback_socket.hpp"
#include "server_packet.hpp"

namespace dovetel::test {

class RawClient {
 public:
  // A client of the server at 127.0.0.1, or at ::1 when family is
  // AF_INET6.
  RawClient(std::uint16_t server_port, std::uint32_t uin, int family = AF_INET);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  std::uint32_t uin() const { return uin_; }
  std::uint16_t local_port() const { return local_port_; }  // host order

  // Sends a client packet: header (version 2, command, the next sequence
  // number, the UIN) and body, copies times. Returns the sequence number.
  std::uint16_t send(std::uint16_t command, const Bytes& body = {}, int copies = 1);
  // Sends bytes as they are.
  void send_raw(const Bytes& datagram);

  // The login packet with this password and status.
  std::uint16_t send_login(const std::string& password, std::uint32_t status = 0);
  // Logs in and waits (at most 5 s) for the login reply; true when it came.
  bool login(const std::string& password, std::uint32_t status = 0);
  // A text message (type 1), six copies like a real client.
  std::uint16_t send_text(std::uint32_t recipient, const std::string& text);

  // Receives until done() holds (at most timeout_ms); false if it never
  // did. Everything received is kept in `received`, and sequenced server
  // packets are acknowledged unless auto_ack is off.
  bool receive_until(const std::function<bool()>& done, int timeout_ms = 5000);
  // Every datagram already waiting, without waiting for more; kept in
  // `received` too.
  std::vector<Bytes> take_queued();
  // Sends a keep-alive (again every 200 ms, in case it is lost) and
  // receives until the server acknowledges one. The server reads a
  // client's datagrams in order and its datagrams reach a loopback socket
  // as it sends them, so everything it sent this client before it read the
  // keep-alive (and everything it sent anyone before that) has then
  // arrived. For a logged-in client; false when no acknowledgement came.
  bool sync(int timeout_ms = 5000);
  // Receives until a packet with this command arrives (at most timeout_ms);
  // everything received on the way is kept in `received`.
  std::optional<Bytes> wait_for(std::uint16_t command, int timeout_ms = 5000);
  // Packets of one command among those received so far.
  std::vector<Bytes> received_with(std::uint16_t command) const;

  bool auto_ack = true;
  std::vector<Bytes> received;

 private:
  std::optional<Bytes> receive_one(int timeout_ms);

  LoopbackSocket socket_;
  std::uint32_t uin_;
  std::uint16_t sequence_ = 1;
  std::uint16_t local_port_ = 0;
};

// A whole client packet: header (version 2, command, sequence, UIN), body.
Bytes client_packet(std::uint16_t command, std::uint16_t sequence, std::uint32_t uin,
                    const Bytes& body = {});
// The body of a login from a client on local_port (host order) whose
// sequence counter stands at next_sequence after the header's number.
Bytes login_body(std::uint16_t local_port, const std::string& password, std::uint32_t status,
                 std::uint16_t next_sequence);
// The body of a logout, as clients send it.
Bytes logout_body();
// The body of a text message (type 1).
Bytes text_message_body(std::uint32_t recipient, const std::string& text);

// Command and sequence number of a server packet.
std::uint16_t command_of(const Bytes& packet);
std::uint16_t sequence_of(const Bytes& packet);

}  // namespace dovetel::test
