// What an idle dovetel::Session holds besides its socket: the size of its
// private state (Session::Impl, reached through the library's own headers),
// and the heap it holds besides, measured over kSessions sessions set up as
// examples/many_sessions.cpp sets them up: hooks and a socket watcher that
// capture two words, a keep-alive interval, credentials released after the
// login, a few server numbers marked seen as a login leaves them. They are
// connected to a loopback port, which sends nothing, and never log in, so
// no packet waits for acknowledgement: an idle session has released those
// slots at its first keep-alive. bench/many-sessions prints this beside
// the resident memory that many-sessions measures against a real server.
#include <malloc.h>

#include <cstdio>
#include <vector>

#include "session_state.hpp"

namespace {

constexpr std::size_t kSessions = 1000;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  using dovetel::Session;
  std::printf("sizeof(Session::Impl): %zu bytes\n", sizeof(Session::Impl));
  std::printf(
      "  of it: hooks %zu (%zu hooks of %zu), in-flight table %zu, seen numbers %zu, "
      "proxy settings %zu, socket watcher %zu, round trip %zu\n",
      sizeof(dovetel::SessionHooks), sizeof(dovetel::SessionHooks) / sizeof(std::function<void()>),
      sizeof(std::function<void()>), sizeof(dovetel::detail::InFlightTable),
      sizeof(dovetel::detail::SeenNumbers), sizeof(dovetel::detail::ProxyConfig),
      sizeof(Session::SocketWatcher), sizeof(dovetel::RoundTripEstimator));
  std::printf("an in-flight slot, without its packet's bytes: %zu bytes (at most %zu slots)\n",
              sizeof(dovetel::detail::InFlightPacket), dovetel::kMaxInFlight);

  const std::size_t before = heap_in_use();
  std::vector<Session> sessions(kSessions);
  int watched = 0;
  for (std::size_t i = 0; i < kSessions; ++i) {
    Session& s = sessions[i];
    int* counter = &watched;
    s.hooks().on_logged_in = [counter, i] { *counter += static_cast<int>(i); };
    s.hooks().on_disconnected = [counter, i](const dovetel::DisconnectEvent&) {
      *counter -= static_cast<int>(i);
    };
    s.hooks().on_give_up = [counter, i](const dovetel::GiveUpEvent&) { *counter += 1; };
    s.hooks().on_log = [counter, i](std::time_t, std::uint8_t, const char*) { *counter += 2; };
    s.set_socket_watcher([counter, i](int, bool read, bool) { *counter += read ? 1 : -1; });
    s.set_keep_alive_interval(std::chrono::seconds(5));
    s.set_credentials(static_cast<dovetel::Uin>(200000 + i), "password");
    if (const std::error_code e = s.connect("127.0.0.1", 9)) {
      std::fprintf(stderr, "session-footprint: connect: %s\n", e.message().c_str());
      return 1;
    }
    s.release_credentials();
    for (std::uint16_t n = 1000; n < 1004; ++n) s.mark_seen(n);
  }
  const std::size_t after = heap_in_use();
  std::printf(
      "heap held by %zu idle sessions: %zu bytes, %.0f bytes a session (Impl and the "
      "vector's Session pointer included; %d sockets watched)\n",
      kSessions, after - before,
      static_cast<double>(after - before) / static_cast<double>(kSessions), watched);
  return 0;
}
