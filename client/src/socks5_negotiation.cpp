/*
 * Negotiates a UDP relay with a SOCKS5 proxy over one non-blocking TCP connection. After start has
 * opened the socket, repeated calls of advance carry the steps forward: connect, method,
 * credentials if offered, association. Each step sends one request and collects one reply in a
 * shared buffer; judging a complete reply either sets up the next request, ends the negotiation or
 * yields the line to fail with. The relay address and the socket are of use only once it is done,
 * and the socket must then be taken before the object is destroyed.
 */
#include "socks5_negotiation.hpp"
#include "socks5_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dovetel::detail {

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPassword = 2;
constexpr std::uint8_t kCommandUdpAssociate = 3;
constexpr std::uint8_t kAddressTypeNotSupported = 8;

constexpr std::size_t kMethodReplySize = 2;
constexpr std::size_t kAuthReplySize = 2;
// Version, code, reserved and address type, then the address and port:
// 4 + 4 + 2 for an IPv4 relay, 4 + 16 + 2 for an IPv6 one. Every other
// address type is judged on the IPv4 size, as ever.
constexpr std::size_t kAssociationHeadSize = 4;
constexpr std::size_t kAssociationReplyIpv4 = 10;
constexpr std::size_t kAssociationReplyIpv6 = 22;
// Replies are read into an array of kMaxReplySize bytes, so the longest one must fit it.
static_assert(kAssociationReplyIpv6 == Socks5Negotiation::kMaxReplySize);

constexpr const char* kTimeoutLine = "[SOCKS] The proxy did not answer within 10 seconds\n";
constexpr const char* kConnectionRefused = "[SOCKS] Connection refused\n";
constexpr const char* kMethodIncorrect = "[SOCKS] Authentication method incorrect\n";
constexpr const char* kAuthorizationFailure = "[SOCKS] Authorization failure\n";

const char* association_failure(int code) {
  static constexpr const char* kLines[] = {
      nullptr,
      "[SOCKS] General SOCKS server failure\n",
      "[SOCKS] Connection not allowed by ruleset\n",
      "[SOCKS] Network unreachable\n",
      "[SOCKS] Host unreachable\n",
      "[SOCKS] Connection refused\n",
      "[SOCKS] TTL expired\n",
      "[SOCKS] Command not supported\n",
      "[SOCKS] Address type not supported\n",
  };
  // Code 0 means success and has no line; the bounds keep it, -1 and codes above 8 away from the
  // table.
  if (code >= 1 && code <= 8) return kLines[code];
  return "[SOCKS] Unknown SOCKS server failure\n";
}

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

Socks5Negotiation::Socks5Negotiation(LogSink sink, void* context)
    : sink_(sink), context_(context) {}

Socks5Negotiation::~Socks5Negotiation() {
  // After take_socket fd_ is -1, so a connection handed over stays open.
  close_socket();
  wipe_credentials();
}

void Socks5Negotiation::close_socket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Socks5Negotiation::wipe_credentials() {
  // Unlike a plain memset, this clearing may not be optimized away. The whole array is cleared,
  // whatever part of it was used.
  explicit_bzero(credentials_.data(), credentials_.size());
  credentials_size_ = 0;
}

void Socks5Negotiation::log(std::uint8_t level, const char* line) const {
  if (sink_ != nullptr) sink_(context_, level, line);
}

Socks5Negotiation::Progress Socks5Negotiation::fail(const char* line) {
  log(1, line);
  close_socket();
  wipe_credentials();
  step_ = Step::failed;
  deadline_ = Clock::time_point::max();
  return Progress::failed;
}

bool Socks5Negotiation::start(const Settings& settings, Clock::time_point now) {
  close_socket();
  wipe_credentials();
  step_ = Step::idle;
  deadline_ = Clock::time_point::max();
  request_ = nullptr;
  request_size_ = written_ = got_ = 0;
  relay_ = NetAddress{};
  proxy_ = settings.proxy;
  udp_local_ = settings.udp_local;
  method_ = settings.offer_password ? kMethodUserPassword : kMethodNone;

  // Built now, so that nothing of the caller's texts is kept; sent only
  // once the proxy has chosen the method.
  credentials_refusal_ = nullptr;
  if (settings.offer_password) {
    const std::string_view user = settings.user;
    const std::string_view password = settings.password;
    // A credential that is too long does not stop the start: its line waits until the proxy has
    // accepted the password method.
    if (user.size() > kMaxCredential) {
      credentials_refusal_ = "[SOCKS] User name greater than 255 chars\n";
    } else if (password.size() > kMaxCredential) {
      credentials_refusal_ = "[SOCKS] User password greater than 255 chars\n";
    } else {
      // 3 + 255 + 255 bytes at most: kMaxRequestSize.
      std::size_t n = 0;
      // User "ann" with password "pw" becomes 1, 3, a, n, n, 2, p, w: 8 bytes.
      credentials_[n++] = kAuthVersion;
      credentials_[n++] = static_cast<std::uint8_t>(user.size());
      if (!user.empty()) std::memcpy(credentials_.data() + n, user.data(), user.size());
      n += user.size();
      credentials_[n++] = static_cast<std::uint8_t>(password.size());
      if (!password.empty()) std::memcpy(credentials_.data() + n, password.data(), password.size());
      n += password.size();
      credentials_size_ = n;
    }
  }

  log(4, "[SOCKS] Trying to use SOCKS5 proxy\n");
  // The socket is non-blocking from its creation, so the connect below cannot hold up the caller.
  fd_ = socket(proxy_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("[SOCKS] Socket creation failed\n");
    return false;
  }
  log(4, "[SOCKS] Socket created attempting to connect\n");
  step_ = Step::connecting;
  deadline_ = now + kStepTimeout;
  // A connect that ends at once (as on loopback it may) is still finished
  // by advance; one refused at once ends here.
  if (connect(fd_, proxy_.get(), proxy_.size()) != 0 && errno != EINPROGRESS && errno != EINTR) {
    fail(kConnectionRefused);
    return false;
  }
  return true;
}

