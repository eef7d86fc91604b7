// Installs every event hook of the session (on_log aside) as a lambda that
// writes one line per call into `events`, texts quoted with their bytes
// outside printable ASCII as \xNN, so a test compares all arguments at once.
#pragma once

#include <string>
#include <vector>

namespace dovetel::test {

// 'ab\xfe'
std::string quoted(const char* text);

class HookRecorder {
 public:
  // Installs the hooks into dovetel::session.hooks.
  void install();

  std::vector<std::string> events;
};

}  // namespace dovetel::test
