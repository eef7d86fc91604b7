// The clock of a session whose calls wait (the global API's register_account
// and connect_server; Session::connect_and_wait and register_account): time
// that skips ahead to the session's next deadline whenever it is read while
// the session is idle. A wait of seconds passes at once, and each deadline
// is met exactly, so a test can pin the waits to the millisecond.
//
// A waiting loop reads the session's clock just before it waits, to know
// for how long; that read finds the deadline reached, and the loop does not
// wait. Idle means that none of the session's descriptors is ready for what
// it is watched for: what has arrived is handled before any time passes, as
// it would be during a real wait.
//
// The test plays the other side from inside the reads: on_read runs at each
// one before anything else (take what the session sent, answer it), and
// steps scheduled with every() run when time reaches them: time stops at
// each on its way to the session's deadline. before_skip runs before time
// moves on, for a peer whose handling of what was sent must be seen first
// (a server in another process). Reads made from inside these calls see the
// time as it stands.
//
// Time moves only while the session has a deadline ahead: a read made
// while it takes a packet into its table, before the packet's deadline is
// set, or while nothing is pending at all, leaves it where it is. A read
// made while the session handles the last datagram that waited is idle as
// well, and may move the time on: what the session measures itself (the
// elapsed time of on_acked) is not to be pinned on this clock.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "dovetel/session.hpp"

namespace dovetel::test {

class SkipAheadClock {
 public:
  // The session whose descriptors and deadlines move the time. It starts a
  // year ahead of the system's clock: a wait measured on the system's clock
  // instead of the session's would be a long real one.
  explicit SkipAheadClock(Session& session)
      : session_(session), now_(Clock::now() + std::chrono::hours(24 * 365)), start_(now_) {}
  SkipAheadClock(const SkipAheadClock&) = delete;
  SkipAheadClock& operator=(const SkipAheadClock&) = delete;

  // For Session::set_clock; the clock must outlive its use.
  TimeSource source() {
    return [this] { return read(); };
  }

  Clock::time_point now() const { return now_; }
  Clock::duration elapsed() const { return now_ - start_; }
  // How often time has moved on.
  int skips() const { return skips_; }

  std::function<void()> on_read;
  std::function<void()> before_skip;
  // Runs `step` each `interval` from now on.
  void every(Clock::duration interval, std::function<void()> step) {
    steps_.push_back({now_ + interval, interval, std::move(step)});
  }

 private:
  struct Step {
    Clock::time_point next;
    Clock::duration interval;
    std::function<void()> run;
  };

  Clock::time_point read() {
    if (reading_) return now_;
    reading_ = true;
    if (on_read) on_read();
    // Time passes only while the session waits for a deadline of its own;
    // the test's steps come in between.
    const Clock::time_point deadline = session_.next_deadline();
    if (deadline != Clock::time_point::max() && deadline > now_) {
      if (before_skip) before_skip();
      if (idle()) {
        now_ = std::min(deadline, next_step());
        ++skips_;
        run_due_steps();
      }
    }
    reading_ = false;
    return now_;
  }

  bool idle() const {
    Session::SocketInterest interests[Session::kMaxSockets];
    const std::size_t n = session_.sockets(interests, Session::kMaxSockets);
    std::vector<pollfd> watched;
    for (std::size_t i = 0; i < n; ++i) {
      const short events =
          static_cast<short>((interests[i].read ? POLLIN : 0) | (interests[i].write ? POLLOUT : 0));
      watched.push_back({interests[i].fd, events, 0});
    }
    return watched.empty() || poll(watched.data(), watched.size(), 0) == 0;
  }

  Clock::time_point next_step() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Step& s : steps_) next = std::min(next, s.next);
    return next;
  }

  void run_due_steps() {
    for (Step& s : steps_) {
      while (s.next <= now_) {
        s.run();
        s.next += s.interval;
      }
    }
  }

  Session& session_;
  Clock::time_point now_;
  Clock::time_point start_;
  int skips_ = 0;
  bool reading_ = false;
  std::vector<Step> steps_;
};

}  // namespace dovetel::test
