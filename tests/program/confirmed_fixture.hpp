// Runs of the real dovetel program against a scripted server that can also
// stay silent. Like ScriptedServer it acknowledges every client packet and
// answers the login; unlike it, a test can have it ignore chosen datagrams
// (no acknowledgement, no answer), as if they were lost on the way, so that
// the program must send them again or give them up, and a script may add
// packets of its own. Every datagram that reaches it is kept with its time
// of arrival.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "program_fixture.hpp"
#include "support/loopback_peer.hpp"
#include "support/program_run.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {

using SteadyClock = std::chrono::steady_clock;

struct Arrival {
  Bytes datagram;
  SteadyClock::time_point at;
};

class SelectiveServer : public SimulatedServer {
 public:
  // True for a datagram the server ignores; it may also close the server.
  using Filter = std::function<bool(const Bytes& datagram, SelectiveServer& server)>;
  // Called for each datagram not ignored, after the usual answers.
  using Script = std::function<void(const Bytes& datagram, SelectiveServer& server)>;

  std::vector<Arrival> with_command(std::uint16_t command) const {
    std::vector<Arrival> found;
    for (const Arrival& a : received) {
      if (command_of(a.datagram) == command) found.push_back(a);
    }
    return found;
  }

  Filter ignore;
  Script script;
  // Called every 50 ms of the run's clock, for packets the server sends of
  // its own accord.
  std::function<void(SelectiveServer& server)> tick;
  std::vector<Arrival> received;  // every datagram from the program, ignored ones too

 protected:
  void handle(const Bytes& datagram) override {
    received.push_back({datagram, now()});
    if (ignore && ignore(datagram, *this)) return;
    answer(datagram);
    if (script) script(datagram, *this);
  }
  bool ticks() const override { return static_cast<bool>(tick); }
  void on_tick() override { tick(*this); }

 private:
  void answer(const Bytes& datagram) {
    const std::uint16_t command = command_of(datagram);
    if (command != client_cmd::ack) send_raw(ServerPacket(server_cmd::ack, sequence_of(datagram)));
    if (command == client_cmd::login) {
      send_raw(ServerPacket(server_cmd::login_reply, sequence_++)
                   .le32(uin_of(datagram))
                   .raw(hex("7f 00 00 01")));
    }
  }

  std::uint16_t sequence_ = 1;
};

template <typename Server>
class ProgramAgainst : public ::testing::Test {
 protected:
  // A .dovetelrc with the own UIN, the password and the server's address,
  // then `extra`.
  std::string configure(const std::string& extra = "") {
    return home.write_config("uid=" + std::to_string(kOwnUin) + "\npassword=" + kPassword + "\n" +
                             server.config_lines() + extra);
  }
  std::string message_file(const std::string& text) { return home.write_file("messages", text); }

  // The run, inside the test process.
  ProgramResult run(const std::vector<std::string>& args) {
    return run_in_process(args, home.path(), server);
  }

  std::string server_name() const { return "127.0.0.1:" + std::to_string(server.port()); }

  TempHome home;
  Server server;
};

class ConfirmedTest : public ProgramAgainst<SelectiveServer> {
 protected:
  std::vector<Arrival> messages() const { return server.with_command(client_cmd::send_message); }
};

// The lines of a confirmed run, one per message.
inline std::string confirmed_line(int uin, int line, int attempts) {
  return "Message to " + std::to_string(uin) + " (line " + std::to_string(line) +
         ") confirmed by the server after " + std::to_string(attempts) +
         (attempts == 1 ? " attempt\n" : " attempts\n");
}
inline std::string given_up_line(int uin, int line, int attempts) {
  return "Message to " + std::to_string(uin) + " (line " + std::to_string(line) +
         ") not confirmed by the server after " + std::to_string(attempts) + " attempts\n";
}
inline std::string ended_first_line(int uin, int line) {
  return "Message to " + std::to_string(uin) + " (line " + std::to_string(line) +
         ") not confirmed by the server: the run ended first\n";
}
inline std::string not_sent_line(int uin, int line) {
  return "Message to " + std::to_string(uin) + " (line " + std::to_string(line) + ") not sent\n";
}
inline std::string summary_line(int confirmed, int all) {
  return std::to_string(confirmed) + " of " + std::to_string(all) +
         " messages confirmed by the server\n";
}

inline bool file_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}
// The permission bits, 0 when the file is missing.
inline unsigned file_mode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline long milliseconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace dovetel::test
