#include "run_environment.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace dovetel::front {

TimeSource SystemEnvironment::clock() {
  return [] { return Clock::now(); };
}

std::error_code SystemEnvironment::connect(Session& session, const char* host, int port) {
  return session.connect(host, port);
}

bool SystemEnvironment::wait(Session& session, Clock::time_point until, bool datagrams_only,
                             std::error_code& error) {
  Session::SocketInterest interest[Session::kMaxSockets];
  std::size_t count = 0;
  if (!datagrams_only) {
    count = session.sockets(interest, Session::kMaxSockets);
  } else if (session.fd() >= 0) {
    interest[count++] = Session::SocketInterest{session.fd(), true, false};
  }
  // poll rather than select: a descriptor numbered FD_SETSIZE or higher must
  // not write past an fd_set.
  pollfd ready[Session::kMaxSockets];
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = pollfd{interest[i].fd,
                      static_cast<short>((interest[i].read ? POLLIN : 0) |
                                         (interest[i].write ? POLLOUT : 0)),
                      0};
  }
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    const Clock::time_point now = Clock::now();
    const long long left =
        until <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
  }
  const int timer = session.timeout_ms();
  if (timer >= 0 && (timeout < 0 || timer < timeout)) timeout = timer;
  if (count == 0 && timeout < 0) {
    // Nothing could ever end this wait: the run bounds every wait, so this
    // is a fault, not a reason to hang.
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const int result = poll(ready, count, timeout);
  if (result > 0) return true;
  // A signal ends the wait early, like a time-out: the caller looks again.
  if (result < 0 && errno != EINTR) error = std::error_code(errno, std::generic_category());
  return false;
}

}  // namespace dovetel::front
