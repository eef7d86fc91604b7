#include "arrivals.hpp"

#include <cstdio>
#include <cstring>

#include "charset.hpp"
#include "message_file_writer.hpp"
#include "run.hpp"

namespace dovetel::front {

namespace {

std::string safe(const char* text) { return text != nullptr ? text : ""; }

// One arriving message: counted, printed, then saved. Returns whether it
// was kept; one that was not is declined, so the library does not
// acknowledge it and it stays with the server for a later run.
bool arrived(Run& run, const char* kind, Uin from, const MessageTime& time, bool stored,
             const std::string& text) {
  ++run.arrivals;
  if (stored) ++run.stored_arrivals;
  run.console.line("%s", arrival_line(kind, from, time, stored, text).c_str());
  if (!run.settings.inbox_file) {
    // Printed, it is kept in the user's sight; under -q nobody sees it. A
    // stored one is acknowledged even then: the server keeps its series, as
    // the session does not confirm it (install_arrival_hooks).
    return !run.settings.quiet || stored;
  }
  const std::string& path = *run.settings.inbox_file;
  if (const int error = append_synced(path, format_entry(from, text))) {
    run.console.error("Cannot save to the inbox %s [%d:%s]: %s; it stays on the server",
                  path.c_str(), error, std::strerror(error),
                  arrival_head(kind, from, time, stored).c_str());
    run.inbox_failed = true;
    return false;
  }
  return true;
}

}  // namespace

std::string arrival_head(const char* kind, Uin from, const MessageTime& time, bool stored) {
  char head[160];
  std::snprintf(head, sizeof head, "%s from %u, %04u-%02u-%02u %02u:%02u%s", kind,
                static_cast<unsigned>(from), unsigned{time.year}, unsigned{time.month},
                unsigned{time.day}, unsigned{time.hour}, unsigned{time.minute},
                stored ? " (stored)" : "");
  return head;
}

std::string arrival_line(const char* kind, Uin from, const MessageTime& time, bool stored,
                         const std::string& text) {
  return arrival_head(kind, from, time, stored) + ": " + shown_text(text);
}

void install_arrival_hooks(Run& run) {
  SessionHooks& hooks = run.session.hooks();
  hooks.on_message = [&run](const MessageEvent& m) {
    if (!arrived(run, "Message", m.from, m.time, m.stored, safe(m.text))) m.decline();
  };
  hooks.on_url_message = [&run](const UrlMessageEvent& m) {
    // The description first, then the URL, as they travel.
    if (!arrived(run, "URL message", m.from, m.time, m.stored,
                 safe(m.description) + "\n" + safe(m.url))) {
      m.decline();
    }
  };
  hooks.on_auth_request = [&run](const AuthRequestEvent& m) {
    if (!arrived(run, "Authorization request", m.from, m.time, m.stored, safe(m.reason))) {
      m.decline();
    }
  };
  hooks.on_added = [&run](const AddedEvent& m) {
    if (!arrived(run, "Added notice", m.from, m.time, m.stored,
                 safe(m.nick) + " (" + safe(m.first_name) + " " + safe(m.last_name) + ", " +
                     safe(m.email) + ") added you to their contact list")) {
      m.decline();
    }
  };
  // Nobody would see or keep what arrives: the server keeps it for later.
  if (run.settings.quiet && !run.settings.inbox_file) run.session.set_keep_stored_messages(true);
}

}  // namespace dovetel::front
