// The server: one UDP socket, one thread, a poll loop. It logs clients in,
// relays and stores messages, reports presence, answers directory requests
// and registers accounts when allowed.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datagram_batches.hpp"
#include "deadline_queue.hpp"
#include "delivery.hpp"
#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "event_log.hpp"
#include "fault_injector.hpp"
#include "login_gate.hpp"
#include "mail_writer.hpp"
#include "options.hpp"
#include "outgoing.hpp"
#include "peer.hpp"
#include "store.hpp"

namespace dovetel::server {

class Server {
 public:
  // A logged-in client silent for this long is taken for gone.
  static constexpr auto kSilenceLimit = std::chrono::minutes(2);
  // A login whose reply is not acknowledged within this time ends: its
  // address never showed that it receives what the server sends.
  static constexpr auto kProofLimit = std::chrono::seconds(30);
  // Acknowledgements of numbers that were not in flight (nor lately
  // acknowledged) that a session may send: past this, its acknowledgements
  // stop counting as delivery for kDistrustFor, renewed by each further
  // one. Before the address is proven, kMaxStrayAcksBeforeProof end the
  // login: a client acknowledges only what it is sent.
  static constexpr std::uint16_t kMaxStrayAcks = 8;
  static constexpr std::uint16_t kMaxStrayAcksBeforeProof = 2;
  static constexpr auto kDistrustFor = std::chrono::minutes(10);
  // A repeated login packet within this time is a copy, not a new login.
  static constexpr auto kLoginCopyWindow = std::chrono::seconds(30);
  static constexpr std::size_t kMaxServerPacket = Delivery::kMaxServerPacket;
  // Largest client packet the server reads; a longer datagram is not one.
  static constexpr std::size_t kMaxClientPacket = kCommandBufferSize;
  static_assert(kMaxClientPacket <= 0xFFFF, "a held datagram's size is 16 bits");
  // Longest message text kept: a stored message of this length still fits
  // kMaxServerPacket with its head and zero byte.
  static constexpr std::size_t kMaxRelayedText =
      kMaxServerPacket - layout::kStoredMessageHeadSize - 1;
  static_assert(kMaxRelayedText == 1009);
  // Refusals of messages to a UIN that does not exist are logged once per
  // sender and UIN; this many pairs are remembered, then forgotten at once.
  static constexpr std::size_t kMaxUnknownLogged = 4096;
  // Search results sent for one request.
  static constexpr std::size_t kMaxSearchResults = 20;
  // Datagrams read from the socket in one turn of the loop; what they store
  // is committed together at the turn's end.
  static constexpr std::size_t kMaxDatagramsPerTurn = 4 * kDatagramBatch;
  // The socket's receive and send buffers asked for (the system may grant
  // less): room for bursts of thousands of small datagrams.
  static constexpr int kSocketBuffer = 4 * 1024 * 1024;

  // Binds the socket; throws std::runtime_error when it cannot.
  Server(const ServeOptions& options, Store& store, EventLog& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }  // host order

  // Serves until *stop becomes non-zero.
  void run(const volatile std::sig_atomic_t* stop);

  // Acts on one datagram from a client that arrived at now: the whole
  // receiving path after the socket read, its stored messages committed and
  // acknowledged before it returns.
  void handle_datagram(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                       Clock::time_point now);
  // The same, but messages to store wait for the next flush(): several
  // datagrams' messages are committed in one transaction, each acknowledged
  // only after its commit.
  void receive(const Endpoint& from, const std::uint8_t* data, std::size_t size,
               Clock::time_point now);
  void flush();

  // Acts on every deadline due at now: sends what is due again, gives up
  // on what was sent often enough, ends the sessions of clients that went
  // silent or never proved their address, forgets what has run out; then
  // flushes.
  void on_timer(Clock::time_point now);
  // When on_timer next has something to do.
  Clock::time_point next_deadline();

  // Server packets queued or in flight to all clients.
  std::size_t packets_held() const { return delivery_->packets_held(); }

  // Acts on the password checks that have finished; the loop calls it when
  // the pool's descriptor is readable.
  void finish_password_checks();
  // Waits for every password check under way and acts on them all: for
  // tests and tools that drive the server without its loop.
  void wait_for_password_checks();

 private:
  struct Request {
    Peer& peer;
    ByteReader in;  // the whole datagram
    std::uint16_t sequence;
    // What became of the packet: only one acted on (or whose
    // acknowledgement waits for its commit) is acknowledged and recorded as
    // acted on; the session is gone after one that ended it.
    enum class Outcome { refused, acted, pending, ended } outcome = Outcome::refused;
  };
  using Handler = void (Server::*)(Request&);
  struct CommandRow {
    std::uint16_t command;
    const char* name;
    Handler handle;  // nullptr: acknowledged, nothing else
  };
  static const CommandRow kCommands[];
  // The packet was acted on: acknowledged now, before any reply it draws.
  void acted(Request& r);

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

