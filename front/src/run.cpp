#include "run.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "console.hpp"
#include "dovetel/client.hpp"
#include "message_file.hpp"
#include "settings.hpp"

namespace dovetel::front {

int logged_in = 0;

namespace {

constexpr int kLoginBudgetSeconds = 5;
constexpr int kLongestSingleWaitSeconds = 120;
constexpr int kSilenceSeconds = 5;

enum class Wait { ready, timed_out, interrupted };

// Waits at most `seconds` for the session's socket to become readable, or
// to report an error (which the next read turns into a lost connection).
// poll rather than select: a descriptor numbered FD_SETSIZE or higher must
// not write past an fd_set. A failure other than a signal ends the run.
Wait wait_for_socket(int seconds) {
  pollfd ready{get_socket(), POLLIN, 0};
  const int result = poll(&ready, 1, seconds * 1000);
  if (result > 0) return Wait::ready;
  if (result == 0) return Wait::timed_out;
  if (errno == EINTR) return Wait::interrupted;
  const int error = errno;
  console_error("Waiting for the server failed [%d:%s]", error, std::strerror(error));
  end_program(kExitFailure);
}

}  // namespace

void install_hooks() {
  EventHooks& hooks = session.hooks;
  hooks.on_logged_in = [] {
    logged_in = 1;
    console_line("logged in");
  };
  hooks.on_log = [](std::time_t, std::uint8_t level, const char* text) {
    console_line("%d %s", level, text);
  };
  hooks.on_disconnected = [] {
    console_error("Connection to server lost. Exiting.");
    end_program(kExitFailure);
  };
  hooks.on_auth_request = [](Uin uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                             std::uint16_t, const char*, const char*, const char*, const char*,
                             const char* reason) {
    console_line("Authorization request received from %ld. Reason: %s\n", static_cast<long>(uin),
                 reason);
    grant_authorization(uin);
  };
}

void wait_for_login() {
  // Only time spent waiting counts against the budget, in whole seconds of
  // the clock.
  int budget = kLoginBudgetSeconds;
  while (!logged_in) {
    const std::time_t t1 = std::time(nullptr);
    const Wait outcome = wait_for_socket(std::min(budget, kLongestSingleWaitSeconds));
    const std::time_t t2 = std::time(nullptr);
    if (outcome == Wait::ready) process_incoming();
    if (!logged_in) {
      budget -= static_cast<int>(t2 - t1);
      if (budget <= 0) {
        console_error("Login timeout. Exiting.");
        end_program(kExitFailure);
      }
    }
  }
}

void send_messages() {
  const bool url_message = settings.url_enabled != 0;
  const char* url = settings.url ? settings.url->c_str() : "";
  if (url_message && !message_list.empty() && std::strlen(url) > kMaxMessageText) {
    console_error("The URL has %zu characters; only the first %zu are sent", std::strlen(url),
                  kMaxMessageText);
  }
  for (const MessageEntry& entry : message_list) {
    const auto recipient = static_cast<Uin>(entry.uin);
    if (!url_message) {
      console_line("Sending plain message to: %d", entry.uin);
      send_message(recipient, entry.text.c_str());
    } else {
      console_line("Sending url message to: %d", entry.uin);
      send_url(recipient, url, entry.text.c_str());
    }
    getResponses();
  }
}

void getResponses() {
  console_line("getResponses");
  for (;;) {
    switch (wait_for_socket(kSilenceSeconds)) {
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
  session.log_level = 3;
  install_hooks();
  load_settings(argc, argv);
  print_banner();
  read_message_file(settings.message_file->c_str());

  init_session(static_cast<Uin>(settings.own_uin), settings.password.data());
  if (connect_server(settings.server_host.c_str(), settings.server_port) == -1) {
    console_error("connection failed");
    end_program(kExitFailure);
  }
  console_line("connection ok");
  console_line("go online");
  login(kStatusOnline);
  console_line("wait for login");
  wait_for_login();
  console_line("send messages");
  send_messages();
  getResponses();
  console_line("Logging out");
  logout();
  disconnect_server();
  end_program(kExitSuccess);
}

}  // namespace dovetel::front
