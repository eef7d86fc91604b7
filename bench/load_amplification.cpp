// Figure e: what the server sends back to senders it cannot trust, against
// what they send. Each kind of datagram an attacker would send comes from
// sockets of its own that never acknowledge anything (a forged source
// address could not): bare headers of many commands, logins with a wrong
// password, logins with the right password (for accounts holding many
// stored messages, so that whatever bounds the answer shows, and for
// accounts holding none), and registrations. After the last one, the sockets listen for a while and
// then until the server has been quiet for a while, so that every resend is
// counted (dovetel-server sends a packet again each second, five times in
// all). Bytes are counted twice: the datagrams' own, and as on the wire,
// with 28 bytes of IPv4 and UDP headers a datagram both ways, as the
// server's bound counts them.
#include <functional>
#include <memory>
#include <thread>

#include "dovetel/protocol.hpp"
#include "load_accounts.hpp"
#include "load_client.hpp"
#include "load_figures.hpp"
#include "load_poller.hpp"
#include "load_report.hpp"
#include "load_server.hpp"

namespace dovetel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Accounts whose login is forged, one login each: as many with stored
// messages and with none.
constexpr std::size_t kForgedLogins = 3;
constexpr std::size_t kHeaderPorts = 8;
constexpr std::size_t kWrongLogins = 40;
constexpr std::size_t kRegistrations = 10;
// Sends are spread out, so that none is lost in a full receive buffer.
constexpr auto kSendSpacing = std::chrono::milliseconds(2);
constexpr auto kListenAtLeast = std::chrono::seconds(6);
constexpr auto kQuietEnd = std::chrono::seconds(3);
constexpr auto kListenLimit = std::chrono::seconds(30);
constexpr int kSocketBuffer = 8 << 20;

// Each kind comes from a loopback address of its own (127.0.3.K; the
// forged logins one address each), so that the server's limits per address
// apply to each kind alone.
std::uint32_t address_of_kind(std::size_t kind, std::size_t socket = 0) {
  return (127u << 24) | (3u << 8) | static_cast<std::uint32_t>(1 + kind * 50 + socket);
}

// Every command a client may send, each as a bare 10-byte header.
constexpr std::uint16_t kCommands[] = {
    client_cmd::ack,
    client_cmd::send_message,
    client_cmd::login,
    client_cmd::register_user,
    client_cmd::contact_list,
    client_cmd::search_uin,
    client_cmd::search_user,
    client_cmd::keep_alive,
    client_cmd::logout,
    client_cmd::ack_old_messages,
    client_cmd::login_followup,
    client_cmd::info_request,
    client_cmd::ext_info_request,
    client_cmd::status_change,
    client_cmd::update_info,
    client_cmd::keep_alive2,
    client_cmd::uin_command,
    client_cmd::visible_list,
};

struct Kind {
  std::string name;
  std::vector<LoadClient> sockets;

  std::uint64_t bytes_in() const {  // what the server received
    std::uint64_t total = 0;
    for (const LoadClient& c : sockets) total += c.socket().bytes_sent;
    return total;
  }
  std::uint64_t bytes_out() const {  // what it sent back
    std::uint64_t total = 0;
    for (const LoadClient& c : sockets) total += c.socket().bytes_received;
    return total;
  }
  // The same as on the wire, headers included.
  std::uint64_t wire_in() const {
    std::uint64_t total = 0;
    for (const LoadClient& c : sockets) total += c.socket().wire_bytes_sent();
    return total;
  }
  std::uint64_t wire_out() const {
    std::uint64_t total = 0;
    for (const LoadClient& c : sockets) total += c.socket().wire_bytes_received();
    return total;
  }
  std::uint64_t datagrams_in() const {
    std::uint64_t total = 0;
    for (const LoadClient& c : sockets) total += c.socket().datagrams_sent;
    return total;
  }
  std::uint64_t datagrams_out() const {
    std::uint64_t total = 0;
    for (const LoadClient& c : sockets) total += c.socket().datagrams_received;
    return total;
  }
};

double ratio(std::uint64_t out, std::uint64_t in) {
  return in > 0 ? static_cast<double>(out) / static_cast<double>(in) : 0;
}

// One datagram to send: from socket `socket` of kind `kind`.
struct PlannedSend {
  std::size_t kind;
  std::size_t socket;
  std::function<void(LoadClient&, Outbox&)> build;
};

}  // namespace

