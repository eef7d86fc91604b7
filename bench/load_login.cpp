/*
 * Drives many logins from one thread in two ways: a crowd that logs in once with a bound on the
 * unanswered logins, and clients that log in repeatedly while each login is timed. In both, a
 * client's index is also its poller tag and its place in the state vector, so the three must keep
 * the same order. Packets are handled inside poller.wait, which records what has arrived; the loop
 * around it then decides what to send again and what to give up.
 */
#include "load_login.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include "dovetel/protocol.hpp"
#include "load_poller.hpp"

namespace dovetel::bench {

namespace {

constexpr auto kLoginResendAfter = std::chrono::seconds(2);
// Counts the first send too: a silent login goes out at about 0, 2, 4 and 6 s and is given up at
// about 8 s.
constexpr int kLoginSends = 4;
constexpr auto kLoginLimit = std::chrono::minutes(1);
// After the last login reply, acknowledging goes on until the server has
// been quiet this long.
constexpr auto kSettleQuiet = std::chrono::milliseconds(100);
constexpr auto kSettleLimit = std::chrono::seconds(2);

// The real client's resend times: the first wait before any round trip is
// measured, doubled at each resend up to a bound, and the sends in all.
constexpr auto kFirstResendAfter = std::chrono::seconds(1);
constexpr auto kLongestResendWait = std::chrono::seconds(8);
constexpr int kClientLoginSends = 6;
// A login reply not followed by the end of the stored messages: the login
// counts as done this long after it.
constexpr auto kSettleAfterReply = std::chrono::milliseconds(500);
// The command of the server's challenge: an address that acknowledges its
// number has shown that it receives what the server sends.
constexpr std::uint16_t kChallenge = 600;

// A login given up is finished but not answered. A reply that comes later sets answered and moves
// last_reply, but the login still counts as failed.
struct LoginState {
  Clock::time_point sent;
  int sends = 0;
  bool answered = false;
  bool finished = false;  // answered, or given up
};

// One client's login under way in log_in_again_and_again.
struct TimedLoginState {
  std::size_t done = 0;  // logins finished
  bool active = false;
  std::uint16_t sequence = 0;
  Clock::time_point first_sent;
  Clock::time_point next_send;
  Clock::duration wait{};
  int sends = 0;
  // Set by the acknowledgement or by the reply itself. It stops the resends, but the login can
  // still run out of time waiting for its reply.
  bool acknowledged = false;
  bool replied = false;
  Clock::time_point replied_at;
};

}  // namespace

TimedLogins log_in_again_and_again(std::vector<LoadClient>& clients, const std::string& password,
                                   std::size_t logins_each) {
  TimedLogins outcome;
  std::vector<TimedLoginState> state(clients.size());
  Poller poller;
  for (std::size_t i = 0; i < clients.size(); ++i) poller.add(clients[i].socket().fd(), i);
  auto inbox = std::make_unique<Inbox>();
  bool started = false;
  Clock::time_point first_sent{};
  Clock::time_point last_reply{};

  const auto start_login = [&](std::size_t i, Clock::time_point now) {
    TimedLoginState& s = state[i];
    // This also covers logins_each of zero: the client sends nothing and busy does not wait for
    // it.
    if (s.done >= logins_each) {
      s.active = false;
      return;
    }
    if (!started) {
      started = true;
      first_sent = now;
    }
    Outbox out(clients[i].socket());
    // A fresh state clears the flags and times of the previous login; only done is carried over.
    TimedLoginState next;
    next.done = s.done;
    next.active = true;
    next.sequence = clients[i].login(out, password);
    next.first_sent = now;
    next.wait = kFirstResendAfter;
    next.next_send = now + next.wait;
    next.sends = 1;
    s = next;
  };
  const auto finish_login = [&](std::size_t i, Clock::time_point now) {
    ++state[i].done;
    start_login(i, now);
  };
  const auto handle = [&](std::uint64_t tag) {
    const auto i = static_cast<std::size_t>(tag);
    TimedLoginState& s = state[i];
    // At most one login ends per batch, since active is then false and later packets are only
    // acknowledged. The next login starts after the loop, so the rest of this batch is not taken
    // for its answers.
    std::size_t finished = 0;
    {
      Outbox out(clients[i].socket());
      const std::size_t count = inbox->receive(clients[i].socket());
      const auto now = Clock::now();
      for (std::size_t k = 0; k < count; ++k) {
        const ServerHeader h = server_header(inbox->datagram(k));
        // Done before the active check, so that packets arriving after the client's last login are
        // still acknowledged.
        if (needs_acknowledgement(h.command)) clients[i].acknowledge(out, h.sequence);
        if (!s.active) continue;
        if (h.command == kChallenge) {
          ++outcome.challenges;
        } else if (h.command == server_cmd::ack && h.sequence == s.sequence) {
          s.acknowledged = true;
        } else if (h.command == server_cmd::login_reply && !s.replied) {
          s.replied = true;
          // A reply shows that the login arrived, even if its acknowledgement was lost.
          s.acknowledged = true;
          s.replied_at = now;
          last_reply = now;
          outcome.ms.push_back(
              std::chrono::duration<double, std::milli>(now - s.first_sent).count());
        } else if (h.command == server_cmd::force_disconnect && !s.replied) {
          ++outcome.refused;
          s.active = false;
          ++finished;
        } else if (h.command == server_cmd::x2 && s.replied) {
          s.active = false;
          ++finished;
        }
      }
    }
    // The acknowledgements above went out first: the next login follows
    // them on the same socket.
    if (finished > 0) finish_login(i, Clock::now());
  };

  const auto now = Clock::now();
  for (std::size_t i = 0; i < clients.size(); ++i) start_login(i, now);
  const auto busy = [&] {
    for (const TimedLoginState& s : state) {
      if (s.active) return true;
    }
    return false;
  };
  while (busy()) {
    poller.wait(1, handle);
    const auto at = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      TimedLoginState& s = state[i];
      if (!s.active) continue;
      if (s.replied) {
        // A login with its reply is past the resends and the time limit. It ends with x2 in handle
        // or here, so a missing x2 cannot hold the client up.
        if (at - s.replied_at >= kSettleAfterReply) finish_login(i, at);
        continue;
      }
      if (at - s.first_sent >= kTimedLoginLimit) {
        ++outcome.unanswered;
        finish_login(i, at);
        continue;
      }
      if (s.acknowledged || at < s.next_send || s.sends >= kClientLoginSends) continue;
      Outbox out(clients[i].socket());
      clients[i].login_again(out, password, s.sequence);
      ++s.sends;
      ++outcome.resent;
      // The waits grow from 1 to 2 and 4 s, so the resends follow the first send by about 1, 3 and
      // 7 s.
      s.wait = std::min<Clock::duration>(2 * s.wait, kLongestResendWait);
      s.next_send = at + s.wait;
    }
  }
  outcome.elapsed = last_reply - first_sent;
  return outcome;
}

