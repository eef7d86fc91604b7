// Client datagrams handed to dovetel-server's receiving path, as its poll
// loop hands them after the read, from two client addresses, with the
// server's clock moved on between them so that resends and the silence
// limit run too. Every input starts from a fresh state directory holding
// two accounts, so an input always does the same.
//
// Input: records of one byte and a datagram:
//   byte bit 0:    which of two loopback clients sent it;
//   byte bits 1-7: seconds the clock moves on first (the timer runs then);
//   then a 16-bit little-endian length and the datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "event_log.hpp"
#include "fuzz_input.hpp"
#include "options.hpp"
#include "server.hpp"
#include "store.hpp"

namespace dovetel::fuzz {
namespace {

using server::Clock;

// The two clients: real sockets, so the server's replies have somewhere to
// go; drained after every input.
int clients[2] = {-1, -1};
server::Endpoint endpoints[2];
std::string work_dir;

void open_clients() {
  for (int i = 0; i < 2; ++i) {
    clients[i] = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (clients[i] < 0 || bind(clients[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("client socket");
    }
    socklen_t length = sizeof address;
    getsockname(clients[i], reinterpret_cast<sockaddr*>(&address), &length);
    fcntl(clients[i], F_SETFL, O_NONBLOCK);
    endpoints[i] = server::Endpoint::ipv4(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
  }
}

void drain_clients() {
  std::uint8_t buf[2048];
  for (int fd : clients) {
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
}

}  // namespace
}  // namespace dovetel::fuzz

using namespace dovetel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/dovetel-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fuzz::fail("mkdtemp");
  fuzz::work_dir = pattern;
  fuzz::open_clients();
  // The server's log lines go to standard output.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string state = fuzz::work_dir + "/state";
  std::filesystem::remove_all(state);
  std::filesystem::create_directory(state);
  {
    server::Store store(state);
    // UINs 100000 and 100001, the first two a fresh store hands out, with
    // the passwords the seed inputs log in with.
    server::Account alice;
    alice.nick = "alice";
    alice.auth = 1;
    store.add_account(alice, "alice-pw");
    server::Account bob;
    bob.nick = "bob";
    store.add_account(bob, "bob-pw");

    server::ServeOptions options;
    options.state_dir = state;
    options.port = 0;
    options.allow_registration = true;
    options.log_level = 0;
    // Server numbers from 1, so that inputs can acknowledge login replies
    // and reach what a proven address gets.
    options.predictable_sequences = true;
    options.password_workers = 0;  // checked at once, the same on every run
    server::EventLog log(0);
    server::Server instance(options, store, log);

    server::Clock::time_point now = server::Clock::now();
    fuzz::Records records(data, size);
    while (!records.empty()) {
      const std::uint8_t how = records.byte();
      const std::uint8_t* datagram = nullptr;
      std::size_t length = 0;
      if (!records.next(datagram, length)) break;
      if ((how >> 1) != 0) {
        now += std::chrono::seconds(how >> 1);
        instance.on_timer(now);
      }
      instance.handle_datagram(fuzz::endpoints[how & 1], datagram, length, now);
    }
    // Whatever is still waiting for an acknowledgement, run to its end.
    for (int i = 0; i < 6; ++i) {
      now += std::chrono::seconds(40);
      instance.on_timer(now);
    }
  }
  fuzz::drain_clients();
  return 0;
}
