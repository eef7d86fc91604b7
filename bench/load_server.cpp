#include "load_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dovetel::bench {

namespace {

// Starts args with standard input and output (and error) on the given
// descriptors; -1 leaves one as it is. Returns the pid.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    // None of the load generator's sockets lives on in the child, and the
    // child does not outlive the load generator, however that ends.
    close_range(3, ~0u, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The load generator blocks the signals that stop it; the child takes
    // them as usual.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string server_beside_this_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (self.parent_path().parent_path() / "server" / "dovetel-server").string();
}

std::uint32_t add_account_with_server(const std::string& program, const std::string& state_dir,
                                      const std::string& password) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("pipe");
  }
  const pid_t pid = spawn({program, "add-account", "--state", state_dir}, in_pipe[0], out_pipe[1]);
  close(in_pipe[0]);
  close(out_pipe[1]);
  // The password goes to the child's standard input only, never to its
  // command line, where any process could read it.
  const std::string line = password + "\n";
  const bool written =
      write(in_pipe[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(in_pipe[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " add-account failed: " + out);
  }
  return static_cast<std::uint32_t>(std::stoul(out));
}

ServerChild::ServerChild(const std::string& program, const std::string& state_dir,
                         const std::vector<std::string>& extra) {
  log_path_ = state_dir + ".log";
  const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot create " + log_path_);
  std::vector<std::string> args = {program, "--state",     state_dir, "--port",
                                   "0",     "--log-level", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawn(args, -1, log_fd);
  close(log_fd);

  // The first line names the port: "dovetel-server listening on ADDR:PORT".
  const std::string marker = "dovetel-server listening on ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && alive()) {
    const std::string log = read_file(log_path_);
    const auto at = log.find(marker);
    const auto end = at == std::string::npos ? at : log.find('\n', at);
    if (end != std::string::npos) {
      const std::string line = log.substr(at, end - at);
      port_ = static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string log = read_file(log_path_);
  if (alive()) kill(pid_, SIGKILL);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error(program + " did not start: " + log);
}

ServerChild::~ServerChild() {
  if (!alive()) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still busy with what it had queued: no figure depends on a clean end.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ServerChild::alive() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

long ServerChild::resident_kb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double ServerChild::cpu_seconds() const {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  double nanoseconds = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    // "time on the processor, time waiting for it, time slices", in ns.
    std::ifstream stat(task.path() / "schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) nanoseconds += on_cpu;
  }
  return nanoseconds / 1e9;
}

}  // namespace dovetel::bench
