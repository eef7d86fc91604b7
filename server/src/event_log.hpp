// The server's log: one line per event on standard output, each with the
// time. Level 0 shows only failures, 1 every event, 2 also message texts and
// the packets that were dropped. Passwords never reach it.
#pragma once

namespace dovetel::server {

class EventLog {
 public:
  explicit EventLog(int level) : level_(level) {}

  void failure(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void event(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool debugging() const { return level_ >= 2; }

 private:
  int level_;
};

}  // namespace dovetel::server
