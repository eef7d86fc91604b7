#include "arrivals.hpp"

#include <cstdio>
#include <cstring>

#include "charset.hpp"
#include "console.hpp"
#include "message_file_writer.hpp"
#include "run.hpp"

namespace dovetel::front {

namespace {

std::string safe(const char* text) { return text != nullptr ? text : ""; }

// One arriving message: printed, then saved; the library acknowledges it
// (and later confirms the stored ones) only after this returns.
void arrived(Run& run, const char* kind, Uin from, const MessageTime& time, bool stored,
             const std::string& text) {
  console_line("%s", arrival_line(kind, from, time, stored, text).c_str());
  if (!run.settings.inbox_file || run.inbox_failed) return;
  const std::string& path = *run.settings.inbox_file;
  if (const int error = append_synced(path, format_entry(from, text))) {
    console_error("Cannot save the message from %u to the inbox %s [%d:%s]; stored messages stay "
                  "on the server",
                  static_cast<unsigned>(from), path.c_str(), error, std::strerror(error));
    run.inbox_failed = true;
    run.session.set_keep_stored_messages(true);
  }
}

}  // namespace

std::string arrival_line(const char* kind, Uin from, const MessageTime& time, bool stored,
                         const std::string& text) {
  char head[160];
  std::snprintf(head, sizeof head, "%s from %u, %04u-%02u-%02u %02u:%02u%s: ", kind,
                static_cast<unsigned>(from), unsigned{time.year}, unsigned{time.month},
                unsigned{time.day}, unsigned{time.hour}, unsigned{time.minute},
                stored ? " (stored)" : "");
  return head + shown_text(text);
}

void install_arrival_hooks(Run& run) {
  SessionHooks& hooks = run.session.hooks();
  hooks.on_message = [&run](const MessageEvent& m) {
    arrived(run, "Message", m.from, m.time, m.stored, safe(m.text));
  };
  hooks.on_url_message = [&run](const UrlMessageEvent& m) {
    // The description first, then the URL, as they travel.
    arrived(run, "URL message", m.from, m.time, m.stored,
            safe(m.description) + "\n" + safe(m.url));
  };
  hooks.on_auth_request = [&run](const AuthRequestEvent& m) {
    arrived(run, "Authorization request", m.from, m.time, m.stored, safe(m.reason));
  };
  hooks.on_added = [&run](const AddedEvent& m) {
    arrived(run, "Added notice", m.from, m.time, m.stored,
            safe(m.nick) + " (" + safe(m.first_name) + " " + safe(m.last_name) + ", " +
                safe(m.email) + ") added you to their contact list");
  };
  // Nobody would see or keep what arrives: the server keeps it for later.
  if (run.settings.quiet && !run.settings.inbox_file) run.session.set_keep_stored_messages(true);
}

}  // namespace dovetel::front
