// Logs a crowd of load clients in, as real clients do: each sends its login
// and acknowledges every sequenced packet the server sends back by its
// number (the login reply, the packets that follow it, stored messages).
// A login unanswered for two seconds is sent again, at most three times;
// the whole crowd gets at most a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "load_client.hpp"

namespace dovetel::bench {

using Clock = std::chrono::steady_clock;

struct LoginOutcome {
  std::size_t logged_in = 0;
  std::size_t failed = 0;  // no login reply after every try, or in time
  std::size_t resent = 0;
  // From the first login sent to the last login reply received.
  Clock::duration elapsed{};
};

// At most `window` logins are unanswered at any time, so that the crowd
// does not overflow the server's receive buffer before it can answer.
// Returns when every client is logged in or gave up; by then the packets
// that follow each login reply are acknowledged too.
LoginOutcome log_in_all(std::vector<LoadClient>& clients, const std::string& password,
                        std::size_t window);

// Logins one after another, each made as the real client makes it: sent
// again (the same bytes under the same number) while the server has not
// acknowledged it, after 1 s and then twice as long each time (8 s at
// most), six sends in all; every sequenced server packet acknowledged by
// its number, a challenge (command 600) as well; the login done once the
// end of the stored messages (x2) has come after the login reply.
struct TimedLogins {
  // Each answered login: from its first send to its login reply, in ms.
  std::vector<double> ms;
  std::size_t challenges = 0;  // challenge packets answered
  std::size_t resent = 0;      // sends after the first
  std::size_t refused = 0;     // answered with the disconnect order
  std::size_t unanswered = 0;  // no login reply within kTimedLoginLimit
  // From the first login sent to the last login reply received.
  Clock::duration elapsed{};
};

// A login that has no reply this long after its first send is given up.
inline constexpr auto kTimedLoginLimit = std::chrono::seconds(15);

// Every client logs in `logins_each` times, one login after the other on
// its own socket (each new login, under a new number, ends the session of
// the one before), the clients all at once.
TimedLogins log_in_again_and_again(std::vector<LoadClient>& clients, const std::string& password,
                                   std::size_t logins_each);

// Client i is made for UIN first_uin + i, on a socket of its own at the
// loopback address of that UIN, with room for `buffer_bytes` each way (0:
// the system's default).
std::vector<LoadClient> make_clients(std::uint16_t server_port, Uin first_uin, std::size_t count,
                                     int buffer_bytes = 0);

}  // namespace dovetel::bench
