// doveteld-load: one client on doveteld's UNIX socket, for bench/daemon-load.
//
//   doveteld-load --socket PATH online COUNT
//       waits until `status` names COUNT accounts online
//   doveteld-load --socket PATH latency --to UIN [--account NAME] [--sends N] [--warmup N]
//       sends one at a time, each request written only once the answer to the
//       one before it is read; prints the times from writing a request to
//       reading its answer ("status":"confirmed")
//   doveteld-load --socket PATH throughput --to UIN [--account NAME]...
//                 [--outstanding N] [--seconds S] [--watch NAME=PID]...
//       keeps N sends unanswered (the accounts in turn) for S seconds and
//       prints the confirmed sends per second, the answer times, and the
//       processor time each --watch process took meanwhile
//
// Every wait has a deadline (--timeout, 30 s without progress by default):
// a daemon that dies or stops answering ends the run with exit status 1,
// never a hang. Exit status 2: a usage error.
//
// The answers are not parsed whole: doveteld writes each response as one
// compact object with its keys in order ({"error":...,"id":N,...} or
// {"id":N,"jsonrpc":"2.0","result":{...}}), and a send's result names no
// other "id", so the last "id": of a line is its id, and a confirmed send's
// line holds "status":"confirmed". Nothing else is on the connection: no
// subscription is made.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: doveteld-load --socket PATH [--timeout S] online COUNT\n"
    "       doveteld-load --socket PATH [--timeout S] latency --to UIN [--account NAME]\n"
    "                     [--sends N] [--warmup N]\n"
    "       doveteld-load --socket PATH [--timeout S] throughput --to UIN [--account NAME]...\n"
    "                     [--outstanding N] [--seconds S] [--watch NAME=PID]...\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run cannot go on: the daemon went away, stopped answering, or
// answered what was not expected.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::size_t whole_number(std::string_view option, std::string_view text) {
  std::size_t value = 0;
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || at != text.data() + text.size() || value == 0) {
    throw UsageError(std::string(option) + " needs a whole number above 0");
  }
  return value;
}

double positive(std::string_view option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value > 0) || value > 3600) {
    throw UsageError(std::string(option) + " needs a number of seconds above 0, at most 3600");
  }
  return value;
}

// 12345.6 -> "12,346".
std::string grouped(double value) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.0f", value);
  const std::string text(digits);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && text[i - 1] != '-' && (text.size() - i) % 3 == 0) out += ',';
    out += text[i];
  }
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nearest rank: the smallest time with at least `fraction` of all at or
// below it. `sorted` is not empty.
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[rank == 0 ? 0 : std::min(rank, sorted.size()) - 1];
}

std::string times(std::vector<double> ms) {
  if (ms.empty()) return "none answered";
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (const double t : ms) sum += t;
  return "median " + fixed(percentile(ms, 0.5), 3) + " ms, p90 " + fixed(percentile(ms, 0.9), 3) +
         ", p99 " + fixed(percentile(ms, 0.99), 3) + ", max " + fixed(ms.back(), 3) + ", mean " +
         fixed(sum / static_cast<double>(ms.size()), 3) + " ms";
}

