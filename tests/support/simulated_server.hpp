// A scripted server for runs of the program. Inside the test process it is
// the server end of an in-memory link: the client's datagrams reach
// handle() when the loop that runs the client hands them over (take_sent),
// and what the server sends waits on the link for the client. Time is the
// test's manual clock, moved only by that loop, so nothing here waits.
//
// For the few tests of the real program as a child process, the same
// server listens on a loopback UDP socket instead (listen_on_loopback) and
// serves the program in real time until it exits (serve).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "loopback_peer.hpp"
#include "manual_clock.hpp"
#include "memory_link.hpp"
#include "program_run.hpp"

namespace dovetel::test {

class SimulatedServer {
 public:
  // The port the server is said to listen on: what config_lines() names.
  static constexpr std::uint16_t kPort = 40000;
  // Ticks, for packets the server sends of its own accord, come this often.
  static constexpr std::chrono::milliseconds kTickInterval{50};

  SimulatedServer() = default;
  virtual ~SimulatedServer() = default;
  SimulatedServer(const SimulatedServer&) = delete;
  SimulatedServer& operator=(const SimulatedServer&) = delete;

  std::uint16_t port() const { return peer_ ? peer_->port() : kPort; }
  // The lines of a .dovetelrc that point the program at this server.
  std::string config_lines() const;

  // Sends bytes as they are.
  void send_raw(const Bytes& datagram);
  // Stops answering at all, as a closed socket: the next datagram the
  // client sends draws a refusal, which its next read reports.
  void close();
  bool closed() const { return closed_; }
  // Listens again after close(), as a restarted server.
  void reopen();
  // The time on the clock the client runs on.
  Clock::time_point now() const { return clock_ != nullptr ? clock_->now : Clock::now(); }

  // --- A real program as a child process ----------------------------------
  // From now on the server is a loopback UDP socket; call it before
  // config_lines().
  void listen_on_loopback();
  // Serves until the program has exited, then takes what it sent last;
  // returns the program's result. Without listen_on_loopback, only waits
  // for the exit.
  ProgramResult serve(ProgramRun& program, int timeout_ms = 120000);

  // --- For the loop that runs the client ---------------------------------
  void attach(MemoryLink& link, ManualClock& clock);
  // Hands every datagram the client sent since the last call to handle(),
  // in order (a closed server takes none).
  void take_sent();
  // Something waits for the client: a datagram or a refusal.
  bool readable() const {
    return link_->waiting_for_client() > 0 || link_->receive_error_pending();
  }
  // The next tick, once the server ticks at all; max() otherwise.
  Clock::time_point next_tick() const;
  // Runs the tick that is due and schedules the next one.
  void run_tick();

 protected:
  // One datagram from the client.
  virtual void handle(const Bytes& datagram) = 0;
  // Whether the server ticks yet, and what it does on a tick.
  virtual bool ticks() const { return false; }
  virtual void on_tick() {}

 private:
  std::unique_ptr<LoopbackPeer> peer_;
  MemoryLink* link_ = nullptr;
  ManualClock* clock_ = nullptr;
  Clock::time_point next_tick_{};
  bool tick_scheduled_ = false;
  bool closed_ = false;
};

}  // namespace dovetel::test
