// Figure b: text messages relayed between online clients, against the floor
// of a bare forwarding loop driven the same way.
//
// Pairs of logged-in clients: each sender keeps up to `window` messages
// unacknowledged by the server and sends the next as each acknowledgement
// comes back; nothing is sent again. Each recipient acknowledges every
// message it gets, and a message counts when it reaches its recipient. Per
// message the server reads two datagrams (the message, the recipient's
// acknowledgement) and sends two (its acknowledgement, the message).
//
// The floor: the same senders and recipients send the same datagrams to a
// thread that reads each and sends it on to one fixed socket, the sink. A
// message counts, and frees its sender's slot, when it reaches the sink;
// its recipient then sends a 10-byte acknowledgement the same way. So the
// loop also reads two datagrams and sends two per message, of the same
// sizes, and does nothing else. The server's processor time over the relay
// rounds tells whether it waits for the processor or for something else.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "dovetel/protocol.hpp"
#include "load_accounts.hpp"
#include "load_figures.hpp"
#include "load_login.hpp"
#include "load_poller.hpp"
#include "load_report.hpp"
#include "load_server.hpp"
#include "load_window.hpp"
#include "udp_floor.hpp"

namespace dovetel::bench {

namespace {

// A message unacknowledged this long leaves its sender's window, lost (an
// answer takes well under a millisecond; a lost slot must not idle long).
constexpr auto kGiveUpAfter = std::chrono::milliseconds(500);
constexpr auto kExpiryCheck = std::chrono::milliseconds(100);
constexpr auto kRunLimit = std::chrono::seconds(30);
// With everything sent and nothing in a window, a round ends once no
// message has arrived for this long, or at once when all have.
constexpr auto kQuietEnd = std::chrono::milliseconds(500);
constexpr int kSocketBuffer = 4 << 20;

// Message number `number`: its number, a space, and filler up to length.
std::string numbered_text(std::size_t number, std::size_t length) {
  std::string text = std::to_string(number);
  text.push_back(' ');
  if (text.size() < length) text.append(length - text.size(), 'r');
  return text;
}

struct RelayRun {
  std::size_t delivered = 0;
  std::size_t lost = 0;     // left a window unacknowledged
  std::size_t wrong = 0;    // arrived from another sender or with a number never sent
  std::uint64_t drops = 0;  // datagrams the server (or the loop) dropped, its buffer full
  Clock::duration elapsed{};

  double rate() const { return per_second(delivered, elapsed); }
};

// The senders' windows and what reached the recipients: the same
// bookkeeping for the relay and for the floor.
class RelayBook {
 public:
  RelayBook(std::vector<LoadClient>& senders, std::vector<LoadClient>& recipients,
            const LoadSettings& settings)
      : senders_(senders),
        recipients_(recipients),
        window_(settings.window),
        text_length_(settings.text_length),
        quota_((settings.messages + senders.size() - 1) / senders.size()),
        pairs_(senders.size()) {
    for (Pair& p : pairs_) p.delivered.assign(quota_, false);
  }

  // Sends messages until the pair's window is full or its quota is sent.
  void refill(std::size_t pair, Outbox& out) {
    Pair& p = pairs_[pair];
    const auto now = Clock::now();
    while (p.outstanding.size() < window_ && p.sent < quota_) {
      if (!started_) {
        started_ = true;
        first_sent_ = now;
        last_event_ = now;
      }
      const std::uint16_t sequence =
          senders_[pair].message(out, recipients_[pair].uin(), numbered_text(p.sent, text_length_));
      p.outstanding.sent(sequence, now);
      ++p.sent;
    }
  }

  // Message `sequence` of the pair's sender was taken: its slot is free.
  void accepted(std::size_t pair, std::uint16_t sequence) {
    pairs_[pair].outstanding.acknowledged(sequence);
  }

  // A message reached the pair's recipient from `from` with this text.
  void delivered(std::size_t pair, Uin from, const char* text) {
    Pair& p = pairs_[pair];
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), number);
    if (from != senders_[pair].uin() || error != std::errc() || *end != ' ' || number >= quota_) {
      ++run_.wrong;
      return;
    }
    if (p.delivered[number]) return;  // a copy sent again
    p.delivered[number] = true;
    ++run_.delivered;
    last_delivery_ = Clock::now();
    last_event_ = last_delivery_;
  }

  // Frees the slots of messages unacknowledged for too long.
  void expire(Clock::time_point now) {
    for (Pair& p : pairs_) run_.lost += p.outstanding.expire(now - kGiveUpAfter);
  }

  bool finished(Clock::time_point now) const {
    for (const Pair& p : pairs_) {
      if (p.sent < quota_ || !p.outstanding.empty()) return false;
    }
    return run_.delivered >= quota_ * pairs_.size() || now - last_event_ > kQuietEnd;
  }

  RelayRun result() const {
    RelayRun out = run_;
    out.elapsed = last_delivery_ - first_sent_;
    return out;
  }

