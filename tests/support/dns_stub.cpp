/*
 * Plays a name server over one non-blocking UDP socket, parsing just enough of a query to answer
 * it. take_query copies the header and question into the Query with the sender's address, and send
 * builds the response on that copy, so the id and question go back as they came. The stub keeps no
 * state between calls, so queries can be answered late, out of order or not at all. Malformed
 * datagrams and failed sends are reported as test failures, unusable answers as exceptions.
 */
#include "dns_stub.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <stdexcept>

namespace dovetel::test {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 255;  // on the wire, length bytes included
constexpr std::uint8_t kRcodeNxdomain = 3;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

DnsStub::DnsStub() = default;

DnsStub::~DnsStub() = default;

std::string DnsStub::servers() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<DnsStub::Query> DnsStub::take_query() {
  std::array<std::uint8_t, kMaxQuery> buf{};
  Query query;
  query.from_size = sizeof query.from;
  const ssize_t got = recvfrom(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&query.from), &query.from_size);
  // Any receive error counts as no query, not only an empty queue.
  if (got < 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(got);
  // A query (QR clear) of one question: the name's labels, then type and
  // class. Nothing past the question is read.
  if (size < kHeaderSize || (buf[2] & 0x80) != 0 || get16(&buf[4]) != 1) {
    ADD_FAILURE() << "the DNS stub got a datagram of " << size
                  << " bytes that is not a query of one question";
    return std::nullopt;
  }
  // For the name "a.bc" the length bytes sit at 12 and 14 and the closing zero at 17; type and
  // class follow at 18, and the head ends at 22.
  std::size_t at = kHeaderSize;
  while (true) {
    // The closing zero may sit at offset 254 of the name at most, which makes 255 bytes with it.
    if (at >= size || at - kHeaderSize >= kMaxNameLength) {
      ADD_FAILURE() << "the DNS stub got a query whose name runs past its end or past 255 bytes";
      return std::nullopt;
    }
    const std::uint8_t length = buf[at];
    if (length == 0) break;
    // The two top bits mark compression pointers and reserved forms, so a length that passes is at
    // most 63. A label ending exactly at the datagram's end passes here and fails on the next
    // turn, for want of the closing zero.
    if ((length & 0xC0) != 0 || at + 1 + length > size) {
      ADD_FAILURE() << "the DNS stub got a query with a malformed label";
      return std::nullopt;
    }
    if (!query.name.empty()) query.name += '.';
    query.name.append(reinterpret_cast<const char*>(&buf[at + 1]), length);
    at += 1 + length;
  }
  at += 1;  // the root label
  if (at + 4 > size) {
    ADD_FAILURE() << "the DNS stub got a query cut short in its question";
    return std::nullopt;
  }
  query.id = get16(&buf[0]);
  query.type = get16(&buf[at]);
  at += 4;
  query.head.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return query;
}

std::optional<DnsStub::Query> DnsStub::wait_query(std::chrono::milliseconds limit) {
  pollfd p{socket_.fd(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  return take_query();
}

void DnsStub::answer(const Query& query, const std::vector<std::string>& addresses) {
  send(query, 0, addresses);
}

void DnsStub::answer_nxdomain(const Query& query) { send(query, kRcodeNxdomain, {}); }

void DnsStub::send(const Query& query, std::uint8_t rcode,
                   const std::vector<std::string>& addresses) {
  std::vector<std::uint8_t> out = query.head;
  // A response, recursion desired as asked, recursion available; one
  // question, the records, nothing else.
  out[2] = static_cast<std::uint8_t>(0x80 | (out[2] & 0x01));
  out[3] = static_cast<std::uint8_t>(0x80 | rcode);
  out[4] = 0;
  out[5] = 1;
  out[6] = 0;
  // One byte is enough: an A record takes 16 bytes and the head at least 17, so the size check
  // below lets through 30 records at most.
  out[7] = static_cast<std::uint8_t>(addresses.size());
  // The query may have counted additional records, such as EDNS options, but the head stops after
  // the question, so those counts must not stay.
  for (std::size_t i = 8; i < kHeaderSize; ++i) out[i] = 0;
  for (const std::string& text : addresses) {
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t type = kTypeA;
    std::uint16_t length = 4;
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) {
      if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        throw std::invalid_argument("DNS stub: not an address: " + text);
      }
      type = kTypeAaaa;
      length = 16;
    }
    put16(out, 0xC000 | kHeaderSize);  // the name: a pointer to the question's
    put16(out, type);
    put16(out, 1);  // class IN
    put16(out, 0);  // TTL: 60 s
    put16(out, 60);
    put16(out, length);
    out.insert(out.end(), bytes.begin(), bytes.begin() + length);
  }
  if (out.size() > kMaxQuery) throw std::invalid_argument("DNS stub: answer longer than 512 bytes");
  if (sendto(socket_.fd(), out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
             query.from_size) != static_cast<ssize_t>(out.size())) {
    ADD_FAILURE() << "the DNS stub could not send its answer";
  }
}

}  // namespace dovetel::test
