/*
 * Runs the server binary as a child whose standard input and output are pipes. One-off runs that
 * add an account and the long-running server share spawn(); only the latter keeps its pid and
 * output pipe in the object. Printed text gathers in output_, which both the search for the port
 * and the waits for log lines read. The pipe's end, seen as out_fd_ turning -1, tells the waiting
 * loops that no more will come.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "dovetel/protocol.hpp"
#include "raw_client.hpp"

namespace dovetel::test {

namespace {

// Starts argv with standard input and output on pipes; returns the pid.
pid_t spawn(const std::vector<std::string>& args, int* in_fd, int* out_fd) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) < 0 || pipe2(out_pipe, O_CLOEXEC) < 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The copies made by dup2 do not close on exec, so descriptors 0 and 1 survive execv.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // Nothing of the test's own (its sockets above all) lives on in the
    // server.
    close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; _exit skips the exit handlers and buffered output inherited
    // from the test.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, reading the output would never reach its end, even after
  // the child exited.
  close(out_pipe[1]);
  *in_fd = in_pipe[1];
  *out_fd = out_pipe[0];
  return pid;
}

}  // namespace

ServerProcess::ServerProcess() = default;

ServerProcess::~ServerProcess() {
  // The state directory is a member, so it is removed only after this body has waited for the
  // server's exit.
  if (running()) stop();
}

std::string server_program() { return DOVETEL_SERVER_PATH; }

std::uint32_t ServerProcess::add_account(const std::string& password,
                                         const std::vector<std::string>& options) {
  std::vector<std::string> args = {DOVETEL_SERVER_PATH, "add-account", "--state", state_dir_.path()};
  args.insert(args.end(), options.begin(), options.end());
  int in_fd = -1;
  int out_fd = -1;
  const pid_t pid = spawn(args, &in_fd, &out_fd);
  const std::string line = password + "\n";
  if (write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("writing the password");
  }
  // Closing gives the child the end of its input; its output is then read to the end before
  // waitpid, so a full pipe cannot block it.
  close(in_fd);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(out_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(out_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("add-account failed: " + out);
  }
  // stoul stops at the first character that is no digit, such as a newline, and throws when there
  // is no number.
  return static_cast<std::uint32_t>(std::stoul(out));
}

void ServerProcess::start(const std::vector<std::string>& options) {
  std::vector<std::string> args = {DOVETEL_SERVER_PATH, "--state", state_dir_.path(), "--port", "0",
                                   "--log-level",       "2"};
  args.insert(args.end(), options.begin(), options.end());
  // Inserted last, the launcher comes first in argv and is what execv runs, with the server's path
  // among its arguments.
  args.insert(args.begin(), launcher.begin(), launcher.end());
  int in_fd = -1;
  pid_ = spawn(args, &in_fd, &out_fd_);
  close(in_fd);
  // Text from an earlier run would otherwise supply its old "listening on" line and port.
  output_.clear();
  // "listening on 127.0.0.1:PORT", or "[::1]:PORT" for an IPv6 address:
  // the port follows the line's last colon.
  const std::string marker = "listening on ";
  const auto line_end = [&] {
    const std::size_t at = output().find(marker);
    return at == std::string::npos ? at : output_.find('\n', at);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line_end() == std::string::npos && out_fd_ >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    read_available(100);
  }
  const std::size_t end = line_end();
  if (end == std::string::npos) {
    // This also reads the remaining output, so the exception carries everything the server
    // printed.
    kill();
    throw std::runtime_error("the server did not start: " + output_);
  }
  // The search runs backwards from the newline: in "[::1]:4000" it passes over the colons inside
  // the brackets and yields 4000.
  port_ = static_cast<std::uint16_t>(std::stoul(output_.substr(output_.rfind(':', end) + 1)));
}

void ServerProcess::read_available(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
  // A read of zero bytes is the end of the pipe, not a lack of data.
  if (n == 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

const std::string& ServerProcess::output() {
  // The bound lets the call return even when the server prints without a pause; each turn takes at
  // most 4096 bytes.
  for (int i = 0; i < 1000 && out_fd_ >= 0; ++i) {
    const std::size_t before = output_.size();
    read_available(0);
    if (output_.size() == before) break;
  }
  return output_;
}

bool ServerProcess::wait_for_output(const std::string& needle, int timeout_ms,
                                    std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto found = [&] {
    std::size_t n = 0;
    // Matches do not overlap: "aa" counts twice in "aaaa".
    for (auto at = output().find(needle); at != std::string::npos && n < count;
         at = output().find(needle, at + needle.size())) {
      ++n;
    }
    return n >= count;
  };
  while (!found()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return false;
    read_available(static_cast<int>(left.count()));
  }
  return true;
}

bool ServerProcess::sync(int timeout_ms) {
  // A new socket for each call keeps a late answer to an earlier probe from counting for this one.
  RawClient probe(port_, 0);
  probe.send(client_cmd::keep_alive);
  return probe.wait_for(server_cmd::force_disconnect, timeout_ms).has_value();
}

void ServerProcess::wait_exit() {
  // Its output is read to its end first: a server that logged more than
  // the pipe holds waits for it to be read, and would not exit.
  while (out_fd_ >= 0) read_available(1000);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Clearing the pid makes later stop() and kill() calls return at once, so no signal reaches a
  // process that has reused the number.
  pid_ = -1;
}

void ServerProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  wait_exit();
}

void ServerProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait_exit();
}

}  // namespace dovetel::test
