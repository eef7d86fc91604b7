// The receive path against its floor. A loopback sender puts a batch of
// server packets (a mix the client answers with six acknowledgements each)
// into the client's socket; the timed part is the client handling them:
// through process_incoming, through a session object's process(), or
// through a bare loop of one read and six writes of a 10-byte
// acknowledgement per packet and nothing else. All run in one process, one
// after the other.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "session_state.hpp"
#include "no_op_hooks.hpp"
#include "server_packets.hpp"

namespace dovetel::bench {
namespace {

// Small enough to fit a receive buffer of the system's default maximum, so
// that no datagram of a batch is dropped even without privileges.
constexpr int kBatch = 256;
constexpr int kAckCopies = 6;

int bound_udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void connect_to(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Room for a whole batch, and a read that gives up after a second rather
// than waiting for a datagram that was dropped.
void prepare_receiver(int fd) {
  const int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  timeval second{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
}

// The mix: a text message, a user coming online, a status change, a user
// going offline, an information reply; every one a new sequence number.
std::vector<std::vector<std::uint8_t>> make_batch() {
  using B = ServerPacketBuilder;
  std::vector<std::vector<std::uint8_t>> batch;
  for (int i = 0; i < kBatch; ++i) {
    const auto sequence = static_cast<std::uint16_t>(100 + i);
    switch (i % 5) {
      case 0:
        batch.push_back(online_message(sequence, message_type::text, std::string(60, 'm')));
        break;
      case 1:
        batch.push_back(user_online(sequence));
        break;
      case 2:
        batch.push_back(B(server_cmd::status_update, sequence).u32(1001).u32(1).bytes());
        break;
      case 3:
        batch.push_back(B(server_cmd::user_offline, sequence).u32(1001).bytes());
        break;
      default:
        batch.push_back(info_reply(sequence));
        break;
    }
  }
  return batch;
}

void fill(int sender, const std::vector<std::vector<std::uint8_t>>& batch) {
  for (const auto& d : batch) benchmark::DoNotOptimize(write(sender, d.data(), d.size()));
  // The client's acknowledgements of the last batch are of no interest.
  std::uint8_t drained[64];
  while (recv(sender, drained, sizeof drained, MSG_DONTWAIT) > 0) {
  }
}

void BM_ReceivePath_Library(benchmark::State& state) {
  const int sender = bound_udp();
  disconnect_server();
  init_session(123456, "benchpw");
  session.log_level = 0;
  install_no_op_hooks();
  bool lost = false;
  session.hooks.on_disconnected = [&lost] { lost = true; };
  if (connect_server("127.0.0.1", port_of(sender)) < 0) {
    state.SkipWithError("cannot connect on loopback");
    return;
  }
  prepare_receiver(get_socket());
  connect_to(sender, ntohs(static_cast<std::uint16_t>(session.own_port)));
  const auto batch = make_batch();

  const std::uint64_t before = allocations();
  for (auto _ : state) {
    state.PauseTiming();
    session.seen_sequences.fill(0);
    fill(sender, batch);
    state.ResumeTiming();
    for (int i = 0; i < kBatch && !lost; ++i) process_incoming();
  }
  report_allocations(state, before);
  if (lost) state.SkipWithError("a datagram of the batch was lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
  disconnect_server();
  session.hooks = EventHooks{};
  close(sender);
}

void BM_ReceivePath_BareSystemCalls(benchmark::State& state) {
  const int sender = bound_udp();
  const int client = bound_udp();
  prepare_receiver(client);
  connect_to(client, port_of(sender));
  connect_to(sender, port_of(client));
  const auto batch = make_batch();
  std::uint8_t buffer[kReceiveBufferSize];
  std::uint8_t ack[kClientHeaderSize] = {2, 0, 10, 0, 0, 0, 0x40, 0xE2, 0x01, 0};

  bool lost = false;
  for (auto _ : state) {
    state.PauseTiming();
    fill(sender, batch);
    state.ResumeTiming();
    for (int i = 0; i < kBatch && !lost; ++i) {
      if (read(client, buffer, sizeof buffer) <= 0) lost = true;
      ack[4] = buffer[4];
      ack[5] = buffer[5];
      for (int copy = 0; copy < kAckCopies; ++copy) {
        benchmark::DoNotOptimize(write(client, ack, sizeof ack));
      }
    }
  }
  if (lost) state.SkipWithError("a datagram of the batch was lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
  close(client);
  close(sender);
}

// The same batch through a session object on an event loop: poll, then
// process() takes what waits, up to its limit per call.
void BM_ReceivePath_SessionObject(benchmark::State& state) {
  const int sender = bound_udp();
  Session client;
  client.set_credentials(123456, "benchpw");
  client.set_acknowledged_sending(false);
  int handled = 0;
  client.hooks().on_message = [&handled](const MessageEvent& m) {
    benchmark::DoNotOptimize(m.text);
    ++handled;
  };
  client.hooks().on_user_online = [&handled](const UserOnlineEvent&) { ++handled; };
  client.hooks().on_user_status = [&handled](const UserStatusEvent&) { ++handled; };
  client.hooks().on_user_offline = [&handled](Uin) { ++handled; };
  client.hooks().on_info_reply = [&handled](const UserInfoEvent&) { ++handled; };
  if (client.connect("127.0.0.1", port_of(sender))) {
    state.SkipWithError("cannot connect on loopback");
    return;
  }
  prepare_receiver(client.fd());
  sockaddr_in own{};
  socklen_t own_size = sizeof own;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &own_size);
  connect_to(sender, ntohs(own.sin_port));
  const auto batch = make_batch();

  bool lost = false;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    state.PauseTiming();
    impl_of(client).state.seen.clear();
    fill(sender, batch);
    handled = 0;
    state.ResumeTiming();
    while (handled < kBatch && !lost) {
      pollfd ready{client.fd(), POLLIN, 0};
      if (poll(&ready, 1, 1000) != 1 || client.process() != ConnectionStatus::alive) lost = true;
    }
  }
  report_allocations(state, before);
  if (lost) state.SkipWithError("a datagram of the batch was lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
  close(sender);
}

BENCHMARK(BM_ReceivePath_Library)->UseRealTime();
BENCHMARK(BM_ReceivePath_SessionObject)->UseRealTime();
BENCHMARK(BM_ReceivePath_BareSystemCalls)->UseRealTime();

}  // namespace
}  // namespace dovetel::bench
