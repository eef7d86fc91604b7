// Runs of the dovetel program inside the test process: the same settings,
// the same engine and the same lines as the real program, on a session
// whose server is a SimulatedServer over an in-memory link, on a clock the
// run moves itself. A wait that nothing answers moves the clock to its end
// at once, so a run that waits out five seconds takes no real time, and
// its lines and datagrams are exactly those of the real program.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_environment.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_link.hpp"
#include "support/program_run.hpp"
#include "support/simulated_server.hpp"

namespace dovetel::test {

class SimulatedEnvironment final : public front::RunEnvironment {
 public:
  SimulatedEnvironment(SimulatedServer& server, const std::optional<std::string>& input);
  ~SimulatedEnvironment() override;
  SimulatedEnvironment(const SimulatedEnvironment&) = delete;
  SimulatedEnvironment& operator=(const SimulatedEnvironment&) = delete;

  // The manual clock, a nanosecond later at each reading.
  TimeSource clock() override;
  // The server's address (127.0.0.1 and its port) connects over the link;
  // any other goes to the library as it is, which refuses what it cannot
  // reach at once.
  std::error_code connect(Session& session, const char* host, int port) override;
  // Hands the server what the session sent; when nothing waits for the
  // session then, moves the clock to the next of `until`, the session's
  // timer and the server's tick.
  bool wait(Session& session, Clock::time_point until, bool datagrams_only,
            std::error_code& error) override;
  std::FILE* standard_input() override { return input_; }

  // The server takes what the session sent last.
  void finish() { server_.take_sent(); }

 private:
  ManualClock clock_;
  MemoryLink link_;
  SimulatedServer& server_;
  std::FILE* input_ = nullptr;
};

// Sets environment variables for its lifetime, and puts back what they
// were (the locale the program reads, for one).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& variables);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The program's run with these arguments (after its name), HOME in `home`,
// and standard input from `input` (empty without one): its exit status
// (0 to 255) and its lines.
ProgramResult run_in_process(const std::vector<std::string>& args, const std::string& home,
                             SimulatedServer& server,
                             const std::optional<std::string>& input = std::nullopt);

}  // namespace dovetel::test
