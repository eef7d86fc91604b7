/*
 * Runs danted as a child process and makes throwaway accounts for its user name method. The
 * constructor writes a configuration into the temporary directory, forks, and returns only once
 * the port accepts a connection. The child leads its own process group, so both ways of stopping
 * it signal the negated pid and then reap it. A pid_ above zero means that a child is left to
 * stop; a failed start and kill() reset it to -1.
 */
#include "dante_proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback_socket.hpp"

namespace dovetel::test {

namespace {

constexpr char kDanted[] = "/usr/sbin/danted";

bool accepts(std::uint16_t port) {
  try {
    LoopbackSocket probe(SOCK_STREAM);
    probe.connect_to(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// sizeof counts the closing zero byte, so the - 1 keeps it out of the draw: 34 bytes, indexes 0 to
// 32. The set has no colon or newline, either of which would break the "name:password" line that
// chpasswd reads.
std::string random_text(std::size_t n) {
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyz23456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kChars[random() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

std::string DanteProxy::unavailable() {
  if (access(kDanted, X_OK) != 0) return "danted is not installed";
  if (getuid() != 0) return "danted needs root here";
  return {};
}

DanteProxy::DanteProxy(Options options) {
  port_ = free_tcp_port();
  {
    // The stream lives in a block of its own so that the file is flushed and closed before danted
    // reads it.
    std::ofstream conf(dir_.path() + "/danted.conf");
    conf << "logoutput: stderr\n"
         << "internal: 127.0.0.1 port = " << port_ << "\n"
         << "external: 127.0.0.1\n"
         << "socksmethod: " << (options.username_method ? "username" : "none") << "\n"
         << "user.privileged: root\n"
         << "user.unprivileged: nobody\n"
         << (options.connect_destination ? "" : "udp.connectdst: no\n")
         << "client pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n}\n"
         << "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n"
         << "  command: udpassociate udpreply\n  log: error connect disconnect\n}\n";
  }
  const std::string conf = dir_.path() + "/danted.conf";
  const std::string pid_file = dir_.path() + "/danted.pid";
  const std::string log_file = dir_.path() + "/danted.log";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A group of its own: dante forks helpers, and they go with it.
    setpgid(0, 0);
    const int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Comes after the dup2 calls: it closes the two originals along with every descriptor
    // inherited from the test, and leaves 0 to 2.
    close_range(3, ~0u, 0);
    // Returns only on failure; _exit then skips the exit handlers and stdio buffers copied from
    // the test.
    execl(kDanted, kDanted, "-f", conf.c_str(), "-p", pid_file.c_str(), nullptr);
    _exit(127);
  }
  // Ready once its port accepts while the process still lives (an older
  // listener on the port would fool the probe alone).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("danted ended at start: " + log());
    }
    if (accepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A constructor that throws gets no destructor call, so the child has to be stopped here.
  kill();
  throw std::runtime_error("danted did not start: " + log());
}

DanteProxy::~DanteProxy() {
  // After kill() pid_ is -1, which negated would signal process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void DanteProxy::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// A missing or empty log gives an empty string.
std::string DanteProxy::log() const {
  std::ifstream in(dir_.path() + "/danted.log");
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The pid keeps test processes apart, but a second SystemUser alive in the same process would ask
// for the same name, and useradd would fail.
SystemUser::SystemUser() : name_("dvsocks" + std::to_string(getpid())), password_(random_text(16)) {
  const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_;
  if (std::system(add.c_str()) != 0) throw std::runtime_error("useradd failed");
  // The password goes through a pipe, never on a command line.
  std::FILE* chpasswd = popen("chpasswd", "w");
  if (chpasswd == nullptr) throw std::runtime_error("chpasswd failed");
  std::fprintf(chpasswd, "%s:%s\n", name_.c_str(), password_.c_str());
  if (pclose(chpasswd) != 0) throw std::runtime_error("chpasswd failed");
}

SystemUser::~SystemUser() {
  const std::string remove = "userdel " + name_ + " 2>/dev/null";
  [[maybe_unused]] const int ignored = std::system(remove.c_str());
}

}  // namespace dovetel::test
