// Runs of the dovetel program inside the test process: the same settings,
// the same engine and the same lines as the real program, on a session
// whose server is a SimulatedServer over an in-memory link, on a clock the
// run moves itself. A wait that nothing answers moves the clock to its end
// at once, so a run that waits out five seconds takes no real time, and
// its lines and datagrams are exactly those of the real program.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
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

// The stream a run follows (--follow): pieces of bytes that become readable
// at their times, counted from the start of the run, and the end of the
// stream (a pipe closed by its writer) or none (a file that may grow).
struct FollowedStream {
  struct Piece {
    Clock::duration at{};
    std::string bytes;
  };
  std::vector<Piece> pieces;
  std::optional<Clock::duration> end_at;  // none: the stream never ends
  bool grows = false;  // a regular file: its end is only a pause
};

// What else a run in the test process is given.
struct InProcessOptions {
  std::optional<std::string> input;  // standard input, whole
  FollowedStream stream;             // what --follow reads
  // A stop signal comes at this time of the run, or as soon as the
  // predicate holds (looked at before every wait).
  std::optional<Clock::duration> stop_at;
  std::function<bool()> stop_when;
  // Called before every wait with the time since the start of the run:
  // the test changes the server as time goes on.
  std::function<void(Clock::duration)> on_wait;
};

class SimulatedEnvironment final : public front::RunEnvironment {
 public:
  SimulatedEnvironment(SimulatedServer& server, const InProcessOptions& options);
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

  // The followed stream's pieces, whatever the path.
  std::unique_ptr<front::MessageSource> open_source(const std::string& path,
                                                    std::error_code& error) override;
  void catch_stop_signals() override { catching_ = true; }
  bool stop_requested() override;
  // As wait(), also woken by the stream's next piece or its end, and by a
  // stop.
  front::Wake wait_online(Session& session, Clock::time_point until,
                          front::MessageSource* source, std::error_code& error) override;
  // Always 0: each wait before reconnecting is the shortest it may be,
  // half of its longest.
  std::uint32_t random() override { return 0; }

  // The server takes what the session sent last.
  void finish() { server_.take_sent(); }
  Clock::duration elapsed() const { return clock_.now - start_; }
  // The times the run connected, from its start.
  const std::vector<Clock::duration>& connections() const { return connections_; }

 private:
  class Stream;

  ManualClock clock_;
  Clock::time_point start_;
  MemoryLink link_;
  SimulatedServer& server_;
  std::FILE* input_ = nullptr;
  const InProcessOptions& options_;
  bool catching_ = false;
  bool stop_seen_ = false;  // a wait ended for the stop
  std::vector<Clock::duration> connections_;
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
// The same with a followed stream, a stop, or a test's hand on the server
// as time goes on.
ProgramResult run_in_process(const std::vector<std::string>& args, const std::string& home,
                             SimulatedServer& server, const InProcessOptions& options);

}  // namespace dovetel::test
