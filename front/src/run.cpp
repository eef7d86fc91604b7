#include "run.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "arrivals.hpp"
#include "charset.hpp"
#include "confirmed.hpp"
#include "console.hpp"
#include "dovetel/client.hpp"
#include "message_file.hpp"
#include "settings.hpp"

namespace dovetel::front {

namespace {

constexpr int kLoginBudgetSeconds = 5;
constexpr int kLongestSingleWaitSeconds = 120;

enum class Wait { ready, timed_out, interrupted };

// Ends the run when its time-out has run out.
void check_deadline(const Run& run) {
  if (run.deadline && Clock::now() >= *run.deadline) report_time_out(run);
}

// Waits at most `milliseconds` for the session's socket to become readable,
// or to report an error (which the next read turns into a lost connection).
// poll rather than select: a descriptor numbered FD_SETSIZE or higher must
// not write past an fd_set. A failure other than a signal ends the run, and
// so does the run's time-out, which bounds every wait.
Wait wait_for_socket(const Run& run, long long milliseconds) {
  check_deadline(run);
  if (run.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*run.deadline - Clock::now());
    milliseconds = std::min<long long>(milliseconds, left.count());
  }
  pollfd ready{get_socket(), POLLIN, 0};
  const int result = poll(&ready, 1, static_cast<int>(milliseconds));
  if (result > 0) return Wait::ready;
  if (result == 0) {
    check_deadline(run);
    return Wait::timed_out;
  }
  if (errno == EINTR) return Wait::interrupted;
  const int error = errno;
  console_error("Waiting for the server failed [%d:%s]", error, std::strerror(error));
  end_program(kExitFailure);
}

// A UTF-8 message file read as KOI8-R, the default, goes out garbled: one
// warning when the locale says UTF-8 too. Nothing when the charset was
// chosen.
void warn_of_utf8(const Run& run) {
  if (run.settings.charset_named || run.settings.charset != TextEncoding::koi8_r) return;
  std::string texts;
  for (const MessageEntry& entry : run.messages) (texts += entry.text) += '\n';
  if (!looks_like_utf8(texts) || locale_encoding() != TextEncoding::utf8) return;
  console_error("The message file looks like UTF-8, as the locale is, but is read as KOI8-R: set "
                "charset=utf-8 in ~/%s (or use --charset utf-8), or the messages go out garbled",
                config_name);
}

}  // namespace

void print_time_out(const Run& run) {
  console_error("The run's time-out ran out after %s s",
                seconds_text(*run.settings.timeout_or_default(run.messages.size())).c_str());
}

void report_time_out(const Run& run) {
  print_time_out(run);
  if (!run.logged_in) end_program(kExitFailure);
  console_error("%zu of %zu messages were sent", run.sent, run.messages.size());
  console_line("Logging out");
  logout();
  disconnect_server();
  end_program(kExitUnconfirmed);
}

std::string Run::server_name() const {
  return server_text(settings.server_host, settings.server_port);
}

void install_hooks(Run& run) {
  EventHooks& hooks = session.hooks;
  hooks.on_logged_in = [&run] {
    run.logged_in = true;
    console_line("logged in");
  };
  hooks.on_log = [](std::time_t, std::uint8_t level, const char* text) {
    console_line("%d %s", level, text);
  };
  hooks.on_auth_request = [](Uin uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                             std::uint16_t, const char*, const char*, const char*, const char*,
                             const char* reason) {
    console_line("Authorization request received from %ld. Reason: %s\n", static_cast<long>(uin),
                 reason);
    grant_authorization(uin);
  };
  if (!run.settings.confirm) {
    run.session.hooks().on_disconnected = [&run](const DisconnectEvent& e) {
      console_error("Connection to server lost. Exiting.");
      report_connection_end(run, e.status);
      end_program(kExitFailure);
    };
  }
  install_arrival_hooks(run);
}

