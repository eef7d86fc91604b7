// Figure d: how long logged-in clients wait for the server's
// acknowledgements while someone keeps trying passwords. A set of clients
// sends at a modest rate, keep-alives and messages to one another in turn,
// and times each packet from its sending to the server's acknowledgement of
// its number; first undisturbed, then while an attacker sends wrong-password
// logins for an existing account (with the server's own, slow hash), each
// from another source port. Nothing is sent again: a packet whose
// acknowledgement has not come a few seconds after the end is unanswered.
#include <memory>
#include <unordered_map>

#include "dovetel/protocol.hpp"
#include "load_accounts.hpp"
#include "load_figures.hpp"
#include "load_login.hpp"
#include "load_poller.hpp"
#include "load_report.hpp"
#include "load_server.hpp"

namespace dovetel::bench {

namespace {

constexpr std::size_t kAttackSockets = 64;
constexpr std::size_t kTextLength = 20;
constexpr auto kAnswerWait = std::chrono::seconds(3);

// The values index latencies, drops_from and drops, so they must stay 0 and 1 in step with those
// two-element arrays.
enum Phase { kQuiet = 0, kAttacked = 1 };

// The phase is the one the packet was sent in, so an acknowledgement that comes after the attack
// has begun still counts for the quiet phase.
struct Sent {
  Clock::time_point at;
  Phase phase;
};

// next_send is the scheduled time, not the time of the last send; count picks the kind of packet,
// even for a keep-alive and odd for a message.
struct Talker {
  std::unordered_map<std::uint16_t, Sent> unanswered;  // by sequence number
  Clock::time_point next_send;
  std::size_t count = 0;
};

// Converts to whole clock ticks and drops the remainder: 1.0 / 300 becomes 3,333,333 ns on a clock
// that ticks in nanoseconds.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// One thread does everything: each round sends what is due and then polls for arrivals. The two
// phases last phase_seconds each, without a break between them. Both rates are divisors here, so
// they must be above zero.
void measure_latency(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "latency");
  AccountPlan plan;
  plan.slow_accounts = 1;
  plan.first_cheap = kFirstCheap;
  plan.cheap_accounts = settings.latency_clients;
  const Uin target = prepare_accounts(settings.server, dir, settings.password, plan).front();
  ServerChild server(settings.server, dir, settings.server_args);
  std::vector<LoadClient> clients =
      make_clients(server.port(), kFirstCheap, settings.latency_clients, 1 << 20);
  log_in_all(clients, settings.password, clients.size());
  std::vector<LoadClient> attackers;
  attackers.reserve(kAttackSockets);
  for (std::size_t i = 0; i < kAttackSockets; ++i) attackers.emplace_back(server.port(), target);

  const std::size_t n = clients.size();
  Poller poller;
  for (std::size_t i = 0; i < n; ++i) poller.add(clients[i].socket().fd(), i);
  // Tags below n are clients and tags from n up are attackers: with 100 clients, attacker 3 has
  // tag 103, and handle subtracts n to find it.
  for (std::size_t i = 0; i < kAttackSockets; ++i) poller.add(attackers[i].socket().fd(), n + i);
  auto inbox = std::make_unique<Inbox>();

  const Clock::duration interval = seconds(1.0 / settings.latency_rate);
  const Clock::duration attack_interval = seconds(1.0 / settings.attack_rate);
  const auto start = Clock::now();
  const auto attack_start = start + seconds(settings.phase_seconds);
  const auto end = attack_start + seconds(settings.phase_seconds);
  std::vector<Talker> talkers(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Spreads the first sends over one interval so that the clients do not send in bursts: 4
    // clients at 100 ms start at 0, 25, 50 and 75 ms.
    talkers[i].next_send = start + interval * static_cast<long>(i) / static_cast<long>(n);
  }
  Latencies latencies[2];
  std::size_t attack_logins = 0;
  std::size_t attack_refusals = 0;
  const std::string text(kTextLength, 't');

