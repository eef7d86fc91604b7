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

// Client i is made for UIN first_uin + i, on a socket of its own at the
// loopback address of that UIN, with room for `buffer_bytes` each way (0:
// the system's default).
std::vector<LoadClient> make_clients(std::uint16_t server_port, Uin first_uin, std::size_t count,
                                     int buffer_bytes = 0);

}  // namespace dovetel::bench
