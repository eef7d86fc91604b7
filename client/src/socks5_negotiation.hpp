// The SOCKS5 negotiation of a UDP association as a state machine that never
// blocks: a TCP connection to the proxy (IPv4 or IPv6), the method offer,
// user name and password when offered, and the UDP ASSOCIATE request, each
// step answered within kStepTimeout on the caller's clock. The caller
// waits on fd() (writable while wants_write(), readable otherwise) and on
// deadline(), and calls advance() when either is due.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net_address.hpp"

namespace dovetel::detail {

using Clock = std::chrono::steady_clock;

class Socks5Negotiation {
 public:
  // Each step that waits for the proxy (the connect, and every reply) must
  // be answered this long after its request was written.
  static constexpr Clock::duration kStepTimeout = std::chrono::seconds(10);
  // A user name and a password each go out behind one length byte.
  static constexpr std::size_t kMaxCredential = 255;
  // The longest request: the user name and password one (version, two
  // lengths and both texts).
  static constexpr std::size_t kMaxRequestSize = 3 + 2 * kMaxCredential;
  // The longest reply: an association reply naming an IPv6 relay.
  static constexpr std::size_t kMaxReplySize = 22;

  struct Settings {
    NetAddress proxy;             // resolved already, IPv4 or IPv6
    bool offer_password = false;  // use_auth set, user and password both non-empty
    // At most kMaxCredential bytes each, copied by start (the texts need
    // not outlive it); the copy is wiped once sent, and on any end.
    std::string_view user, password;
    // The UDP socket's own address: its family and port name the sender in
    // the UDP ASSOCIATE request, its address is sent as zeros.
    NetAddress udp_local;
  };
  // Receives every line, level 1 (failures) or 4 (progress); the sink
  // applies the session's log level. Null: no lines.
  using LogSink = void (*)(void* context, std::uint8_t level, const char* line);

  Socks5Negotiation(LogSink sink, void* context);
  ~Socks5Negotiation();  // closes the TCP socket unless taken
  Socks5Negotiation(const Socks5Negotiation&) = delete;
  Socks5Negotiation& operator=(const Socks5Negotiation&) = delete;

  // Opens a non-blocking TCP socket of the proxy's family and starts
  // connecting; the connect's deadline is kStepTimeout from `now`. Logs the
  // level-4 progress lines. Returns false, after one level-1 line and with
  // no socket left open, when it cannot start (no socket, or a connect
  // refused at once). A second start begins a new negotiation.
  bool start(const Settings& settings, Clock::time_point now);

  enum class Progress { running, done, failed };
  // Advances without blocking: finishes the connect, writes what is
  // pending, reads what has arrived, and fails the step whose deadline has
  // come (at `now` >= deadline()). A failure logs one level-1 line and
  // closes the socket. Once done or failed it stays so.
  Progress advance(Clock::time_point now);

  Progress progress() const;           // failed also before any start
  int fd() const { return fd_; }       // -1 when none
  bool wants_write() const;            // connecting, or request bytes not yet written
  Clock::time_point deadline() const;  // of the current step; max() when not running
  // When done: where datagrams go. An all-zero address in the reply names
  // the proxy's own address.
  const NetAddress& relay() const { return relay_; }
  // When done: hands over the TCP connection (still non-blocking), which
  // must stay open as long as the association is used. -1 otherwise.
  int take_socket();

 private:
  enum class Step { idle, connecting, method, auth, associate, done, failed };

  void close_socket();
  void log(std::uint8_t level, const char* line) const;
  Progress fail(const char* line);
  // Makes `size` bytes of `bytes` the step's request.
  void begin_step(Step step, const std::uint8_t* bytes, std::size_t size, Clock::time_point now);
  void begin_association(Clock::time_point now);
  bool finish_connect(bool& failed);
  bool write_pending(Clock::time_point now, bool& failed);
  std::size_t reply_size() const;
  // Judges the reply as far as it has arrived: nullptr while it must wait
  // for more, otherwise "" to go on or the line of the failure.
  const char* judge_reply(Clock::time_point now);
  const char* step_end_line() const;  // the end of the stream in this step
  void wipe_credentials();

  LogSink sink_;
  void* context_;
  int fd_ = -1;
  Step step_ = Step::idle;
  Clock::time_point deadline_ = Clock::time_point::max();

  NetAddress proxy_;
  NetAddress udp_local_;
  std::uint8_t method_ = 0;
  // The user name and password request, built at start; a credential too
  // long for it leaves its line here for the step that would send it.
  std::array<std::uint8_t, kMaxRequestSize> credentials_{};
  std::size_t credentials_size_ = 0;
  const char* credentials_refusal_ = nullptr;

  // The method offer and the association request (at most 22 bytes).
  std::array<std::uint8_t, kMaxReplySize> short_request_{};
  const std::uint8_t* request_ = nullptr;
  std::size_t request_size_ = 0;
  std::size_t written_ = 0;

  std::array<std::uint8_t, kMaxReplySize> reply_{};
  std::size_t got_ = 0;

  NetAddress relay_;
};

}  // namespace dovetel::detail