  std::size_t pairs() const { return pairs_.size(); }

 private:
  struct Pair {
    SendWindow outstanding;
    std::size_t sent = 0;
    std::vector<bool> delivered;  // by message number
  };

  std::vector<LoadClient>& senders_;
  std::vector<LoadClient>& recipients_;
  std::size_t window_;
  std::size_t text_length_;
  std::size_t quota_;  // messages per sender
  std::vector<Pair> pairs_;
  RelayRun run_;
  bool started_ = false;
  Clock::time_point first_sent_{};
  Clock::time_point last_delivery_{};
  Clock::time_point last_event_{};
};

// Runs a round to its end: refills windows at the start, frees lost slots
// now and then, and calls poll() for each wait.
template <typename Poll>
RelayRun run_round(RelayBook& book, std::vector<LoadClient>& senders, std::uint16_t port,
                   Poll&& poll) {
  const std::uint64_t drops_before = drops_at(port);
  for (std::size_t i = 0; i < book.pairs(); ++i) {
    Outbox out(senders[i].socket());
    book.refill(i, out);
  }
  const auto limit = Clock::now() + kRunLimit;
  auto next_expiry = Clock::now() + kExpiryCheck;
  for (auto now = Clock::now(); !book.finished(now) && now < limit; now = Clock::now()) {
    poll();
    if (now >= next_expiry) {
      book.expire(now);
      for (std::size_t i = 0; i < book.pairs(); ++i) {
        Outbox out(senders[i].socket());
        book.refill(i, out);
      }
      next_expiry = now + kExpiryCheck;
    }
  }
  RelayRun run = book.result();
  run.drops = drops_at(port) - drops_before;
  return run;
}

// One round through dovetel-server, whose clients are logged in.
RelayRun relay_round(std::uint16_t server_port, std::vector<LoadClient>& senders,
                     std::vector<LoadClient>& recipients, const LoadSettings& settings) {
  RelayBook book(senders, recipients, settings);
  Poller poller;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    poller.add(senders[i].socket().fd(), 2 * i);
    poller.add(recipients[i].socket().fd(), 2 * i + 1);
  }
  auto inbox = std::make_unique<Inbox>();
  const auto handle = [&](std::uint64_t tag) {
    const auto pair = static_cast<std::size_t>(tag / 2);
    LoadClient& client = tag % 2 == 0 ? senders[pair] : recipients[pair];
    Outbox out(client.socket());
    const std::size_t count = inbox->receive(client.socket());
    for (std::size_t k = 0; k < count; ++k) {
      ByteReader in = inbox->datagram(k);
      const ServerHeader h = server_header(in);
      if (h.command == server_cmd::ack) {
        if (tag % 2 == 0) book.accepted(pair, h.sequence);
        continue;
      }
      if (needs_acknowledgement(h.command)) client.acknowledge(out, h.sequence);
      if (h.command == server_cmd::online_message && tag % 2 == 1) {
        // Sender, type, the text.
        in.seek(kServerHeaderSize);
        const Uin from = in.u32();
        in.u16();
        if (const char* text = in.text()) book.delivered(pair, from, text);
      }
    }
    if (tag % 2 == 0) book.refill(pair, out);
  };
  return run_round(book, senders, server_port, [&] { poller.wait(5, handle); });
}

// One round through the bare forwarding loop.
RelayRun floor_round(const LoadSettings& settings) {
  LoadSocket sink(0, kSocketBuffer);
  ForwardingLoop loop(sink.local_port());
  std::vector<LoadClient> senders =
      make_clients(loop.port(), kFirstCheap, settings.pairs, kSocketBuffer);
  std::vector<LoadClient> recipients = make_clients(
      loop.port(), static_cast<Uin>(kFirstCheap + settings.pairs), settings.pairs, kSocketBuffer);
  RelayBook book(senders, recipients, settings);
  Poller poller;
  poller.add(sink.fd(), 0);
  auto inbox = std::make_unique<Inbox>();
  std::vector<std::vector<std::uint16_t>> acks_due(settings.pairs);
  const auto handle = [&](std::uint64_t) {
    const std::size_t count = inbox->receive(sink);
    for (std::size_t k = 0; k < count; ++k) {
      ByteReader in = inbox->datagram(k);
      // Acknowledgements end here; messages count and are acknowledged.
      if (in.u16_at(2) != client_cmd::send_message) continue;
      const Uin from = in.u32_at(6);
      const std::size_t pair = from - kFirstCheap;
      if (from < kFirstCheap || pair >= settings.pairs) continue;
      const std::uint16_t sequence = in.u16_at(4);
      book.accepted(pair, sequence);
      // Recipient and type come before the text.
      in.seek(kMessageHeaderSize - 2);
      if (const char* text = in.text()) book.delivered(pair, from, text);
      acks_due[pair].push_back(sequence);
    }
    for (std::size_t pair = 0; pair < settings.pairs; ++pair) {
      if (acks_due[pair].empty()) continue;
      {
        Outbox out(recipients[pair].socket());
        for (const std::uint16_t sequence : acks_due[pair]) {
          recipients[pair].acknowledge(out, sequence);
        }
      }
      acks_due[pair].clear();
      Outbox out(senders[pair].socket());
      book.refill(pair, out);
    }
  };
  return run_round(book, senders, loop.port(), [&] { poller.wait(5, handle); });
}

