#include "arrivals.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "charset.hpp"
#include "json_events.hpp"
#include "message_file_writer.hpp"
#include "run.hpp"

namespace dovetel::front {

namespace {

std::string safe(const char* text) { return text != nullptr ? text : ""; }

// Appends the message to the inbox; false, with the line that says so,
// when it could not be saved.
bool save(Run& run, const char* kind, Uin from, const MessageTime& time, bool stored,
          const std::string& text) {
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

// What arrived, as the run knows it.
struct Arrival {
  const char* kind;       // as the line names it
  const char* json_kind;  // as the JSON event names it
  Uin from;
  const MessageTime& time;
  bool stored;
  std::string text;  // as the line and the inbox show it
  std::string_view event_text;
  std::optional<std::string_view> url;
};

// One arriving message: counted, printed, then saved (with --json, saved,
// then its event, which tells whether it was). Returns whether it was
// kept; one that was not is declined, so the library does not acknowledge
// it and it stays with the server for a later run. A sender that --from
// leaves out is declined without a line: the message waits on the server.
bool arrived(Run& run, const Arrival& a) {
  if (!sender_shown(run, a.from)) return false;
  ++run.arrivals;
  if (a.stored) ++run.stored_arrivals;
  const bool json = run.console.json();
  if (!json) run.console.line("%s", arrival_line(a.kind, a.from, a.time, a.stored, a.text).c_str());
  bool kept;
  if (run.settings.inbox_file) {
    kept = save(run, a.kind, a.from, a.time, a.stored, a.text);
  } else {
    // Printed, it is kept in the user's sight; under -q nobody sees it. A
    // stored one is acknowledged even then: the server keeps its series, as
    // the session does not confirm it (install_arrival_hooks).
    kept = !run.settings.quiet || a.stored;
  }
  if (json) {
    ArrivalEvent event{a.json_kind, a.from, a.time, a.stored, kept && run.settings.inbox_file,
                       a.event_text, a.url};
    run.console.event(arrival_json(event, run.settings.charset));
  }
  return kept;
}

}  // namespace

bool sender_shown(const Run& run, Uin from) {
  const auto& shown = run.settings.from;
  return shown.empty() ||
         std::find(shown.begin(), shown.end(), static_cast<std::int32_t>(from)) != shown.end();
}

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
    const std::string text = safe(m.text);
    if (!arrived(run, Arrival{"Message", "message", m.from, m.time, m.stored, text, text, {}})) {
      m.decline();
    }
  };
  hooks.on_url_message = [&run](const UrlMessageEvent& m) {
    // The description first, then the URL, as they travel.
    const std::string description = safe(m.description);
    const std::string url = safe(m.url);
    if (!arrived(run, Arrival{"URL message", "url_message", m.from, m.time, m.stored,
                              description + "\n" + url, description, url})) {
      m.decline();
    }
  };
  hooks.on_auth_request = [&run](const AuthRequestEvent& m) {
    const std::string reason = safe(m.reason);
    if (!arrived(run, Arrival{"Authorization request", "authorization_request", m.from, m.time,
                              m.stored, reason, reason, {}})) {
      m.decline();
    }
  };
  hooks.on_added = [&run](const AddedEvent& m) {
    const std::string notice = safe(m.nick) + " (" + safe(m.first_name) + " " +
                               safe(m.last_name) + ", " + safe(m.email) +
                               ") added you to their contact list";
    if (!arrived(run, Arrival{"Added notice", "added", m.from, m.time, m.stored, notice, notice,
                              {}})) {
      m.decline();
    }
  };
  // Nobody would see or keep what arrives: the server keeps it for later.
  if (run.settings.quiet && !run.settings.inbox_file) run.session.set_keep_stored_messages(true);
}

}  // namespace dovetel::front
