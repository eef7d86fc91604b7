// The real dovetel-server as a child process on a free loopback port, with
// a state directory of its own that is removed afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace dovetel::test {

// The path of the dovetel-server binary under test.
std::string server_program();

class ServerProcess {
 public:
  ServerProcess();   // creates the state directory; the server is not started yet
  ~ServerProcess();  // stops the server and removes the state directory
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `dovetel-server add-account` with the password on its standard
  // input; returns the account's UIN.
  std::uint32_t add_account(const std::string& password,
                            const std::vector<std::string>& options = {});

  // Starts the server on a free loopback port with the given extra options
  // and waits (at most 10 s) until it listens.
  void start(const std::vector<std::string>& options = {});
  void stop();  // SIGTERM, and waits for the exit
  void kill();  // SIGKILL, and waits for the exit
  bool running() const { return pid_ > 0; }

  // Runs the server under this command (a path and its arguments), for
  // example a memory checker; empty by default.
  std::vector<std::string> launcher;

  std::uint16_t port() const { return port_; }
  const std::string& state_dir() const { return state_dir_.path(); }

  // Everything the server has printed so far.
  const std::string& output();
  // Waits until the server prints something (at most timeout_ms) and reads
  // what it printed.
  void await_output(int timeout_ms) {
    read_available(timeout_ms);
    output();
  }
  // Waits (at most timeout_ms) until the output holds needle, `count`
  // times when that is given.
  bool wait_for_output(const std::string& needle, int timeout_ms = 5000, std::size_t count = 1);

  // Sends the server a datagram it answers (a packet from nobody logged in,
  // answered with a forced disconnect) and waits (at most timeout_ms) for
  // the answer. The server answers after it has acted on, committed and
  // answered everything it read before: a message its log called stored is
  // then on its disk. False when no answer came.
  bool sync(int timeout_ms = 5000);

 private:
  void read_available(int timeout_ms);
  void wait_exit();

  TempDir state_dir_{"dovetel-server-test"};
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string output_;
};

}  // namespace dovetel::test
