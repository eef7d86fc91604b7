// The real dovetel program as a child process: its own environment (HOME
// pointing at a temporary directory), standard input from a text, standard
// output and standard error collected, and a bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace dovetel::test {

// A temporary home directory, removed with everything in it afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  // Writes .dovetelrc with the text and mode; returns its path.
  std::string write_config(const std::string& text, unsigned mode = 0600);
  // Writes a file in the home directory; returns its path.
  std::string write_file(const std::string& name, const std::string& text);

 private:
  TempDir dir_{"dovetel-home"};
};

struct ProgramOptions {
  std::string program;                             // empty: the dovetel program
  std::vector<std::string> args;                   // after the program's name
  std::map<std::string, std::string> environment;  // the child's whole environment
  std::optional<std::string> input;                // standard input; /dev/null without one
  // Limits the child's address space (bytes), to run it out of memory.
  std::optional<unsigned long> address_space_limit;
  // Limits the size of the files the child writes (bytes): a write past it
  // raises SIGXFSZ.
  std::optional<unsigned long> file_size_limit;
  // Occupies descriptors up to this number first, so that the program's
  // own descriptors are numbered above it.
  int occupy_descriptors_below = 0;
  // Standard input is a pipe the test writes as the run goes on
  // (write_input, close_input), and standard output a pipe it reads
  // (wait_for_out); `input` is then not used.
  bool live = false;
};

struct ProgramResult {
  int status = -1000;  // the exit status 0..255; minus the signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;
};

class ProgramRun {
 public:
  explicit ProgramRun(ProgramOptions options);
  ~ProgramRun();  // kills the program if it still runs
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool running();
  // The program's process ID, while it runs or until it is reaped: for
  // reading what /proc says of it.
  pid_t pid() const { return pid_; }
  // Waits for the exit (at most timeout_ms, then kills it) and collects the
  // output.
  ProgramResult finish(int timeout_ms = 120000);

  // --- A live run ------------------------------------------------------------
  void write_input(const std::string& text);
  void close_input();
  void send_signal(int signal);
  // Waits (at most timeout_ms) until standard output holds `needle`
  // `count` times; what came so far is out_so_far().
  bool wait_for_out(const std::string& needle, int timeout_ms = 10000, std::size_t count = 1);
  const std::string& out_so_far() const { return live_out_; }

 private:
  void reap(bool block);
  // Reads what the live output pipe has, waiting at most timeout_ms for it.
  void read_live_out(int timeout_ms);
  int live_in_ = -1;
  int live_out_fd_ = -1;
  std::string live_out_;

  pid_t pid_ = -1;
  int raw_status_ = 0;
  bool exited_ = false;
  TempDir dir_{"dovetel-run"};  // the program's standard output and error
  std::string out_path_;
  std::string err_path_;
  std::thread feeder_;
};

// The usual environment: HOME, PATH and the C locale.
std::map<std::string, std::string> environment_with_home(const std::string& home);
// The whole file, bytes as they are; empty when it cannot be read.
std::string read_file(const std::string& path);

// The program's output as a list of lines, split at each line feed.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace dovetel::test
