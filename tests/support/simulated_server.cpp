#include "simulated_server.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace dovetel::test {

std::string SimulatedServer::config_lines() const {
  return "icqhost=127.0.0.1\nicqport=" + std::to_string(port()) + "\n";
}

void SimulatedServer::send_raw(const Bytes& datagram) {
  if (closed_) return;
  if (peer_) {
    peer_->send(datagram);
  } else if (link_ != nullptr) {
    link_->send(datagram);
  }
}

void SimulatedServer::close() {
  closed_ = true;
  if (peer_) peer_->close();
  if (link_ != nullptr) link_->close_far_end();
}

void SimulatedServer::reopen() {
  closed_ = false;
  if (link_ != nullptr) link_->reopen_far_end();
}

void SimulatedServer::listen_on_loopback() { peer_ = std::make_unique<LoopbackPeer>(); }

ProgramResult SimulatedServer::serve(ProgramRun& program, int timeout_ms) {
  if (!peer_) return program.finish(timeout_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto take = [&](int wait_ms) {
    auto datagram = closed_ ? std::nullopt : peer_->receive(wait_ms);
    if (!datagram) return false;
    handle(*datagram);
    return true;
  };
  auto next_tick = Clock::now();
  // Each turn waits on the program's next datagram for at most a tick; a
  // closed server leaves the rest to the wait for the exit.
  while (!closed_ && program.running() && Clock::now() < deadline) {
    take(static_cast<int>(kTickInterval.count()));
    if (ticks() && Clock::now() >= next_tick) {
      on_tick();
      next_tick = Clock::now() + kTickInterval;
    }
  }
  // Datagrams sent just before the exit are queued already.
  for (int i = 0; i < 10000 && take(0); ++i) {
  }
  const auto left_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return program.finish(static_cast<int>(std::max<long>(left_ms.count(), 1000)));
}

void SimulatedServer::attach(MemoryLink& link, ManualClock& clock) {
  link_ = &link;
  clock_ = &clock;
}

void SimulatedServer::take_sent() {
  // Once closed, the link itself refuses what the client sends.
  for (const Bytes& datagram : link_->take_sent()) {
    if (!closed_) handle(datagram);
  }
}

Clock::time_point SimulatedServer::next_tick() const {
  if (!ticks()) return Clock::time_point::max();
  return tick_scheduled_ ? next_tick_ : clock_->now;
}

void SimulatedServer::run_tick() {
  next_tick_ = clock_->now + kTickInterval;
  tick_scheduled_ = true;
  on_tick();
}

}  // namespace dovetel::test