void measure_amplification(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "amplification");
  // Accounts kFirstCheap .. + kForgedLogins - 1 hold the stored messages,
  // from the next one, whose login is tried with wrong passwords; the
  // kForgedLogins after it hold none.
  const Uin wrong_target = kFirstCheap + kForgedLogins;
  const Uin first_empty = wrong_target + 1;
  AccountPlan plan;
  plan.first_cheap = kFirstCheap;
  plan.cheap_accounts = 2 * kForgedLogins + 1;
  for (std::size_t i = 0; i < kForgedLogins; ++i) {
    plan.stored.push_back(
        {static_cast<Uin>(kFirstCheap + i), wrong_target, settings.backlog, settings.text_length});
  }
  prepare_accounts(settings.server, dir, settings.password, plan);
  std::vector<std::string> options = settings.server_args;
  options.push_back("--allow-registration");
  ServerChild server(settings.server, dir, options);

  std::vector<Kind> kinds(5);
  std::vector<PlannedSend> plan_of_sends;
  kinds[0].name = "bare 10-byte headers of " + std::to_string(std::size(kCommands)) +
                  " commands from " + std::to_string(kHeaderPorts) + " ports of one address";
  for (std::size_t p = 0; p < kHeaderPorts; ++p) {
    kinds[0].sockets.emplace_back(server.port(), wrong_target, 0, address_of_kind(0));
    for (const std::uint16_t command : kCommands) {
      plan_of_sends.push_back(
          {0, p, [command](LoadClient& c, Outbox& out) { c.bare(out, command); }});
    }
  }
  kinds[1].name = std::to_string(kWrongLogins) +
                  " logins with a wrong password from as many ports of one address";
  for (std::size_t p = 0; p < kWrongLogins; ++p) {
    kinds[1].sockets.emplace_back(server.port(), wrong_target, 0, address_of_kind(1));
    plan_of_sends.push_back(
        {1, p, [&](LoadClient& c, Outbox& out) { c.login(out, settings.wrong_password); }});
  }
  kinds[2].name =
      std::to_string(kForgedLogins) +
      " logins with the right password from an address each, never acknowledged, for accounts "
      "holding " +
      thousands(static_cast<double>(settings.backlog)) + " stored messages";
  for (std::size_t p = 0; p < kForgedLogins; ++p) {
    kinds[2].sockets.emplace_back(server.port(), static_cast<Uin>(kFirstCheap + p), kSocketBuffer,
                                  address_of_kind(2, p));
    plan_of_sends.push_back(
        {2, p, [&](LoadClient& c, Outbox& out) { c.login(out, settings.password); }});
  }
  kinds[3].name =
      std::to_string(kForgedLogins) +
      " logins with the right password from an address each, never acknowledged, for accounts "
      "holding no stored messages";
  for (std::size_t p = 0; p < kForgedLogins; ++p) {
    kinds[3].sockets.emplace_back(server.port(), static_cast<Uin>(first_empty + p), 0,
                                  address_of_kind(3, p));
    plan_of_sends.push_back(
        {3, p, [&](LoadClient& c, Outbox& out) { c.login(out, settings.password); }});
  }
  kinds[4].name =
      std::to_string(kRegistrations) + " registrations from as many ports of one address";
  for (std::size_t p = 0; p < kRegistrations; ++p) {
    kinds[4].sockets.emplace_back(server.port(), 0, 0, address_of_kind(4));
    plan_of_sends.push_back(
        {4, p, [&](LoadClient& c, Outbox& out) { c.registration(out, settings.wrong_password); }});
  }

  Poller poller;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (std::size_t s = 0; s < kinds[k].sockets.size(); ++s) {
      poller.add(kinds[k].sockets[s].socket().fd(), (k << 32) | s);
    }
  }
  auto inbox = std::make_unique<Inbox>();
  // Reads and counts; never acknowledges.
  const auto handle = [&](std::uint64_t tag) {
    inbox->receive(kinds[tag >> 32].sockets[tag & 0xFFFFFFFF].socket());
  };

  auto next_send = Clock::now();
  for (const PlannedSend& send : plan_of_sends) {
    while (Clock::now() < next_send) poller.wait(1, handle);
    LoadClient& client = kinds[send.kind].sockets[send.socket];
    Outbox out(client.socket());
    send.build(client, out);
    next_send += kSendSpacing;
  }
  const auto last_sent = Clock::now();
  for (auto quiet_since = last_sent; Clock::now() < last_sent + kListenLimit;) {
    if (poller.wait(50, handle) > 0) {
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= kQuietEnd &&
               Clock::now() - last_sent >= kListenAtLeast) {
      break;
    }
  }

  const std::uint64_t drops = drops_at(server.port());
  // The server bounds what it sends to an address that has not shown it
  // receives by the bytes on the wire, so the goal is taken there.
  for (const Kind& kind : kinds) {
    const double wire = ratio(kind.wire_out(), kind.wire_in());
    const double own = ratio(kind.bytes_out(), kind.bytes_in());
    print_figure("e. bytes out/in, " + kind.name +
                 ": on the wire (28 bytes of IPv4 and UDP headers a " + "datagram) " +
                 thousands(static_cast<double>(kind.wire_out())) + " / " +
                 thousands(static_cast<double>(kind.wire_in())) + " bytes = " + thousands(wire, 2) +
                 " (" + goal("<= 3", wire <= 3) + "); the datagrams' own bytes " +
                 thousands(static_cast<double>(kind.bytes_out())) + " / " +
                 thousands(static_cast<double>(kind.bytes_in())) + " = " + thousands(own, 2) +
                 "; " + thousands(static_cast<double>(kind.datagrams_out())) +
                 " datagrams back for " + thousands(static_cast<double>(kind.datagrams_in())) +
                 " sent, " + thousands(ratio(kind.wire_out(), kind.datagrams_in()), 1) +
                 " bytes on the wire back for each");
  }
  if (drops > 0) {
    print_figure("e. (the server dropped " + thousands(static_cast<double>(drops)) +
                 " of these datagrams, its receive buffer full: the ratios may be low)");
  }
}

}  // namespace dovetel::bench
