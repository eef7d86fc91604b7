#include "run.hpp"

#include "arrivals.hpp"
#include "charset.hpp"
#include "engine.hpp"
#include "staying_online.hpp"

namespace dovetel::front {

namespace {

// A UTF-8 message file read as KOI8-R, the default, goes out garbled: one
// warning when the locale says UTF-8 too. Nothing when the charset was
// chosen.
void warn_of_utf8(const Run& run) {
  if (run.settings.charset_named || run.settings.charset != TextEncoding::koi8_r) return;
  std::string texts;
  for (const MessageEntry& entry : run.messages) (texts += entry.text) += '\n';
  if (!looks_like_utf8(texts) || locale_encoding() != TextEncoding::utf8) return;
  run.console.error(
      "The message file looks like UTF-8, as the locale is, but is read as KOI8-R: set "
      "charset=utf-8 in ~/%s (or use --charset utf-8), or the messages go out garbled",
      config_name);
}

}  // namespace

std::string Run::server_name() const {
  return server_text(settings.server_host, settings.server_port);
}

int run(const SenderSettings& settings, Session& session, Console& console,
        RunEnvironment& environment) {
  Run run(settings, session, console, environment);
  session.set_clock(run.clock);
  session.set_log_level(settings.log_level);
  session.set_text_encoding(settings.charset);
  console.set_json(settings.json);
  print_banner(console);
  // A stream (--follow) is read as it comes; a message file, whole, now.
  if (settings.follow) {
    if (!url_sendable(settings, console)) return kExitFailure;
  } else if (settings.message_file && !settings.message_file->empty() &&
             !read_message_file(settings.message_file->c_str(), settings, run.messages, console,
                                environment.standard_input())) {
    return kExitFailure;
  }
  warn_of_utf8(run);
  if (!require_server(settings, console)) return kExitFailure;
  // The online modes end on a signal, or at the end of their stream: they
  // have a time-out only when one is set.
  const auto timeout =
      settings.online() ? settings.timeout : settings.timeout_or_default(run.messages.size());
  if (timeout) run.deadline = run.now() + *timeout;
  session.set_credentials(static_cast<Uin>(settings.own_uin), settings.password.data());
  const int status = settings.online() ? stay_online(run) : send_all(run);
  session.release_credentials();
  return status;
}

}  // namespace dovetel::front