  const auto handle = [&](std::uint64_t tag) {
    if (tag >= n) {
      // The attacker acknowledges nothing; it only counts the refusals.
      LoadClient& attacker = attackers[tag - n];
      const std::size_t count = inbox->receive(attacker.socket());
      for (std::size_t k = 0; k < count; ++k) {
        if (server_header(inbox->datagram(k)).command == server_cmd::force_disconnect) {
          ++attack_refusals;
        }
      }
      return;
    }
    LoadClient& client = clients[tag];
    Talker& talker = talkers[tag];
    Outbox out(client.socket());
    const std::size_t count = inbox->receive(client.socket());
    // One time serves the whole batch, read right after receiving, so that the work on its packets
    // does not add to the latencies.
    const auto now = Clock::now();
    for (std::size_t k = 0; k < count; ++k) {
      const ServerHeader h = server_header(inbox->datagram(k));
      if (h.command == server_cmd::ack) {
        const auto it = talker.unanswered.find(h.sequence);
        // The number is unknown when the acknowledgement is a repeat or belongs to a login sent
        // before the timing; neither is a sample.
        if (it == talker.unanswered.end()) continue;
        latencies[it->second.phase].ms.push_back(
            std::chrono::duration<double, std::milli>(now - it->second.at).count());
        talker.unanswered.erase(it);
      } else if (needs_acknowledgement(h.command)) {
        client.acknowledge(out, h.sequence);
      }
    }
  };

  auto next_attack = attack_start;
  // The server's drops, counted from the start of each phase.
  std::uint64_t drops_from[2] = {drops_at(server.port()), 0};
  bool attack_started = false;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const Phase phase = now < attack_start ? kQuiet : kAttacked;
    if (phase == kAttacked && !attack_started) {
      attack_started = true;
      // Read once, before the first attack login goes out: this one value ends the quiet count and
      // begins the attacked one.
      drops_from[kAttacked] = drops_at(server.port());
    }
    for (std::size_t i = 0; i < n; ++i) {
      Talker& talker = talkers[i];
      if (talker.next_send > now) continue;
      Outbox out(clients[i].socket());
      // Keep-alives and messages to the next client in turn.
      const std::uint16_t sequence =
          talker.count++ % 2 == 0 ? clients[i].bare(out, client_cmd::keep_alive)
                                  : clients[i].message(out, clients[(i + 1) % n].uin(), text);
      // Sending before the clock is read keeps the preparation out of the latency. The
      // acknowledgement cannot be handled before its entry exists, since handle runs only inside
      // poller.wait.
      out.flush();
      talker.unanswered[sequence] = Sent{Clock::now(), phase};
      // Stepping from the scheduled time, not from now, keeps the average rate when a round runs
      // late; overdue packets then go out one per round.
      talker.next_send += interval;
    }
    // Here all overdue logins go out in one round: at 200 logins/s, a round 12 ms past next_attack
    // sends three, those due at 0, 5 and 10 ms.
    while (phase == kAttacked && next_attack <= now) {
      LoadClient& attacker = attackers[attack_logins++ % kAttackSockets];
      Outbox out(attacker.socket());
      attacker.login(out, settings.wrong_password);
      next_attack += attack_interval;
    }
    poller.wait(1, handle);
  }
  // Only the clients' packets can end this wait early, so attack_refusals covers just the refusals
  // read until then.
  const auto answer_limit = Clock::now() + kAnswerWait;
  const auto all_answered = [&] {
    for (const Talker& t : talkers) {
      if (!t.unanswered.empty()) return false;
    }
    return true;
  };
  while (!all_answered() && Clock::now() < answer_limit) poller.wait(10, handle);
  for (const Talker& t : talkers) {
    for (const auto& [sequence, sent] : t.unanswered) ++latencies[sent.phase].unanswered;
  }
  // Readings of 10 at the start, 12 at the attack and 40 now give 2 and 28; the second includes
  // drops during the wait for late answers.
  const std::uint64_t drops[2] = {drops_from[kAttacked] - drops_from[kQuiet],
                                  drops_at(server.port()) - drops_from[kAttacked]};

  const std::string who = thousands(static_cast<double>(n)) + " clients sending " +
                          thousands(settings.latency_rate, 0) + " packets/s each";
  print_figure(
      "d. acknowledgement latency, " + who + ", no attack: " + describe(latencies[kQuiet]) + "; " +
      thousands(static_cast<double>(drops[kQuiet])) + " dropped by the server's full buffer");
  print_figure(
      "d. acknowledgement latency, " + who + ", while " + thousands(settings.attack_rate, 0) +
      " wrong-password logins/s arrive for a yescrypt account from " +
      thousands(static_cast<double>(kAttackSockets)) + " ports in turn: " +
      describe(latencies[kAttacked]) + "; " + thousands(static_cast<double>(attack_logins)) +
      " attack logins sent, " + thousands(static_cast<double>(attack_refusals)) +
      " refused by the end (the rest never answered), " +
      thousands(static_cast<double>(drops[kAttacked])) + " dropped by the server's full buffer");
}

}  // namespace dovetel::bench