void report_connection_end(const Run& run, ConnectionStatus how) {
  if (how == ConnectionStatus::ended && !run.logged_in) {
    console_error("The server %s refused the login of UIN %d", run.server_name().c_str(),
                  run.settings.own_uin);
  } else if (how == ConnectionStatus::ended) {
    console_error("The server %s ended the session", run.server_name().c_str());
  } else {
    console_error("The server %s refused the connection or cannot be reached",
                  run.server_name().c_str());
  }
}

void wait_for_login(Run& run) {
  // Only time spent waiting counts against the budget, in whole seconds of
  // the clock.
  int budget = kLoginBudgetSeconds;
  while (!run.logged_in) {
    const std::time_t t1 = std::time(nullptr);
    const Wait outcome =
        wait_for_socket(run, std::min(budget, kLongestSingleWaitSeconds) * 1000LL);
    const std::time_t t2 = std::time(nullptr);
    if (outcome == Wait::ready) process_incoming();
    if (!run.logged_in) {
      budget -= static_cast<int>(t2 - t1);
      if (budget <= 0) {
        console_error("Login timeout. Exiting.");
        console_error("No answer from the server %s", run.server_name().c_str());
        end_program(kExitFailure);
      }
    }
  }
}

void send_messages(Run& run) {
  const SenderSettings& settings = run.settings;
  const bool url_message = settings.url_enabled != 0;
  const char* url = settings.url ? settings.url->c_str() : "";
  const std::size_t url_length = wire_length(settings.charset, url);
  if (url_message && !run.messages.empty() && url_length > kMaxMessageText) {
    console_error("The URL has %zu characters; only the first %zu are sent", url_length,
                  kMaxMessageText);
  }
  for (const MessageEntry& entry : run.messages) {
    const auto recipient = static_cast<Uin>(entry.uin);
    if (!url_message) {
      console_line("Sending plain message to: %d", entry.uin);
      send_message(recipient, entry.text.c_str());
    } else {
      console_line("Sending url message to: %d", entry.uin);
      send_url(recipient, url, entry.text.c_str());
    }
    ++run.sent;
    getResponses(run);
  }
}

void getResponses(Run& run) {
  console_line("getResponses");
  const long long quiet = run.settings.quiet_period_or_default().count();
  for (;;) {
    switch (wait_for_socket(run, quiet)) {
      case Wait::timed_out:
        console_line("No more responses from server");
        return;
      case Wait::ready:
        process_incoming();
        break;
      case Wait::interrupted:
        break;
    }
  }
}

void run(int argc, char** argv) {
  Run run(default_session());
  load_settings(run.settings, argc, argv);
  session.log_level = run.settings.log_level;
  session.text_encoding = run.settings.charset;
  install_hooks(run);
  print_banner();
  read_message_file(run.settings.message_file->c_str(), run.settings, run.messages);
  warn_of_utf8(run);
  require_server(run.settings);
  if (const auto timeout = run.settings.timeout_or_default(run.messages.size())) {
    run.deadline = Clock::now() + *timeout;
  }

  init_session(static_cast<Uin>(run.settings.own_uin), run.settings.password.data());
  if (const std::error_code why =
          run.session.connect(run.settings.server_host.c_str(), run.settings.server_port)) {
    console_error("connection failed");
    console_error("Cannot reach the server %s: %s", run.server_name().c_str(),
                  why.message().c_str());
    if (run.settings.confirm) end_confirmed_run_early(run);
    end_program(kExitFailure);
  }
  console_line("connection ok");
  if (run.settings.confirm) run_confirmed(run);
  console_line("go online");
  login(kStatusOnline);
  console_line("wait for login");
  wait_for_login(run);
  console_line("send messages");
  send_messages(run);
  getResponses(run);
  console_line("Logging out");
  logout();
  disconnect_server();
  end_program(run.inbox_failed ? kExitFailure : kExitSuccess);
}

}  // namespace dovetel::front
