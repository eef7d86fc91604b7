#include "in_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "console.hpp"
#include "run.hpp"
#include "settings.hpp"

namespace dovetel::test {

namespace {

// Time passes between any two readings of the clock, if only a little, as
// on a real clock: what is sent later has a later time.
constexpr std::chrono::nanoseconds kBetweenReadings{1};

}  // namespace

TimeSource SimulatedEnvironment::clock() {
  return [this] { return clock_.now += kBetweenReadings; };
}

SimulatedEnvironment::SimulatedEnvironment(SimulatedServer& server,
                                           const std::optional<std::string>& input)
    : server_(server), input_(std::tmpfile()) {
  server_.attach(link_, clock_);
  if (input_ != nullptr && input) {
    std::fwrite(input->data(), 1, input->size(), input_);
    std::rewind(input_);
  }
}

SimulatedEnvironment::~SimulatedEnvironment() {
  if (input_ != nullptr) std::fclose(input_);
}

std::error_code SimulatedEnvironment::connect(Session& session, const char* host, int port) {
  if (std::strcmp(host, "127.0.0.1") == 0 && port == server_.port()) {
    return session.connect(link_.client_end());
  }
  return session.connect(host, port);
}

bool SimulatedEnvironment::wait(Session& session, Clock::time_point until, bool,
                                std::error_code& error) {
  for (;;) {
    server_.take_sent();
    if (server_.readable()) return true;
    Clock::time_point wake = std::min(until, session.next_deadline());
    const bool tick_first = server_.next_tick() < wake;
    if (tick_first) wake = server_.next_tick();
    if (wake == Clock::time_point::max()) {
      // The program bounds every wait; one without an end would hang.
      ADD_FAILURE() << "the run waits without an end";
      error = std::make_error_code(std::errc::timed_out);
      return false;
    }
    clock_.now = std::max(clock_.now, wake);
    if (!tick_first) return false;
    server_.run_tick();
  }
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) {
    const char* before = std::getenv(name.c_str());
    saved_[name] = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

ProgramResult run_in_process(const std::vector<std::string>& args, const std::string& home,
                             SimulatedServer& server, const std::optional<std::string>& input) {
  std::vector<std::string> words{"dovetel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  front::Console console;
  SimulatedEnvironment environment(server, input);
  const front::LoadedSettings loaded =
      front::load_settings(static_cast<int>(words.size()), argv.data(), home, console);
  int status = loaded.status;
  if (loaded.settings) {
    Session session;
    status = front::run(*loaded.settings, session, console, environment);
  }
  environment.finish();
  ProgramResult result;
  result.status = status & 0xFF;
  result.out = console.out_text();
  result.err = console.err_text();
  return result;
}

}  // namespace dovetel::test
