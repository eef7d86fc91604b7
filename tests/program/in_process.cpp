/*
 * Runs the whole program inside the test process against a simulated server, on a clock that the
 * waits move forward themselves. run_in_process() builds an argument list, loads the settings and
 * gives front::run() an environment that stands in for the clock, the network, standard input and
 * the followed stream. The two wait functions drive the run: they pass what the session sent to
 * the server, and when nothing is ready they jump the clock to the nearest event. The environment
 * keeps references to the server and the options, so both must outlive it.
 */
#include "in_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// The returned source holds a pointer to this environment and advances its clock, so it must not
// be called once the environment is gone.
TimeSource SimulatedEnvironment::clock() {
  return [this] { return clock_.now += kBetweenReadings; };
}

// The followed stream: each piece readable from its time on, then its end.
class SimulatedEnvironment::Stream final : public front::MessageSource {
 public:
  Stream(const FollowedStream& stream, const SimulatedEnvironment& environment)
      : stream_(stream), environment_(environment) {}

  // Gives at most one piece per call, and a long one in parts: ten bytes read with a capacity of
  // four come as 4, 4 and 2, with offset_ keeping the place. Pieces go strictly in list order, so
  // one not yet due holds back those behind it, and an end time earlier than the last piece waits
  // for that piece.
  Read read(char* into, std::size_t capacity) override {
    Read result;
    if (next_ < stream_.pieces.size() && stream_.pieces[next_].at <= environment_.elapsed()) {
      const std::string& bytes = stream_.pieces[next_].bytes;
      result.bytes = std::min(capacity, bytes.size() - offset_);
      std::memcpy(into, bytes.data() + offset_, result.bytes);
      offset_ += result.bytes;
      if (offset_ == bytes.size()) {
        ++next_;
        offset_ = 0;
      }
      return result;
    }
    // A file's end is only a pause; a pipe's comes at its time.
    result.end = stream_.grows || (next_ == stream_.pieces.size() && ended());
    return result;
  }
  bool grows() const override { return stream_.grows; }
  int fd() const override { return -1; }

  // Whether a read would find something now: a piece, or the end.
  bool ready() const {
    if (next_ < stream_.pieces.size()) return stream_.pieces[next_].at <= environment_.elapsed();
    return ended();
  }
  // When it next becomes ready, from the start of the run; none: never.
  std::optional<Clock::duration> next_change() const {
    // This time may already have passed; wait_online() asks only after ready() was false, so there
    // it lies ahead.
    if (next_ < stream_.pieces.size()) return stream_.pieces[next_].at;
    return stream_.end_at;
  }

 private:
  bool ended() const { return stream_.end_at && *stream_.end_at <= environment_.elapsed(); }

