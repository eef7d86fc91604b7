#include "run_environment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <random>

namespace dovetel::front {

TimeSource SystemEnvironment::clock() {
  return [] { return Clock::now(); };
}

std::error_code SystemEnvironment::connect(Session& session, const char* host, int port) {
  return session.connect(host, port);
}

namespace {

// The descriptors of one wait, and how long it may last.
struct PollSet {
  pollfd fds[Session::kMaxSockets + 2];
  std::size_t count = 0;
  int timeout = -1;  // milliseconds; -1: none

  void add(int fd, bool read, bool write) {
    fds[count++] = pollfd{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  }
};

// The session's descriptors (every one, or only its UDP socket), and the
// wait's bound: `until`, or the session's timer if that comes first.
PollSet session_poll_set(Session& session, Clock::time_point until, bool datagrams_only) {
  PollSet set;
  Session::SocketInterest interest[Session::kMaxSockets];
  std::size_t count = 0;
  if (!datagrams_only) {
    count = session.sockets(interest, Session::kMaxSockets);
  } else if (session.fd() >= 0) {
    interest[count++] = Session::SocketInterest{session.fd(), true, false};
  }
  // poll rather than select: a descriptor numbered FD_SETSIZE or higher must
  // not write past an fd_set.
  for (std::size_t i = 0; i < count; ++i) set.add(interest[i].fd, interest[i].read, interest[i].write);
  if (until != Clock::time_point::max()) {
    const Clock::time_point now = Clock::now();
    const long long left =
        until <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    set.timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
  }
  const int timer = session.timeout_ms();
  if (timer >= 0 && (set.timeout < 0 || timer < set.timeout)) set.timeout = timer;
  return set;
}

// Polls; false with `error` set when the wait could never end or failed.
bool poll_set(PollSet& set, std::error_code& error) {
  if (set.count == 0 && set.timeout < 0) {
    // Nothing could ever end this wait: the run bounds every wait, so this
    // is a fault, not a reason to hang.
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const int result = poll(set.fds, set.count, set.timeout);
  // A signal ends the wait early, like a time-out: the caller looks again.
  if (result < 0 && errno != EINTR) error = std::error_code(errno, std::generic_category());
  return result > 0;
}

// A stop signal sets the flag and writes a byte to the pipe, whose other
// end every wait of the online modes polls: a signal that comes just
// before a wait still ends it.
std::atomic<bool> stop_signalled{false};
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  stop_signalled.store(true);
  if (stop_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
  }
  errno = saved;
}

// A source read with read(2): standard input (never closed here), or a
// file of its own.
class DescriptorSource final : public MessageSource {
 public:
  DescriptorSource(int fd, bool owned, bool grows) : fd_(fd), owned_(owned), grows_(grows) {}
  ~DescriptorSource() override {
    if (owned_) close(fd_);
  }
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  Read read(char* into, std::size_t capacity) override {
    Read result;
    for (;;) {
      const ssize_t got = ::read(fd_, into, capacity);
      if (got > 0) {
        result.bytes = static_cast<std::size_t>(got);
      } else if (got == 0) {
        result.end = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result.error = std::error_code(errno, std::generic_category());
      }
      return result;
    }
  }
  bool grows() const override { return grows_; }
  int fd() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
  bool grows_;
};

}  // namespace

bool SystemEnvironment::wait(Session& session, Clock::time_point until, bool datagrams_only,
                             std::error_code& error) {
  PollSet set = session_poll_set(session, until, datagrams_only);
  return poll_set(set, error);
}

std::unique_ptr<MessageSource> SystemEnvironment::open_source(const std::string& path,
                                                              std::error_code& error) {
  if (path == "-") return std::make_unique<DescriptorSource>(STDIN_FILENO, false, false);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  return std::make_unique<DescriptorSource>(fd, true, regular);
}

void SystemEnvironment::catch_stop_signals() {
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe[0] = stop_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool SystemEnvironment::stop_requested() { return stop_signalled.load(); }

Wake SystemEnvironment::wait_online(Session& session, Clock::time_point until,
                                    MessageSource* source, std::error_code& error) {
  PollSet set = session_poll_set(session, until, false);
  const std::size_t session_count = set.count;
  const bool polled = source != nullptr && source->fd() >= 0;
  const std::size_t source_index = set.count;
  if (polled) set.add(source->fd(), true, false);
  const std::size_t stop_index = set.count;
  if (stop_pipe[0] >= 0) set.add(stop_pipe[0], true, false);
  // A stop signal that comes before the wait has left its byte in the pipe:
  // the wait ends at once, once.
  Wake wake;
  if (!poll_set(set, error)) return wake;
  for (std::size_t i = 0; i < session_count; ++i) wake.session |= set.fds[i].revents != 0;
  if (polled) wake.source = set.fds[source_index].revents != 0;
  if (stop_pipe[0] >= 0 && set.fds[stop_index].revents != 0) drain_stop();
  return wake;
}

int SystemEnvironment::stop_fd() { return stop_pipe[0]; }

void SystemEnvironment::drain_stop() {
  if (stop_pipe[0] < 0) return;
  char drained[64];
  while (read(stop_pipe[0], drained, sizeof drained) > 0) {
  }
}

std::uint32_t SystemEnvironment::random() {
  static std::minstd_rand generator(std::random_device{}());
  return static_cast<std::uint32_t>(generator());
}

}  // namespace dovetel::front