// The round whose rate is the median.
RelayRun median(std::vector<RelayRun> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const RelayRun& a, const RelayRun& b) { return a.rate() < b.rate(); });
  return runs[runs.size() / 2];
}

std::string listed(const std::vector<double>& values, int decimals) {
  std::string out;
  for (const double v : values) out += (out.empty() ? "" : ", ") + thousands(v, decimals);
  return out;
}

std::vector<double> rates(const std::vector<RelayRun>& runs) {
  std::vector<double> out;
  for (const RelayRun& r : runs) out.push_back(r.rate());
  return out;
}

}  // namespace

void measure_relay(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "relay");
  AccountPlan plan;
  plan.first_cheap = kFirstCheap;
  plan.cheap_accounts = 2 * settings.pairs;
  prepare_accounts(settings.server, dir, settings.password, plan);
  ServerChild server(settings.server, dir, settings.server_args);
  std::vector<LoadClient> senders =
      make_clients(server.port(), kFirstCheap, settings.pairs, kSocketBuffer);
  std::vector<LoadClient> recipients = make_clients(
      server.port(), static_cast<Uin>(kFirstCheap + settings.pairs), settings.pairs, kSocketBuffer);
  log_in_all(senders, settings.password, settings.pairs);
  log_in_all(recipients, settings.password, settings.pairs);

  // Relay and floor in turn, so that both meet the same background load;
  // each round's ratio compares two runs made back to back.
  std::vector<RelayRun> relay;
  std::vector<RelayRun> bare;
  // The server's processor time over the relay rounds alone, against their
  // wall time: whether the relay waits for the processor or for something
  // else (its commits to disk).
  double server_cpu = 0;
  Clock::duration relay_wall{};
  for (std::size_t round = 0; round < std::max<std::size_t>(settings.rounds, 1); ++round) {
    const double cpu_before = server.cpu_seconds();
    const auto wall_before = Clock::now();
    relay.push_back(relay_round(server.port(), senders, recipients, settings));
    relay_wall += Clock::now() - wall_before;
    server_cpu += server.cpu_seconds() - cpu_before;
    bare.push_back(floor_round(settings));
  }
  std::size_t relayed = 0;
  for (const RelayRun& r : relay) relayed += r.delivered;
  const std::string shape = thousands(static_cast<double>(settings.pairs)) + " pairs, window " +
                            thousands(static_cast<double>(settings.window)) + ", " +
                            thousands(static_cast<double>(settings.text_length)) +
                            "-character texts, " +
                            thousands(static_cast<double>(settings.messages)) + " messages a round";
  std::vector<double> ratios;
  for (std::size_t round = 0; round < relay.size(); ++round) {
    ratios.push_back(bare[round].rate() > 0 ? relay[round].rate() / bare[round].rate() : 0);
  }
  const std::string relay_rates = listed(rates(relay), 0);
  const std::string floor_rates = listed(rates(bare), 0);
  const std::string round_ratios = listed(ratios, 2);
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  const RelayRun relay_median = median(relay);
  const RelayRun floor_median = median(bare);
  const auto losses = [](const RelayRun& r) {
    return thousands(static_cast<double>(r.lost)) + " lost, " +
           thousands(static_cast<double>(r.wrong)) + " wrong, " +
           thousands(static_cast<double>(r.drops)) + " dropped by a full receive buffer";
  };
  const double wall_seconds = std::chrono::duration<double>(relay_wall).count();
  print_figure("b. online relay: " + thousands(relay_median.rate()) +
               " messages/s delivered (median of " + relay_rates + "; " + shape + "; " +
               losses(relay_median) + ")");
  print_figure("b. server CPU over the relay rounds: " + thousands(server_cpu, 2) + " s in " +
               thousands(wall_seconds, 2) + " s (" +
               thousands(wall_seconds > 0 ? 100 * server_cpu / wall_seconds : 0, 0) +
               "% of a processor), " +
               thousands(relayed > 0 ? 1e6 * server_cpu / static_cast<double>(relayed) : 0, 1) +
               " microseconds a message");
  print_figure("b. bare forwarding loop (one thread, recvfrom + sendto), driven the same way: " +
               thousands(floor_median.rate()) + " messages/s (median of " + floor_rates + "; " +
               losses(floor_median) + ")");
  print_figure("b. relay/floor: " + thousands(ratio, 3) + " (median of the rounds' " +
               round_ratios + "; " + goal(">= 0.5", ratio >= 0.5) + ")");
}

}  // namespace dovetel::bench
