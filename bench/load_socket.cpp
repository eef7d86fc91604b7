/*
 * Opens non-blocking UDP sockets and moves datagrams through them in batches, many to a system
 * call. Outgoing packets are built in place: start() hands out a writer on the next free slot,
 * finish() queues what was written there, and flush() sends the queue. receive() fills the inbox's
 * own slots. Both directions add to the traffic counters kept in the LoadSocket.
 */
#include "load_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace dovetel::bench {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(port);
  return address;
}

// The FORCE options pass the system's maximum for a privileged process;
// otherwise the plain ones take what they are allowed.
void set_buffer(int fd, int option, int force_option, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

}  // namespace

LoadSocket::LoadSocket(std::uint16_t server_port, int buffer_bytes, std::uint32_t local_address)
    : local_address_(local_address) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  if (buffer_bytes > 0) {
    set_buffer(fd_, SO_RCVBUF, SO_RCVBUFFORCE, buffer_bytes);
    set_buffer(fd_, SO_SNDBUF, SO_SNDBUFFORCE, buffer_bytes);
  }
  sockaddr_in local = loopback(local_address, 0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand.
    close(fd_);
    fail("bind");
  }
  const sockaddr_in server = loopback(kLoopback, server_port);
  // Port 0 leaves the socket unconnected and open to any sender, as floor_round() does for its
  // sink. A connected one sends without naming an address and receives from that server only.
  if (server_port != 0 &&
      connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    close(fd_);
    fail("connect");
  }
  // Binding to port 0 let the kernel choose a free port; this reads the choice back.
  socklen_t length = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  local_port_ = ntohs(local.sin_port);
}

LoadSocket::~LoadSocket() {
  if (fd_ >= 0) close(fd_);
}

// The assignment closes a descriptor already held, so fd_ must start out negative.
LoadSocket::LoadSocket(LoadSocket&& other) noexcept { *this = std::move(other); }

LoadSocket& LoadSocket::operator=(LoadSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // With -1 left behind, the moved-from socket's destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    local_address_ = other.local_address_;
    local_port_ = other.local_port_;
    bytes_sent = other.bytes_sent;
    bytes_received = other.bytes_received;
    datagrams_sent = other.datagrams_sent;
    datagrams_received = other.datagrams_received;
  }
  return *this;
}

PacketWriter Outbox::start() {
  // Flushing sets count_ back to 0, which keeps the index below in range. A second start() without
  // a finish() between hands out the same slot again.
  if (count_ == kSlots) flush();
  return PacketWriter(slots_[count_].data(), slots_[count_].size());
}

void Outbox::finish(const PacketWriter& packet) {
  // A packet that is not ok(), or was not written in the current slot, is left out silently, and
  // the slot serves the next one.
  if (!packet.ok() || packet.data() != slots_[count_].data()) return;
  sizes_[count_++] = packet.size();
}

std::size_t Outbox::flush() {
  std::array<iovec, kSlots> pieces{};
  std::array<mmsghdr, kSlots> messages{};
  for (std::size_t i = 0; i < count_; ++i) {
    pieces[i].iov_base = slots_[i].data();
    pieces[i].iov_len = sizes_[i];
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < count_) {
    // The kernel may take fewer than asked: if 6 of 10 go out, the next call starts at
    // messages[6]. No address is set, so the socket must be connected.
    const int n =
        sendmmsg(socket_.fd(), messages.data() + sent, static_cast<unsigned>(count_ - sent), 0);
    // A full send buffer or a refusal (no server there) loses the rest, as
    // the network would.
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) socket_.bytes_sent += sizes_[sent + static_cast<std::size_t>(i)];
    socket_.datagrams_sent += static_cast<std::uint64_t>(n);
    sent += static_cast<std::size_t>(n);
  }
  // Packets that did not go out are forgotten too; only the return value tells.
  count_ = 0;
  return sent;
}

std::size_t Inbox::receive(LoadSocket& socket) {
  std::array<iovec, kSlots> pieces{};
  std::array<mmsghdr, kSlots> messages{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    pieces[i].iov_base = slots_[i].data();
    pieces[i].iov_len = kSlotSize;
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // Overwrites the datagrams of the previous call. What exceeds kSlots stays queued, and Poller,
  // being level-triggered, reports the socket again. A datagram longer than kSlotSize is cut to
  // fit.
  const int n = recvmmsg(socket.fd(), messages.data(), kSlots, MSG_DONTWAIT, nullptr);
  // An error looks the same to the caller as an empty queue.
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    sizes_[at] = messages[at].msg_len;
    socket.bytes_received += messages[at].msg_len;
  }
  socket.datagrams_received += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

void raise_open_file_limit() {
  rlimit limit{};
  // A process may raise its soft limit as far as the hard one without privileges. Failure is
  // ignored here; running out of descriptors then shows when a LoadSocket is opened.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace dovetel::bench
