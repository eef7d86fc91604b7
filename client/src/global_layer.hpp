// The global API's layer over the default session: its state kept in step
// with the public record `session` (dovetel/client.hpp).
#pragma once

#include "dovetel/events.hpp"
#include "session_state.hpp"

namespace dovetel::detail {

// For the length of one call on a session: when it is the default session,
// its state is brought in line with the record at the start and written
// back at the end (and around each hook the call runs). Nothing for any
// other session. Calls nest.
class RecordSync {
 public:
  explicit RecordSync(Session::Impl& impl);
  ~RecordSync();
  RecordSync(const RecordSync&) = delete;
  RecordSync& operator=(const RecordSync&) = delete;

 private:
  Session::Impl& impl_;
};

// The typed hooks of the default session as the application sets them: the
// record's event_hooks.
SessionHooks& record_hooks(Session::Impl& impl);

// Settings kept for the connector (transport.cpp).
std::error_code set_name_servers(SessionState& s, const char* servers);
void set_socket_watcher(SessionState& s, Session::SocketWatcher watcher);

}  // namespace dovetel::detail
