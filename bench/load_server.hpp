// The real dovetel-server as a child process of the load generator: started
// on a free loopback port with a state directory the caller prepared, its
// output in a log file beside that directory, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dovetel::bench {

// The dovetel-server next to this program in a build tree
// (build/DIR/bench/.. -> build/DIR/server/dovetel-server).
std::string server_beside_this_program();

// Runs `PROGRAM add-account --state DIR` with the password on standard
// input and returns the UIN it printed. Throws std::runtime_error.
std::uint32_t add_account_with_server(const std::string& program, const std::string& state_dir,
                                      const std::string& password);

class ServerChild {
 public:
  // Starts `PROGRAM --state DIR --port 0 --log-level 0 EXTRA...` and waits
  // (at most 10 s) for the line naming its port. Throws std::runtime_error.
  ServerChild(const std::string& program, const std::string& state_dir,
              const std::vector<std::string>& extra = {});
  // SIGTERM; SIGKILL if it has not ended 3 seconds later.
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // VmRSS from /proc/PID/status, in kilobytes; 0 when it cannot be read.
  long resident_kb() const;
  // The processor time all its threads have had so far, in seconds (from
  // /proc/PID/task/*/schedstat, in nanoseconds).
  double cpu_seconds() const;
  // Whether the process is still running.
  bool alive();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string log_path_;
};

}  // namespace dovetel::bench
