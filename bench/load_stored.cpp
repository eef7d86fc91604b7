// Figure c: messages to users who are offline, which the server keeps in
// its database. A message counts when the server's acknowledgement arrives
// (the server acknowledges a stored message once it is committed, or soon
// will be). A few logged-in senders each keep up to `window` messages
// unacknowledged; the recipients take turns, so that no mailbox fills.
#include <memory>

#include "dovetel/protocol.hpp"
#include "load_accounts.hpp"
#include "load_figures.hpp"
#include "load_login.hpp"
#include "load_poller.hpp"
#include "load_report.hpp"
#include "load_server.hpp"
#include "load_window.hpp"

namespace dovetel::bench {

namespace {

// The accounts are consecutive UINs from kFirstCheap: the first 4 send, the next 8 receive. Only
// the senders get clients and log in, so the recipients stay offline for the whole run.
constexpr std::size_t kSenders = 4;
constexpr std::size_t kOfflineRecipients = 8;
// Committing takes its time on a disk; a message unacknowledged this long
// is taken for lost.
constexpr auto kStoredGiveUpAfter = std::chrono::seconds(3);
constexpr auto kStoredRunLimit = std::chrono::seconds(60);

// `sent` counts towards the quota whether or not the message is ever acknowledged, so a lost
// message is not replaced by another.
struct Sender {
  SendWindow window;
  std::size_t sent = 0;
};

}  // namespace

void measure_stored(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "stored");
  AccountPlan plan;
  plan.first_cheap = kFirstCheap;
  plan.cheap_accounts = kSenders + kOfflineRecipients;
  prepare_accounts(settings.server, dir, settings.password, plan);
  ServerChild server(settings.server, dir, settings.server_args);
  std::vector<LoadClient> clients = make_clients(server.port(), kFirstCheap, kSenders, 1 << 20);
  log_in_all(clients, settings.password, kSenders);

  // Rounded up so that the senders together send at least settings.stored: 10001 gives 2501 each,
  // 10004 in all.
  const std::size_t quota = (settings.stored + kSenders - 1) / kSenders;
  const std::string text(settings.text_length, 's');
  std::vector<Sender> senders(kSenders);
  std::size_t acknowledged = 0;
  std::size_t lost = 0;
  // Read after the logins, so that datagrams dropped during them stay out of the figure.
  const std::uint64_t drops_before = drops_at(server.port());
  const auto first_sent = Clock::now();
  auto last_ack = first_sent;
  // Tops up one sender's window. The recipient follows from the sender's own count: messages 0 to
  // 7 go to UINs kFirstCheap + 4 to kFirstCheap + 11, and message 8 starts over. One clock reading
  // serves the whole top-up, which keeps the window ordered by time, as expire() needs.
  const auto refill = [&](std::size_t i, Outbox& out) {
    Sender& s = senders[i];
    const auto now = Clock::now();
    while (s.window.size() < settings.window && s.sent < quota) {
      const auto recipient = static_cast<Uin>(kFirstCheap + kSenders + s.sent % kOfflineRecipients);
      s.window.sent(clients[i].message(out, recipient, text), now);
      ++s.sent;
    }
  };

  Poller poller;
  for (std::size_t i = 0; i < kSenders; ++i) {
    poller.add(clients[i].socket().fd(), i);
    // Going out of scope flushes the box, so each sender's first window is on its way before the
    // next sender's is filled.
    Outbox out(clients[i].socket());
    refill(i, out);
  }
  auto inbox = std::make_unique<Inbox>();
  const auto handle = [&](std::uint64_t tag) {
    const auto i = static_cast<std::size_t>(tag);
    Outbox out(clients[i].socket());
    const std::size_t count = inbox->receive(clients[i].socket());
    for (std::size_t k = 0; k < count; ++k) {
      const ServerHeader h = server_header(inbox->datagram(k));
      if (h.command == server_cmd::ack) {
        // An acknowledgement that comes twice, or after its message has expired, finds nothing in
        // the window, so no message is counted twice or as both lost and acknowledged.
        if (senders[i].window.acknowledged(h.sequence)) {
          ++acknowledged;
          last_ack = Clock::now();
        }
      } else if (needs_acknowledgement(h.command)) {
        clients[i].acknowledge(out, h.sequence);
      }
    }
    // Refilled once the whole batch is read, so that every slot it freed is used and the new
    // messages share the outbox with the acknowledgements.
    refill(i, out);
  };
  const auto all_done = [&] {
    for (const Sender& s : senders) {
      if (s.sent < quota || !s.window.empty()) return false;
    }
    return true;
  };
  const auto limit = first_sent + kStoredRunLimit;
  while (!all_done() && Clock::now() < limit) {
    poller.wait(10, handle);
    // Expiry has to refill too: a sender whose whole window was lost may receive nothing more, and
    // then handle() would never run for it.
    for (std::size_t i = 0; i < kSenders; ++i) {
      const std::size_t dropped = senders[i].window.expire(Clock::now() - kStoredGiveUpAfter);
      if (dropped == 0) continue;
      lost += dropped;
      Outbox out(clients[i].socket());
      refill(i, out);
    }
  }
  // The rate runs to the last acknowledgement, not to the end of the loop, so that waiting 3
  // seconds for lost messages does not lower it.
  print_figure("c. stored messages: " + thousands(per_second(acknowledged, last_ack - first_sent)) +
               " messages/s acknowledged (" + thousands(static_cast<double>(acknowledged)) +
               " to " + thousands(static_cast<double>(kOfflineRecipients)) +
               " offline accounts from " + thousands(static_cast<double>(kSenders)) +
               " senders, window " + thousands(static_cast<double>(settings.window)) + ", " +
               thousands(static_cast<double>(settings.text_length)) + "-character texts; " +
               thousands(static_cast<double>(lost)) + " never acknowledged, " +
               thousands(static_cast<double>(drops_at(server.port()) - drops_before)) +
               " dropped by the server's full buffer)");
}

}  // namespace dovetel::bench
