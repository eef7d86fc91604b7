// What a run needs from the world around it: the time, a connection to the
// server, a way to wait for the session's descriptors, and standard input.
// The program runs in the system's (the steady clock, sockets and poll); a
// test gives a run one of its own, on a clock it moves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "dovetel/session.hpp"
#include "online_link.hpp"

namespace dovetel::front {

// The message source read as a stream (--follow): a pipe, a terminal or a
// file that is being written.
class MessageSource {
 public:
  virtual ~MessageSource() = default;

  struct Read {
    std::size_t bytes = 0;
    bool end = false;  // nothing more now (for good, unless the source grows)
    std::error_code error;
  };
  // Reads what is there, at most `capacity` bytes, without waiting; called
  // only when a wait said the source is ready, or, for a source that
  // grows, at any time.
  virtual Read read(char* into, std::size_t capacity) = 0;
  // Whether the end is only a pause: a regular file named on the command
  // line is followed as it grows, and is looked at again from time to
  // time; a pipe or standard input ends at its end.
  virtual bool grows() const = 0;
  // The descriptor a wait polls for it; -1 when there is none.
  virtual int fd() const = 0;
};

// What ended a wait of the online modes.
struct Wake {
  bool session = false;  // one of the session's descriptors is ready
  bool source = false;   // the message source has something, or its end
};

// The clock and the connection come from LinkEnvironment (online_link.hpp),
// which the online modes' link runs on as well.
class RunEnvironment : public LinkEnvironment {
 public:
  // Waits until one of the session's descriptors is ready (every one, or
  // only its UDP socket: `datagrams_only`), its timer is due, or `until`
  // has come. Returns whether a descriptor is ready; sets `error` when
  // waiting failed.
  virtual bool wait(Session& session, Clock::time_point until, bool datagrams_only,
                    std::error_code& error) = 0;
  // What "-f -" reads.
  virtual std::FILE* standard_input() = 0;

  // --- Staying online ------------------------------------------------------
  // Opens the message source to follow ("-": standard input); sets `error`
  // when it cannot be opened.
  virtual std::unique_ptr<MessageSource> open_source(const std::string& path,
                                                     std::error_code& error) = 0;
  // From now on SIGINT, SIGTERM and SIGHUP ask the run to stop instead of
  // ending the process.
  virtual void catch_stop_signals() = 0;
  // Whether such a signal came.
  virtual bool stop_requested() = 0;
  // Waits until the session's descriptors, `source` (unless null), or a
  // stop signal wake it, the session's timer is due, or `until` has come.
  // A stop signal ends one wait; later ones wait as usual.
  virtual Wake wait_online(Session& session, Clock::time_point until, MessageSource* source,
                           std::error_code& error) = 0;
};

// The system's: the steady clock, the session's own sockets, poll.
class SystemEnvironment final : public RunEnvironment {
 public:
  TimeSource clock() override;
  std::error_code connect(Session& session, const char* host, int port) override;
  bool wait(Session& session, Clock::time_point until, bool datagrams_only,
            std::error_code& error) override;
  std::FILE* standard_input() override { return stdin; }

  std::unique_ptr<MessageSource> open_source(const std::string& path,
                                             std::error_code& error) override;
  void catch_stop_signals() override;
  bool stop_requested() override;
  Wake wait_online(Session& session, Clock::time_point until, MessageSource* source,
                   std::error_code& error) override;
  std::uint32_t random() override;

  // The descriptor a stop signal makes readable, for a loop of its own to
  // poll (once catch_stop_signals ran; -1 before); drain_stop() empties it.
  static int stop_fd();
  static void drain_stop();
};

}  // namespace dovetel::front