  // Commands that come before a login, and their password work.
  void login(const Endpoint& from, std::uint16_t sequence, ByteReader in);
  // Whether a login from this address must wait until the address answers
  // a challenge (which is sent); the login is then kept until it does.
  bool ask_address_first(const Endpoint& from, ByteReader in);
  // An acknowledgement from an address without a proven session: true when
  // it answered a challenge, and the login that waited is acted on.
  bool address_answered(const Endpoint& from, std::uint16_t sequence);
  void registration(const Endpoint& from, std::uint16_t sequence, ByteReader in);
  bool checking_login(const Endpoint& from, std::uint16_t sequence, Uin uin);
  // Keeps a datagram from an address without a session whose login is
  // being checked; false when it is to be acted on now.
  bool hold_if_checking(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                        const Peer* peer);
  void login_checked(const LoginGate::Check& check, bool right);
  void registration_made(const LoginGate::Check& check, const PasswordResult& result);
  void send_new_uin(const Endpoint& to, Uin uin);
  void acknowledgement(Peer& peer, std::uint16_t sequence);
  // An acknowledgement of a number not in flight; may end the session.
  void stray_acknowledgement(Peer& peer, std::uint16_t sequence);
  bool trusted(const Peer& peer) const { return now_ >= peer.distrusted_until; }
  // Deletes the login's stored series once it is confirmed and wholly
  // acknowledged.
  void delete_series_if_done(Peer& peer);
  // The login reply was acknowledged: the session is announced and gets
  // what waited for the proof.
  void address_proven(Peer& peer);

  Peer* find_peer(const Endpoint& endpoint);
  // The session of uin at endpoint: the address's own, or a login waiting
  // there for its proof.
  Peer* find_session(const Endpoint& endpoint, Uin uin);
  Peer* online_peer(Uin uin);
  // Ends a session: unacknowledged and queued online messages stay stored,
  // watchers are told the user went offline when notify_watchers is set and
  // the session had been announced.
  void end_session(Peer& peer, bool notify_watchers);

  // An online message never acknowledged stays stored: logged.
  void keep_for_later(const Peer& recipient, const OutgoingPacket& packet);
  // The session an entry of the deadline queue is for, if it still is.
  Peer* session_of(const DeadlineQueue::Entry& e);
  // The session's next deadline: a resend, its silence limit, its proof
  // limit.
  Clock::time_point deadline_of(const Peer& peer) const;
  static constexpr Clock::duration kTick{1};
  // Makes sure the deadline queue wakes the loop for it.
  void schedule(Peer& peer);
  // The session's deadline has come: resends, and its end if it is due.
  void service(Peer& peer, Clock::time_point now);
  // A message committed to a recipient who is online goes to it now.
  void relay(const NewMessage& m, std::int64_t id);

  // Commits what waits to be stored and to be deleted, then acknowledges
  // what was stored and relays it to recipients online.
  void commit_and_acknowledge();

  void send_user_online(Peer& to, const Peer& subject);
  void notify_watchers(const Peer& subject, std::uint16_t command);
  void send_user_info(Peer& to, std::uint16_t command, std::uint16_t request, const Account& a);

  // A failure of the database while handling one packet is logged and
  // costs that packet only; the server goes on serving.
  template <typename Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      log_.failure("%s", e.what());
    }
  }

  Store& store_;
  EventLog& log_;
  PacketFingerprint fingerprint_;
  std::unordered_set<std::uint64_t> unknown_logged_;  // sender << 32 | recipient
  FaultInjector faults_;
  bool allow_registration_;
  bool predictable_sequences_;
  std::size_t mailbox_quota_;
  int socket_ = -1;
  int family_ = AF_INET;  // the socket's
  std::uint16_t port_ = 0;
  std::unique_ptr<IncomingBatch> incoming_ = std::make_unique<IncomingBatch>();
  // Sessions by their exact address and port, each in its table's node:
  // a session stays where it is while the table grows, so online_ and the
  // handlers may hold it by pointer or reference until it ends.
  using Sessions = std::unordered_map<Endpoint, Peer, EndpointHash>;
  Sessions peers_;
  std::unordered_map<Uin, Peer*> online_;  // proven sessions
  // Logins of another account at an address with a session, until proven.
  Sessions waiting_;
  std::uint32_t last_serial_ = 0;  // of sessions; wraps
  DeadlineQueue deadlines_;
  std::unique_ptr<Delivery> delivery_;
  LoginGate gate_;
  std::vector<LoginGate::Finished> finished_;  // checks being acted on
  bool finishing_checks_ = false;
  MailWriter writer_;

  // The time of the datagram or timer being handled.
  Clock::time_point now_;
};

}  // namespace dovetel::server
