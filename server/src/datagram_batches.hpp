// Datagrams read and written in batches: one recvmmsg fills up to
// kBatch buffers, and datagrams to send are copied into a batch that one
// sendmmsg hands to the system when it is full or the turn ends. Both
// batches are fixed arrays made once; nothing is allocated per datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dovetel/protocol.hpp"
#include "endpoint.hpp"

namespace dovetel::server {

// Datagrams per system call, each way.
inline constexpr std::size_t kDatagramBatch = 64;

class IncomingBatch {
 public:
  // One byte more than a client packet may have, so that a longer datagram
  // shows as one (MSG_TRUNC reports its real length).
  static constexpr std::size_t kBufferSize = kCommandBufferSize + 1;

  IncomingBatch() {
    for (std::size_t i = 0; i < kDatagramBatch; ++i) {
      iov_[i].iov_base = buffers_[i].data();
      iov_[i].iov_len = kBufferSize;
    }
  }
  IncomingBatch(const IncomingBatch&) = delete;
  IncomingBatch& operator=(const IncomingBatch&) = delete;

  // Reads what is waiting, at most kDatagramBatch datagrams; 0 when
  // nothing is (or on an error).
  std::size_t read(int socket) {
    for (std::size_t i = 0; i < kDatagramBatch; ++i) {
      headers_[i] = {};
      headers_[i].msg_hdr.msg_name = &from_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    const int got =
        recvmmsg(socket, headers_.data(), kDatagramBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  const std::uint8_t* data(std::size_t i) const { return buffers_[i].data(); }
  // The datagram's real length, which may exceed kBufferSize.
  std::size_t length(std::size_t i) const { return headers_[i].msg_len; }
  // The sender's address, of the socket's family, and its size.
  const SocketName& from(std::size_t i) const { return from_[i]; }
  socklen_t from_size(std::size_t i) const { return headers_[i].msg_hdr.msg_namelen; }

 private:
  std::array<std::array<std::uint8_t, kBufferSize>, kDatagramBatch> buffers_{};
  std::array<SocketName, kDatagramBatch> from_{};
  std::array<iovec, kDatagramBatch> iov_{};
  std::array<mmsghdr, kDatagramBatch> headers_{};
};

class OutgoingBatch {
 public:
  // The largest datagram the server sends.
  static constexpr std::size_t kBufferSize = kReceiveBufferSize;

  explicit OutgoingBatch(int socket) : socket_(socket) {}
  OutgoingBatch(const OutgoingBatch&) = delete;
  OutgoingBatch& operator=(const OutgoingBatch&) = delete;

  // Queues a copy of the datagram to an address of to_size bytes (of the
  // socket's family); sends the batch first when it is full. False
  // (nothing queued) for a datagram longer than kBufferSize.
  bool add(const SocketName& to, socklen_t to_size, const std::uint8_t* data, std::size_t size) {
    if (size > kBufferSize) return false;
    if (count_ == kDatagramBatch) send();
    std::memcpy(buffers_[count_].data(), data, size);
    to_[count_] = to;
    to_sizes_[count_] = to_size;
    sizes_[count_] = size;
    ++count_;
    return true;
  }

  // Hands every queued datagram to the system. A datagram the system
  // refuses (a full buffer, an unreachable address) is lost like one lost
  // on the network; the rest still go.
  void send() {
    std::size_t first = 0;
    while (first < count_) {
      const std::size_t n = count_ - first;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = first + i;
        iov_[i].iov_base = buffers_[k].data();
        iov_[i].iov_len = sizes_[k];
        headers_[i] = {};
        headers_[i].msg_hdr.msg_name = &to_[k];
        headers_[i].msg_hdr.msg_namelen = to_sizes_[k];
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(socket_, headers_.data(), static_cast<unsigned>(n), 0);
      // On an error the first datagram of the rest is the one refused.
      first += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
    count_ = 0;
  }

  std::size_t queued() const { return count_; }

 private:
  int socket_;
  std::array<std::array<std::uint8_t, kBufferSize>, kDatagramBatch> buffers_{};
  std::array<SocketName, kDatagramBatch> to_{};
  std::array<socklen_t, kDatagramBatch> to_sizes_{};
  std::array<std::size_t, kDatagramBatch> sizes_{};
  std::array<iovec, kDatagramBatch> iov_{};
  std::array<mmsghdr, kDatagramBatch> headers_{};
  std::size_t count_ = 0;
};

}  // namespace dovetel::server
