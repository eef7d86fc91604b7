// What a run needs from the world around it: the time, a connection to the
// server, a way to wait for the session's descriptors, and standard input.
// The program runs in the system's (the steady clock, sockets and poll); a
// test gives a run one of its own, on a clock it moves.
#pragma once

#include <cstdio>
#include <system_error>

#include "dovetel/session.hpp"

namespace dovetel::front {

class RunEnvironment {
 public:
  virtual ~RunEnvironment() = default;

  // The run's clock; the session runs on it as well.
  virtual TimeSource clock() = 0;
  // Starts the session's connection to the server, as Session::connect.
  virtual std::error_code connect(Session& session, const char* host, int port) = 0;
  // Waits until one of the session's descriptors is ready (every one, or
  // only its UDP socket: `datagrams_only`), its timer is due, or `until`
  // has come. Returns whether a descriptor is ready; sets `error` when
  // waiting failed.
  virtual bool wait(Session& session, Clock::time_point until, bool datagrams_only,
                    std::error_code& error) = 0;
  // What "-f -" reads.
  virtual std::FILE* standard_input() = 0;
};

// The system's: the steady clock, the session's own sockets, poll.
class SystemEnvironment final : public RunEnvironment {
 public:
  TimeSource clock() override;
  std::error_code connect(Session& session, const char* host, int port) override;
  bool wait(Session& session, Clock::time_point until, bool datagrams_only,
            std::error_code& error) override;
  std::FILE* standard_input() override { return stdin; }
};

}  // namespace dovetel::front
