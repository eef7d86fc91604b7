// dovetel-server: serves the version-2 UDP protocol on loopback or a LAN,
// and adds accounts.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "event_log.hpp"
#include "options.hpp"
#include "program_password.hpp"
#include "server.hpp"
#include "store.hpp"

namespace {

// The handler writes this and Server::run gets its address; volatile sig_atomic_t is a type that a
// signal handler may portably write.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

int add_account(const dovetel::server::AddAccountOptions& options) {
  std::string password;
  // End of input and an empty line both end here, before the store is opened.
  if (!std::getline(std::cin, password) || password.empty()) {
    std::fprintf(stderr, "dovetel-server: no password on standard input\n");
    return 2;
  }
  // getline removes only the newline, so a line ended by CR LF still carries the CR.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // Only a warning: the account is still created.
  if (password.size() > dovetel::server::kMaxDovetelPassword) {
    std::fprintf(stderr,
                 "dovetel-server: warning: the password has %zu characters; dovetel sends at "
                 "most %zu, so it cannot log in to this account\n",
                 password.size(), dovetel::server::kMaxDovetelPassword);
  }
  dovetel::server::Store store(options.state_dir);
  const dovetel::server::Uin uin = store.add_account(options.account, password);
  std::printf("%u\n", uin);
  return 0;
}

int serve(const dovetel::server::ServeOptions& options) {
  // Declared before the server, which is given both store and log, so that they are destroyed
  // after it.
  dovetel::server::Store store(options.state_dir);
  dovetel::server::EventLog log(options.log_level);
  dovetel::server::Server server(options, store, log);
  // Zeroed flags mean no SA_RESTART: a blocking call that the signal interrupts can fail with
  // EINTR rather than resume.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("dovetel-server listening on %s\n",
              dovetel::server::address_and_port(options.address, server.port()).c_str());
  // Into a pipe or file stdout is buffered in full, so without the flush a reader waiting for the
  // port would not see this line while the server runs.
  std::fflush(stdout);
  server.run(&stop_requested);
  log.event("stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto command = dovetel::server::parse_command_line(argc, argv);
    switch (command.kind) {
      case dovetel::server::CommandLine::Kind::help:
        std::fputs(dovetel::server::kUsage, stdout);
        return 0;
      case dovetel::server::CommandLine::Kind::add_account:
        return add_account(command.add_account);
      case dovetel::server::CommandLine::Kind::serve:
        return serve(command.serve);
    }
  } catch (const dovetel::server::UsageError& e) {
    // Must precede the std::exception handler, which would also match UsageError and return 1
    // instead of 2.
    std::fprintf(stderr, "dovetel-server: %s\n\n%s", e.what(), dovetel::server::kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dovetel-server: %s\n", e.what());
    return 1;
  }
  return 1;
}
