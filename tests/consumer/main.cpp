// Uses the installed library the way another application would: a session
// with a capturing log hook, a connection to a UDP socket on loopback, one
// packet, read through the installed wire headers, and a conversion.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <dovetel/client.hpp>
#include <dovetel/protocol.hpp>
#include <dovetel/wire.hpp>
#include <string>

// Built as C++17, through find_package and through pkg-config alike: neither
// may raise the standard (a later -std=c++20 from pkg-config would).
static_assert(__cplusplus == 201703L, "the consumer must build as C++17");

int main() {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 2;
  }

  std::string log;
  dovetel::session.log_level = 4;
  dovetel::session.hooks.on_log = [&](std::time_t, std::uint8_t, const char* text) { log += text; };
  dovetel::init_session(42, "pw");
  if (dovetel::connect_server("127.0.0.1", ntohs(addr.sin_port)) < 0) return 3;
  dovetel::send_login_followup();

  std::uint8_t got[64];
  timeval tv{2, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = recv(server, got, sizeof got, 0);
  const std::uint8_t want[] = {2, 0, 0x4c, 0x04, 1, 0, 42, 0, 0, 0};
  if (n != 10 || std::memcmp(got, want, 10) != 0) return 4;
  if (dovetel::read_le16(got) != dovetel::kProtocolVersion ||
      dovetel::read_le16(got + 2) != dovetel::client_cmd::login_followup) {
    return 7;
  }

  char text[] = "\xC1\xC2\xD7";
  dovetel::russian_convert("kw", text);
  if (std::strcmp(text, "\xE0\xE1\xE2") != 0) return 5;
  if (log.find("Socket created attempting to connect\n") == std::string::npos) return 6;

  dovetel::disconnect_server();
  dovetel::release_session();
  close(server);
  std::puts("consumer ok");
  return 0;
}