  const FollowedStream& stream_;
  const SimulatedEnvironment& environment_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

SimulatedEnvironment::SimulatedEnvironment(SimulatedServer& server,
                                           const InProcessOptions& options)
    : start_(clock_.now), server_(server), input_(std::tmpfile()), options_(options) {
  server_.attach(link_, clock_);
  // Without options.input the temporary file stays empty, so a read meets its end at once.
  if (input_ != nullptr && options.input) {
    std::fwrite(options.input->data(), 1, options.input->size(), input_);
    // Without this, reading would begin after the text just written.
    std::rewind(input_);
  }
}

SimulatedEnvironment::~SimulatedEnvironment() {
  if (input_ != nullptr) std::fclose(input_);
}

std::error_code SimulatedEnvironment::connect(Session& session, const char* host, int port) {
  // Noted before the outcome is known, so a failed attempt counts too.
  connections_.push_back(elapsed());
  if (std::strcmp(host, "127.0.0.1") == 0 && port == server_.port()) {
    // A new connection gets nothing sent to the one before.
    link_.drop_to_client();
    return session.connect(link_.client_end());
  }
  return session.connect(host, port);
}

// Returns true when the session has something to read, false when its time came first. With
// `until` at 5 s, the session's timer at 3 s and a server tick at 2 s, the clock goes to 2 s and
// the tick runs; if that brings nothing and the next tick is at 4 s, the clock goes to 3 s and the
// wait returns false.
bool SimulatedEnvironment::wait(Session& session, Clock::time_point until, bool,
                                std::error_code& error) {
  for (;;) {
    server_.take_sent();
    if (server_.readable()) return true;
    Clock::time_point wake = std::min(until, session.next_deadline());
    // Strictly earlier: at equal times the wait ends first, and the tick is left for the next
    // wait.
    const bool tick_first = server_.next_tick() < wake;
    if (tick_first) wake = server_.next_tick();
    if (wake == Clock::time_point::max()) {
      // The program bounds every wait; one without an end would hang.
      ADD_FAILURE() << "the run waits without an end";
      error = std::make_error_code(std::errc::timed_out);
      return false;
    }
    // `wake` may lie in the past, and the clock must not go back.
    clock_.now = std::max(clock_.now, wake);
    if (!tick_first) return false;
    server_.run_tick();
  }
}

std::unique_ptr<front::MessageSource> SimulatedEnvironment::open_source(const std::string&,
                                                                      std::error_code&) {
  return std::make_unique<Stream>(options_.stream, *this);
}

bool SimulatedEnvironment::stop_requested() {
  if (!catching_) return false;
  if (options_.stop_at && elapsed() >= *options_.stop_at) return true;
  return options_.stop_when && options_.stop_when();
}

front::Wake SimulatedEnvironment::wait_online(Session& session, Clock::time_point until,
                                              front::MessageSource* source,
                                              std::error_code& error) {
  // The cast is unchecked: the source must be null or come from open_source() of this class.
  auto* stream = static_cast<Stream*>(source);
  for (;;) {
    // Called on each turn of the loop, so again after a server tick, and before the server is
    // looked at, so that what the test changes counts in this turn.
    if (options_.on_wait) options_.on_wait(elapsed());
    server_.take_sent();
    front::Wake wake;
    wake.session = server_.readable();
    wake.source = stream != nullptr && stream->ready();
    // A stop ends the one wait it comes in, as a signal does.
    const bool stop_news = stop_requested() && !stop_seen_;
    if (stop_news) stop_seen_ = true;
    if (wake.session || wake.source || stop_news) return wake;
    Clock::time_point wake_at = std::min(until, session.next_deadline());
    if (stream != nullptr) {
      if (const auto change = stream->next_change()) wake_at = std::min(wake_at, start_ + *change);
    }
    // Once the stop has been seen its time must drop out, or a moment already past would end each
    // later wait without moving the clock.
    if (catching_ && options_.stop_at && !stop_seen_) {
      wake_at = std::min(wake_at, start_ + *options_.stop_at);
    }
    const bool tick_first = server_.next_tick() < wake_at;
    if (tick_first) wake_at = server_.next_tick();
    if (wake_at == Clock::time_point::max()) {
      ADD_FAILURE() << "the run waits without an end";
      error = std::make_error_code(std::errc::timed_out);
      return wake;
    }
    clock_.now = std::max(clock_.now, wake_at);
    if (tick_first) {
      server_.run_tick();
      continue;
    }
    // The stream's piece or end, or the stop, that came with the time.
    if (stream != nullptr && stream->ready()) wake.source = true;
    return wake;
  }
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) {
    const char* before = std::getenv(name.c_str());
    // The value is copied because setenv() may invalidate the pointer from getenv(). An unset
    // variable is kept apart from an empty one, so the destructor can remove it again.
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
  InProcessOptions options;
  options.input = input;
  return run_in_process(args, home, server, options);
}

ProgramResult run_in_process(const std::vector<std::string>& args, const std::string& home,
                             SimulatedServer& server, const InProcessOptions& options) {
  std::vector<std::string> words{"dovetel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into `words`, which must not change while argv is in use.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  front::Console console;
  SimulatedEnvironment environment(server, options);
  const front::LoadedSettings loaded =
      front::load_settings(static_cast<int>(words.size()), argv.data(), home, console);
  int status = loaded.status;
  if (loaded.settings) {
    Session session;
    status = front::run(*loaded.settings, session, console, environment);
  }
  // The session is already destroyed here, so whatever it sent up to its end is handed over.
  environment.finish();
  ProgramResult result;
  // Keeps the low eight bits, as a process's exit status does: -1 becomes 255.
  result.status = status & 0xFF;
  result.out = console.out_text();
  result.err = console.err_text();
  return result;
}

}  // namespace dovetel::test