Socks5Negotiation::Progress Socks5Negotiation::progress() const {
  switch (step_) {
    case Step::connecting:
    case Step::method:
    case Step::auth:
    case Step::associate:
      return Progress::running;
    case Step::done:
      return Progress::done;
    case Step::idle:
    case Step::failed:
      break;
  }
  return Progress::failed;
}

bool Socks5Negotiation::wants_write() const {
  // A finished connect shows as writability, so connecting counts although no request exists yet.
  return step_ == Step::connecting || (progress() == Progress::running && written_ < request_size_);
}

Clock::time_point Socks5Negotiation::deadline() const {
  return progress() == Progress::running ? deadline_ : Clock::time_point::max();
}

int Socks5Negotiation::take_socket() {
  if (step_ != Step::done) return -1;
  const int fd = fd_;
  // The step stays done, so relay() remains valid while a second call returns -1.
  fd_ = -1;
  return fd;
}

// The bytes are pointed to, not copied, so they must stay unchanged until written. Resetting got_
// makes the next reply start at reply_[0] again.
void Socks5Negotiation::begin_step(Step step, const std::uint8_t* bytes, std::size_t size,
                                   Clock::time_point now) {
  step_ = step;
  request_ = bytes;
  request_size_ = size;
  written_ = 0;
  got_ = 0;
  deadline_ = now + kStepTimeout;
}

// An IPv4 socket on port 5000 (0x1388) gives version, command, 0, address type, four zeros, 0x13,
// 0x88: 10 bytes; IPv6 gives 22, which fills short_request_. Reusing that array is fine because
// the method offer has been written completely by now.
void Socks5Negotiation::begin_association(Clock::time_point now) {
  // The sender the association is for: the UDP socket's family with an
  // all-zero address, and its port.
  const bool ipv6 = udp_local_.is_ipv6();
  const std::size_t address_size = ipv6 ? 16 : 4;
  std::size_t n = 0;
  short_request_[n++] = kSocksVersion;
  short_request_[n++] = kCommandUdpAssociate;
  short_request_[n++] = 0;
  short_request_[n++] = ipv6 ? kAddressIpv6 : kAddressIpv4;
  std::memset(short_request_.data() + n, 0, address_size);
  n += address_size;
  const std::uint16_t port = udp_local_.port();
  short_request_[n++] = static_cast<std::uint8_t>(port >> 8);
  short_request_[n++] = static_cast<std::uint8_t>(port & 0xFF);
  begin_step(Step::associate, short_request_.data(), n, now);
}

// True once connected; `failed` when the connect was refused.
bool Socks5Negotiation::finish_connect(bool& failed) {
  pollfd ready{fd_, POLLOUT, 0};
  const int n = poll(&ready, 1, 0);
  if (n == 0 || (n < 0 && errno == EINTR)) return false;
  // A failed connect can make the socket writable too, so the outcome has to be read from
  // SO_ERROR.
  int error = 0;
  socklen_t size = sizeof error;
  if (n < 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
      (ready.revents & POLLOUT) == 0) {
    failed = true;
    return false;
  }
  return true;
}

// True once the whole request is written; `failed` on an error.
bool Socks5Negotiation::write_pending(Clock::time_point now, bool& failed) {
  // Returning early leaves the deadline alone; otherwise every call made while a reply is awaited
  // would put the timeout off.
  if (written_ == request_size_) return true;
  while (written_ < request_size_) {
    const ssize_t n =
        send(fd_, request_ + written_, request_size_ - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      failed = true;
      return false;
    }
    written_ += static_cast<std::size_t>(n);
  }
  // The proxy's time to answer counts from here.
  deadline_ = now + kStepTimeout;
  // request_size_ and written_ stay equal after the wipe, so the cleared bytes are never sent
  // again.
  if (step_ == Step::auth) wipe_credentials();
  return true;
}

