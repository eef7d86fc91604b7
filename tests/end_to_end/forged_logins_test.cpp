// The real dovetel against the real dovetel-server while wrong-password
// logins for random UINs pour in from many source addresses (blind: the
// sender never reads what comes back, as one who forges its sources could
// not): every run of dovetel still logs in and has its message confirmed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "dovetel/protocol.hpp"
#include "end_to_end_fixture.hpp"
#include "support/loopback_socket.hpp"
#include "support/raw_client.hpp"

namespace dovetel::test {
namespace {

// Sockets bound to random addresses of 127.0.0.0/8, each login from one of
// them at random, for a random UIN, at a steady rate on a thread of its
// own. Nothing is read: replies pile up in the sockets and are dropped.
class BlindLoginFlood {
 public:
  BlindLoginFlood(std::uint16_t server_port, int sockets, int per_second)
      : per_second_(per_second) {
    std::mt19937 random(20261217);
    for (int i = 0; i < sockets; ++i) {
      const std::uint32_t address = (127u << 24) | (random() & 0xFFFFFF) | 1u;
      LoopbackSocket& s = sockets_.emplace_back(SOCK_DGRAM, AF_INET, address);
      s.connect_to(server_port);
      fds_.push_back(s.fd());
    }
  }
  ~BlindLoginFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] {
      std::mt19937 random(7);
      const auto interval = std::chrono::microseconds(1000000 / per_second_);
      auto next = std::chrono::steady_clock::now();
      for (std::uint16_t sequence = 1; !stop_; sequence += 2) {
        const std::uint32_t uin = 100000 + random() % 2000000000u;
        const Bytes login = client_packet(client_cmd::login, sequence, uin,
                                          login_body(4000, "a guess", 0, sequence + 1));
        const int fd = fds_[random() % fds_.size()];
        if (::send(fd, login.data(), login.size(), 0) == static_cast<ssize_t>(login.size())) {
          ++sent_;
        }
        next += interval;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::size_t sent() const { return sent_; }

 private:
  std::vector<LoopbackSocket> sockets_;
  std::vector<int> fds_;  // of sockets_
  int per_second_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
};

TEST_F(EndToEnd, ForgedLoginsFromManyAddressesDoNotKeepRealLoginsOut) {
  start();
  BlindLoginFlood flood(server.port(), 256, 300);
  flood.start();
  const std::string b = std::to_string(bob.uin);
  for (int run = 1; run <= 8; ++run) {
    SCOPED_TRACE(run);
    // No quiet period: each run logs out once its message is confirmed.
    const ProgramResult sent =
        alice.send({"-c", "-w", "0", "-f",
                    alice.messages(b + "\nthrough the flood " + std::to_string(run) + "\n")});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_NE(sent.out.find("1 of 1 messages confirmed by the server\n"), std::string::npos)
        << sent.out << sent.err;
    server.output();  // read as it goes, so that the log never fills its pipe
  }
  // The flood goes on until it was one: a second's worth of logins.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flood.sent() < 300 && std::chrono::steady_clock::now() < deadline) {
    server.await_output(10);
  }
  EXPECT_GE(flood.sent(), 300u);
  EXPECT_TRUE(server.wait_for_output("password checks busy"))
      << "the flood never made the checks busy";
}

}  // namespace
}  // namespace dovetel::test