std::vector<LoadClient> make_clients(std::uint16_t server_port, Uin first_uin, std::size_t count,
                                     int buffer_bytes) {
  std::vector<LoadClient> clients;
  clients.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto uin = static_cast<Uin>(first_uin + i);
    clients.emplace_back(server_port, uin, buffer_bytes, loopback_address_for(uin));
  }
  return clients;
}

// Each round first retires or resends old logins, then fills the window, then polls. The window
// must be at least 1: with 0 nothing is sent and the loop runs to its time limit.
LoginOutcome log_in_all(std::vector<LoadClient>& clients, const std::string& password,
                        std::size_t window) {
  LoginOutcome outcome;
  std::vector<LoginState> state(clients.size());
  Poller poller;
  for (std::size_t i = 0; i < clients.size(); ++i) poller.add(clients[i].socket().fd(), i);
  auto inbox = std::make_unique<Inbox>();

  // Logins in flight, oldest first, for their resends.
  std::deque<std::size_t> in_flight;
  std::size_t next = 0;
  std::size_t finished = 0;
  std::size_t unanswered = 0;  // sent and neither answered nor given up
  Clock::time_point first_sent{};
  Clock::time_point last_reply{};
  const auto send_login = [&](std::size_t i, Clock::time_point now) {
    Outbox out(clients[i].socket());
    clients[i].login(out, password);
    state[i].sent = now;
    ++state[i].sends;
    // A resent login joins the back with its new time, which keeps the queue sorted by sent.
    in_flight.push_back(i);
  };
  const auto handle = [&](std::uint64_t tag) {
    const auto i = static_cast<std::size_t>(tag);
    Outbox out(clients[i].socket());
    const std::size_t count = inbox->receive(clients[i].socket());
    for (std::size_t k = 0; k < count; ++k) {
      const ServerHeader h = server_header(inbox->datagram(k));
      if (needs_acknowledgement(h.command)) clients[i].acknowledge(out, h.sequence);
      if (h.command == server_cmd::login_reply && !state[i].answered) {
        state[i].answered = true;
        last_reply = Clock::now();
        if (!state[i].finished) {
          state[i].finished = true;
          ++finished;
          --unanswered;
          ++outcome.logged_in;
        }
      }
    }
  };

  const auto limit = Clock::now() + kLoginLimit;
  while (finished < clients.size() && Clock::now() < limit) {
    const auto now = Clock::now();
    // Old logins first: answered ones leave, silent ones go out again.
    while (!in_flight.empty()) {
      const std::size_t i = in_flight.front();
      // A reply does not search the queue; its login stays there until it reaches the front.
      if (state[i].finished) {
        in_flight.pop_front();
        continue;
      }
      // Those behind were sent no earlier, so none of them is due either.
      if (now - state[i].sent < kLoginResendAfter) break;
      in_flight.pop_front();
      if (state[i].sends >= kLoginSends) {
        state[i].finished = true;
        ++finished;
        // Giving up makes room in the window for a new login. A resend leaves this count alone, as
        // its login already holds a place.
        --unanswered;
        continue;
      }
      ++outcome.resent;
      send_login(i, now);
    }
    // With a window of 2, the first round sends logins 0 and 1; once 1 is answered, the next sends
    // 2 while 0 still waits.
    while (unanswered < window && next < clients.size()) {
      if (next == 0) first_sent = now;
      ++unanswered;
      send_login(next++, now);
    }
    poller.wait(10, handle);
  }
  outcome.elapsed = last_reply - first_sent;
  // Besides the logins given up, this counts those still waiting or not yet sent when the time
  // limit came.
  outcome.failed = clients.size() - outcome.logged_in;

  const auto settle_end = Clock::now() + kSettleLimit;
  // Each arrival restarts the quiet time, so settle_end is what ends the loop if the server keeps
  // sending.
  for (auto quiet_since = Clock::now(); Clock::now() < settle_end;) {
    if (poller.wait(10, handle) > 0) {
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= kSettleQuiet) {
      break;
    }
  }
  return outcome;
}

}  // namespace dovetel::bench
