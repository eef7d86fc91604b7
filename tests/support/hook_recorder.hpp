// Installs every event hook of the session (on_log aside) as a lambda that
// writes one line per call into `events`, texts quoted with their bytes
// outside printable ASCII as \xNN, so a test compares all arguments at once.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "dovetel/events.hpp"

namespace dovetel::test {

// 'ab\xfe'
std::string quoted(const char* text);

class HookRecorder {
 public:
  // Installs the hooks into dovetel::session.hooks.
  void install();
  // Installs the typed hooks of a session object (log aside), writing the
  // same lines as the positional ones; messages that were stored add
  // " (stored)", and the object API's own events have lines of their own.
  void install(SessionHooks& hooks);

  std::vector<std::string> events;
  // The reason of each disconnect the typed hooks heard, in order.
  std::vector<std::error_code> reasons;
  // Each acknowledgement and give-up the typed hooks heard, whole.
  std::vector<AckEvent> acks;
  std::vector<GiveUpEvent> give_ups;
};

}  // namespace dovetel::test
