// The server: one UDP socket, one thread, a poll loop. It logs clients in,
// relays and stores messages, reports presence, answers directory requests
// and registers accounts when allowed.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dovetel/wire.hpp"
#include "event_log.hpp"
#include "fault_injector.hpp"
#include "options.hpp"
#include "peer.hpp"
#include "store.hpp"

namespace dovetel::server {

class Server {
 public:
  // A server packet is sent again after this long without an
  // acknowledgement, at most kMaxSends times in all.
  static constexpr auto kResendAfter = std::chrono::seconds(1);
  static constexpr int kMaxSends = 5;
  // A logged-in client silent for this long is taken for gone.
  static constexpr auto kSilenceLimit = std::chrono::minutes(2);
  // A repeated login packet within this time is a copy, not a new login.
  static constexpr auto kLoginCopyWindow = std::chrono::seconds(30);
  // A repeated registration from one address within this time gets the
  // UIN it was given before instead of a new account.
  static constexpr auto kRegistrationMemory = std::chrono::seconds(60);
  // Largest server packet: what the client reads of a datagram.
  static constexpr std::size_t kMaxServerPacket = 1030;
  // Longest message text kept: a stored message of this length still fits
  // kMaxServerPacket with its 20-byte head and zero byte.
  static constexpr std::size_t kMaxRelayedText = kMaxServerPacket - 21;
  // Search results sent for one request.
  static constexpr std::size_t kMaxSearchResults = 20;

  // Binds the socket; throws std::runtime_error when it cannot.
  Server(const ServeOptions& options, Store& store, EventLog& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }  // host order

  // Serves until *stop becomes non-zero.
  void run(const volatile std::sig_atomic_t* stop);

  // Acts on one datagram from a client that arrived at now: the whole
  // receiving path after the socket read.
  void handle_datagram(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                       Clock::time_point now);

  // Sends what is due again, gives up on what was sent often enough, and
  // ends the sessions of clients that went silent.
  void on_timer(Clock::time_point now);

 private:
  struct Request {
    Peer& peer;
    ByteReader in;  // the whole datagram
    std::uint16_t sequence;
  };
  using Handler = void (Server::*)(Request&);
  struct CommandRow {
    std::uint16_t command;
    const char* name;
    Handler handle;  // nullptr: acknowledged, nothing else
  };
  static const CommandRow kCommands[];

  // The commands of a logged-in client.
  void contact_list(Request& r);
  void status_change(Request& r);
  void message(Request& r);
  void logout(Request& r);
  void confirm_stored(Request& r);
  void info_request(Request& r);
  void ext_info_request(Request& r);
  void search_uin(Request& r);
  void search_names(Request& r);
  void update_info(Request& r);

  // Commands that come before a login.
  void login(const Endpoint& from, std::uint16_t sequence, ByteReader in);
  void registration(const Endpoint& from, std::uint16_t sequence, ByteReader in);

  Peer* find_peer(const Endpoint& endpoint);
  Peer* online_peer(Uin uin);
  // Ends a session: unacknowledged online messages are stored, watchers are
  // told the user went offline when notify_watchers is set.
  void end_session(Peer& peer, bool notify_watchers);

  // Server packets. A sequenced packet takes the peer's next number and is
  // sent again until acknowledged.
  void send_ack(const Endpoint& to, std::uint16_t client_sequence);
  void send_unsequenced(const Endpoint& to, std::uint16_t command, const PacketWriter& body);
  void send_sequenced(Peer& to, std::uint16_t command, const PacketWriter& body,
                      std::optional<MessageInFlight> message = std::nullopt);
  void transmit(const Endpoint& to, const std::uint8_t* data, std::size_t size);

  void send_user_online(Peer& to, const Peer& subject);
  void notify_watchers(const Peer& subject, std::uint16_t command);
  void send_user_info(Peer& to, std::uint16_t command, std::uint16_t request, const Account& a);

  template <typename Work>
  void guarded(Work&& work);

  Store& store_;
  EventLog& log_;
  FaultInjector faults_;
  bool allow_registration_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Peer>> peers_;  // by Endpoint::key
  std::unordered_map<Uin, Peer*> online_;
  struct Registration {
    Uin uin;
    Clock::time_point when;
  };
  std::unordered_map<std::uint64_t, Registration> registrations_;  // by Endpoint::key
  // The time of the datagram or timer being handled.
  Clock::time_point now_;
};

}  // namespace dovetel::server
