/*
 * Starts a program with chosen arguments, environment, input and limits, and collects its exit
 * status and output. The constructor prepares the streams and forks; finish waits for the exit
 * with a deadline, then gathers the results. In an ordinary run output goes to files and a thread
 * feeds the input, while a live run uses pipes that the test writes and reads as it goes. All
 * waiting for the child's status goes through reap, which records the exit once, so that the
 * process number is not used after the child is reaped.
 */
#include "program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dovetel::test {

// A file that cannot be opened puts nothing into the stream, so the result is empty and no error
// is raised.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

namespace {

// Writes everything, stopping quietly when the reader has gone.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the write before any byte went out is no failure; a partial write
    // is continued from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

TempHome::TempHome() = default;

TempHome::~TempHome() = default;

std::string TempHome::write_config(const std::string& text, unsigned mode) {
  const std::string path = write_file(".dovetelrc", text);
  // chmod sets the mode exactly: the umask does not apply, and a file left from an earlier call
  // gets the new mode as well.
  chmod(path.c_str(), mode);
  return path;
}

std::string TempHome::write_file(const std::string& name, const std::string& text) {
  const std::string path = dir_.file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::map<std::string, std::string> environment_with_home(const std::string& home) {
  return {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
}

ProgramRun::ProgramRun(ProgramOptions options) {
  // A program that ends before reading all its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  // Files take any amount of output without a reader, so the child cannot block on a full pipe
  // while finish waits. In a live run the output file stays empty.
  out_path_ = dir_.file("out");
  err_path_ = dir_.file("err");
  const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (out_fd < 0 || err_fd < 0 || pipe2(in_pipe, O_CLOEXEC) < 0 ||
      (options.live && pipe2(out_pipe, O_CLOEXEC) < 0)) {
    throw std::runtime_error("cannot set up the program's streams");
  }

  // The argument and environment arrays are built before the fork, so the child has nothing to
  // allocate. The pointers refer to the strings in argv_text and env_text, which must not change
  // from here to execve.
  std::vector<std::string> argv_text = {options.program.empty() ? DOVETEL_PATH : options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // dup2 gives copies without the close-on-exec flag, so descriptors 0 to 2 survive execve. This
    // must come before close_range, which closes the descriptors they are copied from.
    dup2(options.input || options.live ? in_pipe[0] : null_fd, 0);
    dup2(options.live ? out_pipe[1] : out_fd, 1);
    dup2(err_fd, 2);
    // Nothing of the test's own (a scripted server's socket above all) may
    // live on in the program.
    close_range(3, ~0u, 0);
    if (options.address_space_limit) {
      // Soft and hard limit are both set, so the program cannot raise its soft limit back up.
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.occupy_descriptors_below > 0) {
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      // dup2 refuses numbers at or above the soft limit, so that is raised to the hard one first.
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      const int null_in = open("/dev/null", O_RDONLY);
      // These copies stay open across execve. With a value of 10, numbers 3 to 9 are taken and the
      // program's first own descriptor is 10.
      for (int fd = 3; fd < options.occupy_descriptors_below; ++fd) dup2(null_in, fd);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and buffered output that the child
    // copied from the test; the test sees status 127.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept the read end, writing to a program that has
  // exited would not fail; if it kept the write end of a live run's output pipe, the end of output
  // would never show.
  close(in_pipe[0]);
  close(out_fd);
  close(err_fd);
  close(null_fd);
  const int feed_fd = in_pipe[1];
  if (options.live) {
    close(out_pipe[1]);
    live_out_fd_ = out_pipe[0];
    live_in_ = feed_fd;
  } else if (options.input) {
    // A thread feeds the input because a text larger than the pipe's capacity would block the
    // constructor until the program reads. It owns the text and the descriptor, and closing the
    // latter gives the program its end of input.
    feeder_ = std::thread([feed_fd, text = std::move(*options.input)] {
      write_all(feed_fd, text);
      close(feed_fd);
    });
  } else {
    close(feed_fd);
  }
}

// The kill comes before the join: a feeder blocked on a full pipe gets free when the reader is
// gone.
ProgramRun::~ProgramRun() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (feeder_.joinable()) feeder_.join();
  close_input();
  if (live_out_fd_ >= 0) close(live_out_fd_);
}

void ProgramRun::write_input(const std::string& text) {
  if (live_in_ >= 0) write_all(live_in_, text);
}

void ProgramRun::close_input() {
  if (live_in_ >= 0) close(live_in_);
  live_in_ = -1;
}

void ProgramRun::send_signal(int signal) {
  // running() reaps an ended child first, so no signal goes to a number that may belong to another
  // process by now.
  if (running()) kill(pid_, signal);
}

void ProgramRun::read_live_out(int timeout_ms) {
  if (live_out_fd_ < 0) return;
  pollfd p{live_out_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  const ssize_t n = read(live_out_fd_, buf, sizeof buf);
  if (n > 0) live_out_.append(buf, static_cast<std::size_t>(n));
  // A read of 0 is the end of output. The descriptor becomes -1, which ends the loops in
  // wait_for_out and finish.
  if (n == 0) {
    close(live_out_fd_);
    live_out_fd_ = -1;
  }
}

// Searches the whole output since the start, so matches from before the call count too.
// Overlapping ones count separately: "aaa" holds "aa" twice. The wait also ends early when the
// output pipe closes.
bool ProgramRun::wait_for_out(const std::string& needle, int timeout_ms, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto found = [&] {
    std::size_t n = 0;
    for (std::size_t at = live_out_.find(needle); at != std::string::npos && n < count;
         at = live_out_.find(needle, at + 1)) {
      ++n;
    }
    return n >= count;
  };
  while (!found() && live_out_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    read_live_out(static_cast<int>(left));
  }
  return found();
}

void ProgramRun::reap(bool block) {
  // A second waitpid after the child is reaped would fail, so the recorded exit is final.
  if (exited_) return;
  if (waitpid(pid_, &raw_status_, block ? 0 : WNOHANG) == pid_) exited_ = true;
}

bool ProgramRun::running() {
  reap(false);
  return !exited_;
}

// The input pipe of a live run is not closed here: a program that reads to the end of its input
// needs close_input first, or it runs into the timeout.
ProgramResult ProgramRun::finish(int timeout_ms) {
  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The exit is waited for on a descriptor of the process, which becomes
  // readable when it ends. (Only while the child is unreaped is its number
  // still its own.)
  const int exit_fd = running() ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
  if (exit_fd < 0 && running()) {
    const int error = errno;
    kill(pid_, SIGKILL);
    reap(true);
    throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(error));
  }
  while (running()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{exit_fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  if (exit_fd >= 0) close(exit_fd);
  if (!exited_) {
    result.timed_out = true;
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (feeder_.joinable()) feeder_.join();
  // An exit with 3 gives 3, and a death by SIGKILL (9) gives -9, so the two kinds cannot collide.
  result.status = WIFEXITED(raw_status_) ? WEXITSTATUS(raw_status_) : -WTERMSIG(raw_status_);
  // The program has exited: its output pipe holds the rest, then its end.
  while (live_out_fd_ >= 0) read_live_out(1000);
  result.out = live_out_.empty() ? read_file(out_path_) : live_out_;
  result.err = read_file(err_path_);
  return result;
}

// A final line feed adds no empty line: "a\nb" and "a\nb\n" both give two lines, while "a\n\n"
// gives "a" and an empty one. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace dovetel::test
