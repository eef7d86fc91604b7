#include "load_login.hpp"

#include <deque>
#include <memory>

#include "dovetel/protocol.hpp"
#include "load_poller.hpp"

namespace dovetel::bench {

namespace {

constexpr auto kLoginResendAfter = std::chrono::seconds(2);
constexpr int kLoginSends = 4;
constexpr auto kLoginLimit = std::chrono::minutes(1);
// After the last login reply, acknowledging goes on until the server has
// been quiet this long.
constexpr auto kSettleQuiet = std::chrono::milliseconds(100);
constexpr auto kSettleLimit = std::chrono::seconds(2);

struct LoginState {
  Clock::time_point sent;
  int sends = 0;
  bool answered = false;
  bool finished = false;  // answered, or given up
};

}  // namespace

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
      if (state[i].finished) {
        in_flight.pop_front();
        continue;
      }
      if (now - state[i].sent < kLoginResendAfter) break;
      in_flight.pop_front();
      if (state[i].sends >= kLoginSends) {
        state[i].finished = true;
        ++finished;
        --unanswered;
        continue;
      }
      ++outcome.resent;
      send_login(i, now);
    }
    while (unanswered < window && next < clients.size()) {
      if (next == 0) first_sent = now;
      ++unanswered;
      send_login(next++, now);
    }
    poller.wait(10, handle);
  }
  outcome.elapsed = last_reply - first_sent;
  outcome.failed = clients.size() - outcome.logged_in;

  const auto settle_end = Clock::now() + kSettleLimit;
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