// User plus system time of a process, in seconds, from /proc/PID/stat;
// nullopt once it is gone.
std::optional<double> cpu_seconds(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold spaces: the
  // fields are counted from the last ')'. utime and stime are fields 14, 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One connection to the daemon, non-blocking: requests queued and written
// as the socket takes them, answers read and handed over a line at a time.
class Connection {
 public:
  Connection(const std::string& path, Clock::duration timeout) : timeout_(timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw RunError("the socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw RunError(std::string("socket: ") + std::strerror(errno));
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS && errno != EAGAIN) {
      const std::string why = std::strerror(errno);
      close(fd_);
      throw RunError("cannot connect to " + path + ": " + why);
    }
    in_.resize(1 << 16);
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void queue(std::string_view request) { out_ += request; }
  bool writing() const { return written_ < out_.size(); }

  // Writes what the socket takes and reads what came, waiting at most
  // until `until` (and never past the deadline of no progress); each line
  // read goes to on_line. Throws RunError when the daemon went away or gave
  // nothing for the whole timeout.
  template <typename OnLine>
  void turn(Clock::time_point until, OnLine&& on_line) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point stall_at = last_progress_ + timeout_;
    if (now >= stall_at) {
      throw RunError("no answer from doveteld for " +
                     fixed(std::chrono::duration<double>(timeout_).count(), 0) + " s");
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(until, stall_at) - now);
    pollfd p{fd_, static_cast<short>(POLLIN | (writing() ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, wait.count())));
    if (ready < 0 && errno != EINTR) throw RunError(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) return;
    if ((p.revents & POLLOUT) != 0 && writing()) write_some();
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_some(on_line);
  }

  // Writes at once what the socket takes, without waiting.
  void write_some() {
    while (writing()) {
      const ssize_t n = send(fd_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        throw RunError(std::string("writing to doveteld: ") + std::strerror(errno));
      }
      written_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    written_ = 0;
  }

 private:
  template <typename OnLine>
  void read_some(OnLine& on_line) {
    for (;;) {
      if (filled_ == in_.size()) in_.resize(in_.size() * 2);
      const ssize_t n = recv(fd_, in_.data() + filled_, in_.size() - filled_, 0);
      if (n == 0) throw RunError("doveteld closed the connection");
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        throw RunError(std::string("reading from doveteld: ") + std::strerror(errno));
      }
      filled_ += static_cast<std::size_t>(n);
      last_progress_ = Clock::now();
      std::size_t begin = 0;
      for (;;) {
        const auto end = std::find(in_.begin() + static_cast<long>(begin),
                                   in_.begin() + static_cast<long>(filled_), '\n');
        if (end == in_.begin() + static_cast<long>(filled_)) break;
        const auto at = static_cast<std::size_t>(end - in_.begin());
        on_line(std::string_view(in_.data() + begin, at - begin), last_progress_);
        begin = at + 1;
      }
      std::memmove(in_.data(), in_.data() + begin, filled_ - begin);
      filled_ -= begin;
    }
  }

  int fd_ = -1;
  Clock::duration timeout_;
  Clock::time_point last_progress_ = Clock::now();
  std::string out_;
  std::size_t written_ = 0;
  std::vector<char> in_;
  std::size_t filled_ = 0;
};

// The id of an answer line (the last "id": in it), or nullopt.
std::optional<std::uint64_t> answer_id(std::string_view line) {
  const std::size_t at = line.rfind("\"id\":");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t id = 0;
  const char* begin = line.data() + at + 5;
  const auto [end, error] = std::from_chars(begin, line.data() + line.size(), id);
  if (error != std::errc() || end == begin) return std::nullopt;
  return id;
}

bool confirmed(std::string_view line) {
  return line.find("\"status\":\"confirmed\"") != std::string_view::npos;
}

std::string send_request(std::uint64_t id, const std::string& account, std::uint64_t to) {
  std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                        ",\"method\":\"send\",\"params\":{";
  if (!account.empty()) request += "\"account\":\"" + account + "\",";
  request += "\"to\":" + std::to_string(to) + ",\"text\":\"daemon-load message " +
             std::to_string(id) + "\"}}\n";
  return request;
}

struct Settings {
  std::string socket;
  Clock::duration timeout = std::chrono::seconds(30);
  std::string mode;
  std::size_t online = 0;
  std::uint64_t to = 0;
  std::vector<std::string> accounts;
  std::size_t sends = 2000;
  std::size_t warmup = 20;
  std::size_t outstanding = 256;
  double seconds = 10;
  std::vector<std::pair<std::string, long>> watched;
};

int wait_online(const Settings& s) {
  const Clock::time_point deadline = Clock::now() + s.timeout;
  std::size_t seen = 0;
  std::string why = "no answer";
  while (Clock::now() < deadline) {
    // The daemon may not listen yet, or may still be logging in: each try
    // is a connection of its own.
    try {
      Connection c(s.socket, s.timeout);
      c.queue("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
      bool answered = false;
      while (!answered && Clock::now() < deadline) {
        c.turn(deadline, [&](std::string_view line, Clock::time_point) {
          if (answer_id(line) != 1u) return;
          answered = true;
          seen = 0;
          for (std::size_t at = line.find("\"state\":\"online\""); at != std::string_view::npos;
               at = line.find("\"state\":\"online\"", at + 1)) {
            ++seen;
          }
        });
      }
      if (seen >= s.online) {
        std::printf("online: %zu accounts\n", seen);
        return 0;
      }
      why = std::to_string(seen) + " of " + std::to_string(s.online) + " accounts online";
    } catch (const RunError& e) {
      why = e.what();
    }
    usleep(100 * 1000);
  }
  throw RunError("the accounts were not online in time: " + why);
}

int latency(const Settings& s) {
  Connection c(s.socket, s.timeout);
  const std::string account = s.accounts.empty() ? "" : s.accounts.front();
  std::vector<double> ms;
  ms.reserve(s.sends);
  std::size_t refused = 0;
  std::string first_refusal;
  for (std::size_t i = 1; i <= s.warmup + s.sends; ++i) {
    c.queue(send_request(i, account, s.to));
    const Clock::time_point sent = Clock::now();
    c.write_some();
    bool answered = false;
    while (!answered) {
      c.turn(Clock::time_point::max(), [&](std::string_view line, Clock::time_point read) {
        if (answer_id(line) != i) return;
        answered = true;
        if (!confirmed(line)) {
          if (refused++ == 0) first_refusal = line;
        } else if (i > s.warmup) {
          ms.push_back(ms_between(sent, read));
        }
      });
    }
  }
  std::printf("latency: %s sends one at a time (after %zu not counted), %s confirmed: %s\n",
              grouped(static_cast<double>(s.sends)).c_str(), s.warmup,
              grouped(static_cast<double>(ms.size())).c_str(), times(ms).c_str());
  std::printf("confirmed in all: %zu\n", s.warmup + s.sends - refused);
  if (refused > 0) {
    std::printf("latency: %zu not confirmed; the first: %s\n", refused, first_refusal.c_str());
    return 1;
  }
  return 0;
}

int throughput(const Settings& s) {
  static const std::string kNone;  // no account named: the daemon's first
  Connection c(s.socket, s.timeout);
  std::vector<Clock::time_point> sent_at(1);  // by id, from 1
  std::vector<double> ms;
  std::size_t unanswered = 0;
  std::size_t confirmed_in_window = 0;
  std::size_t refused = 0;
  std::string first_refusal;
  std::vector<std::size_t> per_second(static_cast<std::size_t>(std::ceil(s.seconds)), 0);

  std::vector<std::optional<double>> cpu_before;
  for (const auto& [name, pid] : s.watched) cpu_before.push_back(cpu_seconds(pid));
  const double own_before = own_cpu_seconds();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  const auto on_line = [&](std::string_view line, Clock::time_point read) {
    const std::optional<std::uint64_t> id = answer_id(line);
    if (!id || *id == 0 || *id >= sent_at.size()) return;
    --unanswered;
    if (!confirmed(line)) {
      if (refused++ == 0) first_refusal = line;
      return;
    }
    if (read < end) {
      ++confirmed_in_window;
      const auto second = static_cast<std::size_t>(std::chrono::duration<double>(read - start).count());
      if (second < per_second.size()) ++per_second[second];
    }
    ms.push_back(ms_between(sent_at[*id], read));
  };
  Clock::time_point now = start;
  while (now < end) {
    // Topped up to the number outstanding, the accounts in turn.
    while (unanswered < s.outstanding) {
      const std::uint64_t id = sent_at.size();
      c.queue(send_request(id, s.accounts.empty() ? kNone : s.accounts[id % s.accounts.size()], s.to));
      sent_at.push_back(now);
      ++unanswered;
    }
    c.write_some();
    c.turn(end, on_line);
    now = Clock::now();
  }
  std::vector<std::optional<double>> cpu_after;
  for (const auto& [name, pid] : s.watched) cpu_after.push_back(cpu_seconds(pid));
  const double own_after = own_cpu_seconds();
  const double window = std::chrono::duration<double>(now - start).count();
  // What is still outstanding is answered before the end (within the
  // timeout), so that the daemon is left idle.
  const std::size_t left = unanswered;
  const Clock::time_point drained_by = Clock::now() + s.timeout;
  while (unanswered > 0) {
    if (Clock::now() >= drained_by) {
      throw RunError(std::to_string(unanswered) + " sends still unanswered " +
                     fixed(std::chrono::duration<double>(s.timeout).count(), 0) +
                     " s after the window");
    }
    c.turn(drained_by, on_line);
  }

  const double rate = static_cast<double>(confirmed_in_window) / window;
  std::printf("throughput: %s s with %zu outstanding over %zu account%s: %s confirmed, %s/s\n",
              fixed(window, 1).c_str(), s.outstanding, std::max<std::size_t>(1, s.accounts.size()),
              s.accounts.size() > 1 ? "s" : "", grouped(static_cast<double>(confirmed_in_window)).c_str(),
              grouped(rate).c_str());
  std::vector<std::size_t> whole(per_second.begin(),
                                 per_second.begin() + static_cast<long>(std::floor(window)));
  if (!whole.empty()) {
    std::sort(whole.begin(), whole.end());
    std::printf("throughput: each whole second: min %s, median %s, max %s confirmed\n",
                grouped(static_cast<double>(whole.front())).c_str(),
                grouped(static_cast<double>(whole[(whole.size() - 1) / 2])).c_str(),
                grouped(static_cast<double>(whole.back())).c_str());
  }
  std::printf("throughput: from request to answer: %s (%s sends, %zu answered after the window)\n",
              times(ms).c_str(), grouped(static_cast<double>(ms.size())).c_str(), left);
  std::string cpu = "throughput: processor time in the window (user + system), per confirmed send:";
  for (std::size_t i = 0; i < s.watched.size(); ++i) {
    if (!cpu_before[i] || !cpu_after[i]) {
      cpu += " " + s.watched[i].first + " gone;";
      continue;
    }
    const double used = *cpu_after[i] - *cpu_before[i];
    cpu += " " + s.watched[i].first + " " + fixed(used, 2) + " s (" + fixed(100 * used / window, 0) +
           "%), " + fixed(confirmed_in_window > 0 ? used * 1e6 / static_cast<double>(confirmed_in_window) : 0, 1) +
           " us;";
  }
  const double own = own_after - own_before;
  cpu += " this client " + fixed(own, 2) + " s (" + fixed(100 * own / window, 0) + "%), " +
         fixed(confirmed_in_window > 0 ? own * 1e6 / static_cast<double>(confirmed_in_window) : 0, 1) +
         " us";
  std::printf("%s\n", cpu.c_str());
  std::printf("confirmed in all: %zu\n", ms.size());
  if (refused > 0) {
    std::printf("throughput: %zu not confirmed; the first: %s\n", refused, first_refusal.c_str());
    return 1;
  }
  return 0;
}

Settings parse(int argc, char** argv) {
  Settings s;
  int i = 1;
  const auto value = [&](std::string_view option) -> std::string {
    if (i + 1 >= argc) throw UsageError(std::string(option) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--socket") {
      s.socket = value(a);
    } else if (a == "--timeout") {
      s.timeout = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(positive(a, value(a))));
    } else if (a == "--to") {
      s.to = whole_number(a, value(a));
    } else if (a == "--account") {
      s.accounts.push_back(value(a));
      const std::string& name = s.accounts.back();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError("--account takes an account's UIN");
      }
    } else if (a == "--sends") {
      s.sends = whole_number(a, value(a));
    } else if (a == "--warmup") {
      s.warmup = std::stoul(value(a));
    } else if (a == "--outstanding") {
      s.outstanding = whole_number(a, value(a));
    } else if (a == "--seconds") {
      s.seconds = positive(a, value(a));
    } else if (a == "--watch") {
      const std::string watch = value(a);
      const std::size_t equals = watch.find('=');
      if (equals == std::string::npos || equals == 0) throw UsageError("--watch takes NAME=PID");
      s.watched.emplace_back(watch.substr(0, equals),
                             static_cast<long>(whole_number(a, std::string_view(watch).substr(equals + 1))));
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError("unknown option " + std::string(a));
    } else if (s.mode.empty()) {
      s.mode = a;
      if (s.mode == "online") {
        if (i + 1 >= argc) throw UsageError("online needs a count");
        s.online = whole_number("online", argv[++i]);
      } else if (s.mode != "latency" && s.mode != "throughput") {
        throw UsageError("unknown mode " + s.mode);
      }
    } else {
      throw UsageError("unexpected argument " + std::string(a));
    }
  }
  if (s.socket.empty()) throw UsageError("--socket PATH is required");
  if (s.mode.empty()) throw UsageError("a mode is required: online, latency or throughput");
  if (s.mode != "online" && s.to == 0) throw UsageError("--to UIN is required");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    settings = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "doveteld-load: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    if (settings.mode == "online") return wait_online(settings);
    if (settings.mode == "latency") return latency(settings);
    return throughput(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "doveteld-load: %s\n", e.what());
    return 1;
  }
}
