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

class SelectiveServer {
 public:
  // True for a datagram the server ignores; it may also close the server.
  using Filter = std::function<bool(const Bytes& datagram, SelectiveServer& server)>;
  // Called for each datagram not ignored, after the usual answers.
  using Script = std::function<void(const Bytes& datagram, SelectiveServer& server)>;

  std::uint16_t port() const { return peer_.port(); }
  std::string config_lines() const {
    return "icqhost=127.0.0.1\nicqport=" + std::to_string(port()) + "\n";
  }
  // Stops answering at all: the socket is closed.
  void close() { peer_.close(); }
  // Sends bytes as they are.
  void send_raw(const Bytes& datagram) { peer_.send(datagram); }

  // Serves until the program has exited; returns the program's result.
  ProgramResult serve(ProgramRun& program, int timeout_ms = 120000) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    auto take = [&](int wait_ms) {
      auto datagram = peer_.receive(wait_ms);
      if (!datagram) return false;
      received.push_back({*datagram, SteadyClock::now()});
      if (ignore && ignore(*datagram, *this)) return true;
      answer(*datagram);
      if (script) script(*datagram, *this);
      return true;
    };
    SteadyClock::time_point next_tick = SteadyClock::now();
    while (program.running() && SteadyClock::now() < deadline) {
      take(50);
      if (tick && SteadyClock::now() >= next_tick) {
        tick(*this);
        next_tick = SteadyClock::now() + std::chrono::milliseconds(50);
      }
    }
    while (received.size() < 10000 && take(0)) {
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return program.finish(static_cast<int>(std::max<long>(left.count(), 1000)));
  }

  std::vector<Arrival> with_command(std::uint16_t command) const {
    std::vector<Arrival> found;
    for (const Arrival& a : received) {
      if (command_of(a.datagram) == command) found.push_back(a);
    }
    return found;
  }

  Filter ignore;
  Script script;
  // Called about every 50 ms while the program runs, for packets the server
  // sends of its own accord.
  std::function<void(SelectiveServer& server)> tick;
  std::vector<Arrival> received;  // every datagram from the program, ignored ones too

 private:
  void answer(const Bytes& datagram) {
    const std::uint16_t command = command_of(datagram);
    if (command != client_cmd::ack) {
      peer_.send(ServerPacket(server_cmd::ack, sequence_of(datagram)));
    }
    if (command == client_cmd::login) {
      peer_.send(ServerPacket(server_cmd::login_reply, sequence_++)
                     .le32(uin_of(datagram))
                     .raw(hex("7f 00 00 01")));
    }
  }

  LoopbackPeer peer_;
  std::uint16_t sequence_ = 1;
};

// A temporary home, a server, and runs of the program with exactly the
// arguments a test gives (nothing added), against that server.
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

  // The run, killed after timeout_ms (result.timed_out) if it lasts that
  // long.
  ProgramResult run(const std::vector<std::string>& args, int timeout_ms = 120000) {
    ProgramOptions options;
    options.args = args;
    options.environment = environment_with_home(home.path());
    ProgramRun program(std::move(options));
    return server.serve(program, timeout_ms);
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
