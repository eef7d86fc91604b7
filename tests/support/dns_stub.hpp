// A name server on 127.0.0.1 (UDP, a port of its own) that a test drives
// step by step, without threads: it takes the queries that have arrived and
// answers each as the test says (addresses, NXDOMAIN), or leaves it
// unanswered.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loopback_socket.hpp"

namespace dovetel::test {

class DnsStub {
 public:
  static constexpr std::uint16_t kTypeA = 1;
  static constexpr std::uint16_t kTypeAaaa = 28;
  // The largest query read: a plain DNS message over UDP.
  static constexpr std::size_t kMaxQuery = 512;

  struct Query {
    std::uint16_t id = 0;
    std::string name;  // "server.dovetel.test", as asked, without the final dot
    std::uint16_t type = 0;
    // The header and question as they came, and whom to answer.
    std::vector<std::uint8_t> head;
    sockaddr_storage from{};
    socklen_t from_size = 0;
  };

  DnsStub();
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return socket_.fd(); }
  // The stub as a resolver's list of name servers: "127.0.0.1:<port>".
  std::string servers() const;

  // A query that has arrived already, without waiting; nothing if none has.
  // A datagram that is not a query of one question fails the test.
  std::optional<Query> take_query();
  // Waits (poll on the socket) for a query to arrive, at most `limit`.
  std::optional<Query> wait_query(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Answers with one record for each address: "192.0.2.1" as an A record,
  // "2001:db8::1" as an AAAA record, whatever the query asked. No address:
  // an answer without records (the name exists, with no such record).
  void answer(const Query& query, const std::vector<std::string>& addresses);
  // Answers that the name does not exist.
  void answer_nxdomain(const Query& query);

 private:
  void send(const Query& query, std::uint8_t rcode, const std::vector<std::string>& addresses);

  LoopbackSocket socket_{SOCK_DGRAM | SOCK_NONBLOCK};
  std::uint16_t port_ = socket_.port();
};

}  // namespace dovetel::test