std::size_t Socks5Negotiation::reply_size() const {
  switch (step_) {
    case Step::method:
      return kMethodReplySize;
    case Step::auth:
      return kAuthReplySize;
    case Step::associate:
      // Until the address type has arrived the shorter size is assumed, which cannot read too far.
      // For an IPv6 reply 10 bytes are asked for first, then the remaining 12.
      return got_ >= kAssociationHeadSize && reply_[3] == kAddressIpv6 ? kAssociationReplyIpv6
                                                                       : kAssociationReplyIpv4;
    default:
      return 0;
  }
}

const char* Socks5Negotiation::step_end_line() const {
  switch (step_) {
    case Step::connecting:
      return kConnectionRefused;
    case Step::method:
      return kMethodIncorrect;
    case Step::auth:
      return kAuthorizationFailure;
    default:
      return association_failure(-1);
  }
}

// On success this also moves the machine on: step_ and the pending request may have changed when
// it returns "".
const char* Socks5Negotiation::judge_reply(Clock::time_point now) {
  switch (step_) {
    case Step::method:
      if (got_ < kMethodReplySize) return nullptr;
      // Just one method was offered, so any other choice, including the proxy's 0xFF for none
      // acceptable, ends the negotiation.
      if (reply_[0] != kSocksVersion || reply_[1] != method_) return kMethodIncorrect;
      if (method_ == kMethodUserPassword) {
        if (credentials_refusal_ != nullptr) return credentials_refusal_;
        begin_step(Step::auth, credentials_.data(), credentials_size_, now);
      } else {
        begin_association(now);
      }
      return "";
    case Step::auth:
      if (got_ < kAuthReplySize) return nullptr;
      if (reply_[0] != kAuthVersion || reply_[1] != 0) return kAuthorizationFailure;
      begin_association(now);
      return "";
    case Step::associate:
      break;
    default:
      return nullptr;
  }
  // A refusal counts as soon as its code has arrived; a success must
  // arrive whole.
  const bool code_arrived = got_ >= 2 && reply_[0] == kSocksVersion;
  if (code_arrived && reply_[1] != 0) return association_failure(reply_[1]);
  if (got_ < reply_size()) return nullptr;
  if (!code_arrived) return association_failure(-1);
  const std::uint8_t* address = reply_.data() + kAssociationHeadSize;
  if (reply_[3] == kAddressIpv4) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), address, bytes.size());
    const std::uint16_t port = static_cast<std::uint16_t>(address[4] << 8 | address[5]);
    // For an all-zero address the copy of proxy_ carries the TCP port, so set_port replaces it
    // with the relay's. Port bytes 0x13, 0x88 read as 5000.
    relay_ = all_zero(bytes.data(), bytes.size()) ? proxy_ : NetAddress::ipv4(bytes, port);
    relay_.set_port(port);
  } else if (reply_[3] == kAddressIpv6) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), address, bytes.size());
    const std::uint16_t port = static_cast<std::uint16_t>(address[16] << 8 | address[17]);
    relay_ = all_zero(bytes.data(), bytes.size()) ? proxy_ : NetAddress::ipv6(bytes, port);
    relay_.set_port(port);
  } else {
    return association_failure(kAddressTypeNotSupported);
  }
  step_ = Step::done;
  deadline_ = Clock::time_point::max();
  return "";
}

Socks5Negotiation::Progress Socks5Negotiation::advance(Clock::time_point now) {
  if (progress() != Progress::running) return progress();
  bool failed = false;
  if (step_ == Step::connecting) {
    if (finish_connect(failed)) {
      const std::uint8_t offer[3] = {kSocksVersion, 1, method_};
      std::memcpy(short_request_.data(), offer, sizeof offer);
      begin_step(Step::method, short_request_.data(), sizeof offer, now);
    } else if (failed) {
      return fail(kConnectionRefused);
    }
  }
  // One call may pass through several steps if the replies are already there. While the connect is
  // pending the loop is skipped and only the deadline is checked.
  while (step_ != Step::connecting) {
    if (!write_pending(now, failed)) {
      if (failed) return fail(step_end_line());
      break;
    }
    // This is always more than got_, since a complete reply has ended its step; a zero-length read
    // would return 0 and look like the end of the stream.
    const std::size_t wanted = reply_size();
    // Never past the reply: what follows it is not the negotiation's.
    const ssize_t n = recv(fd_, reply_.data() + got_, wanted - got_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return fail(step_end_line());
    got_ += static_cast<std::size_t>(n);
    const char* verdict = judge_reply(now);
    if (verdict == nullptr) continue;  // more of the reply to come
    if (*verdict != '\0') return fail(verdict);
    if (step_ == Step::done) return Progress::done;
  }
  // Checked last, so a reply already waiting is accepted even when the call comes late. A partial
  // reply does not extend the deadline.
  if (now >= deadline_) return fail(kTimeoutLine);
  return Progress::running;
}

}  // namespace dovetel::detail
