// many-sessions: many accounts online at once from one process, each a
// dovetel::Session, all on one epoll loop with one timer. Every session
// logs in, stays online with the library's keep-alives, and logs out at the
// end; the program then prints what came of it and what it cost.
//
//   many-sessions --server HOST:PORT --first-uin U --password-file FILE
//                 [--sessions N] [--keep-alive SECONDS] [--seconds S]
//
// Session i logs in as UIN U + i; all accounts share the password on the
// first line of FILE, which never appears in the output. The run has three
// phases: logins (at most kLoginsAtOnce under way at a time, each given
// kLoginLimit), S seconds online, then the logouts.
//
// The loop learns each session's descriptors from its socket watcher and
// changes the epoll set only when a watcher reports a change. The sessions'
// deadlines (next_deadline(), and the login limit while a session logs in)
// live in one indexed min-heap: the loop sleeps until the earliest of them,
// and a wake-up touches only the sessions that are due or readable.
//
// The summary reports the sessions online and logged out, the keep-alives
// sent, and the program's own memory and processor time: VmRSS of
// /proc/self/status before the sessions and with them idle at the end of
// the online phase (as it is, and after malloc_trim(0) has given free heap
// pages back), VmHWM, and getrusage's user and system time for the online
// phase, where nothing but keep-alives happens. Exit status: 0 when every session logged in, stayed
// online and logged out; 1 otherwise; 2 for a bad command line.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dovetel/session.hpp"

namespace {

using dovetel::Clock;
using dovetel::Uin;

// Bounds of the command line.
constexpr unsigned long kDefaultSessions = 1000;
constexpr unsigned long kMaxSessions = 100000;
constexpr unsigned long kDefaultKeepAliveSeconds = 60;
// dovetel-server takes a client that stays silent for two minutes offline:
// a longer interval would only measure that.
constexpr unsigned long kMaxKeepAliveSeconds = 110;
constexpr unsigned long kDefaultSeconds = 60;
constexpr unsigned long kMaxSeconds = 24 * 3600;
// The longest password the login packet carries (the library refuses more).
constexpr std::size_t kMaxPassword = 992;

// Logins under way at once: the server checks passwords on a few threads
// and drops logins beyond the 64 checks it lets wait, so a thousand at once
// would only be sent again and again.
constexpr std::size_t kLoginsAtOnce = 32;
// A session not logged in this long after its connect() counts as failed.
// The library bounds each step on its own (a name lookup within 10 s, a
// login given up after six sends); this bounds what they leave open.
constexpr auto kLoginLimit = std::chrono::seconds(30);
// Failures printed one by one; beyond them only the count.
constexpr std::size_t kMaxReportedFailures = 10;
// Events taken from epoll per wake-up; more stay ready for the next.
constexpr int kMaxEvents = 256;
// Descriptors kept aside for the loop itself, standard streams, the
// password file and the library's name lookups (at most kMaxSockets for
// each session that is connecting).
constexpr std::size_t kSpareDescriptors = 16 + kLoginsAtOnce * dovetel::Session::kMaxSockets;

constexpr std::uint32_t kNotInHeap = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "many-sessions: %s\n"
               "usage: many-sessions --server HOST:PORT --first-uin U --password-file FILE\n"
               "                     [--sessions N] [--keep-alive SECONDS] [--seconds S]\n"
               "Sessions log in as U, U+1, ..., all with the password on the first line of "
               "FILE.\n"
               "Defaults: %lu sessions, a keep-alive every %lu s, %lu s online.\n",
               why.c_str(), kDefaultSessions, kDefaultKeepAliveSeconds, kDefaultSeconds);
  std::exit(2);
}

unsigned long number(std::string_view option, const char* text, unsigned long min,
                     unsigned long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < min || value > max) {
    usage(std::string(option) + " takes a number from " + std::to_string(min) + " to " +
          std::to_string(max));
  }
  return value;
}

struct Options {
  std::string host;
  int port = 0;
  Uin first_uin = 0;
  std::string password_file;
  std::size_t sessions = kDefaultSessions;
  unsigned long keep_alive_seconds = kDefaultKeepAliveSeconds;
  unsigned long seconds = kDefaultSeconds;
};

Options parse(int argc, char** argv) {
  Options o;
  bool have_uin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf(
          "usage: many-sessions --server HOST:PORT --first-uin U --password-file FILE\n"
          "                     [--sessions N] [--keep-alive SECONDS] [--seconds S]\n");
      std::exit(0);
    }
    if (i + 1 >= argc) usage(std::string(option) + " takes a value");
    const char* value = argv[++i];
    if (option == "--server") {
      // HOST:PORT, an IPv6 address in brackets ([::1]:4000); the library
      // takes the brackets as they are.
      const char* colon = std::strrchr(value, ':');
      if (colon == nullptr || colon == value) usage("--server takes HOST:PORT");
      o.host.assign(value, colon);
      if (o.host.find(':') != std::string::npos && o.host.front() != '[') {
        usage("--server takes an IPv6 address in brackets: [ADDRESS]:PORT");
      }
      o.port = static_cast<int>(number("the port of --server", colon + 1, 1, 65535));
    } else if (option == "--first-uin") {
      o.first_uin = static_cast<Uin>(number(option, value, 1, 0xFFFFFFFF));
      have_uin = true;
    } else if (option == "--password-file") {
      o.password_file = value;
    } else if (option == "--sessions") {
      o.sessions = number(option, value, 0, kMaxSessions);
    } else if (option == "--keep-alive") {
      o.keep_alive_seconds = number(option, value, 1, kMaxKeepAliveSeconds);
    } else if (option == "--seconds") {
      o.seconds = number(option, value, 0, kMaxSeconds);
    } else {
      usage("unknown option " + std::string(option));
    }
  }
  if (o.host.empty() || !have_uin || o.password_file.empty()) {
    usage("--server, --first-uin and --password-file are required");
  }
  if (o.sessions > 0 && 0xFFFFFFFFul - o.first_uin < o.sessions - 1) {
    usage("--first-uin plus --sessions runs past the last UIN");
  }
  return o;
}

// The first line of the file, without its line end. The text is never
// printed, not even in an error.
std::string read_password(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) usage("cannot read a line from the password file " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) usage("the password file " + path + " starts with an empty line");
  if (line.size() > kMaxPassword) {
    usage("the password in " + path + " is longer than " + std::to_string(kMaxPassword) +
          " characters");
  }
  return line;
}

// One field of /proc/self/status in kilobytes ("VmRSS", "VmHWM"); -1 when
// it cannot be read.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

CpuTime cpu_time() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(r.ru_utime), seconds(r.ru_stime)};
}

// Raises the soft limit on descriptors as far as the sessions need, or
// says why it cannot.
void make_room_for_descriptors(std::size_t sessions) {
  const rlim_t needed = static_cast<rlim_t>(sessions + kSpareDescriptors);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    const rlim_t hard = limit.rlim_max;
    if (hard != RLIM_INFINITY && hard < needed) {
      std::fprintf(stderr,
                   "many-sessions: %zu sessions need about %llu descriptors; the limit is %llu "
                   "(ulimit -Hn)\n",
                   sessions, static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(hard));
      std::exit(2);
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "many-sessions: cannot raise the descriptor limit: %s\n",
                   std::strerror(errno));
      std::exit(1);
    }
  }
}

enum class State : std::uint8_t {
  waiting,     // not started yet
  connecting,  // connect() called, the connection not open yet
  logging_in,  // the login sent, its reply not come
  online,
  failed,   // never came online
  dropped,  // was online, then the connection was lost or ended
  logged_out,
};

// One account: its session, its place in the deadline heap, how far it
// has come.
struct Slot {
  dovetel::Session session;
  Clock::time_point due = Clock::time_point::max();  // its key in the heap
  Clock::time_point login_by{};                      // while connecting or logging in
  std::uint32_t heap_index = kNotInHeap;
  Uin uin = 0;
  State state = State::waiting;
  int watch_error = 0;  // errno of an epoll_ctl that failed for a descriptor of its own
};

class Runner {
 public:
  Runner(const Options& options, const std::string& password)
      : options_(options), password_(password) {}
  ~Runner() {
    std::fill(password_.begin(), password_.end(), '\0');
    if (epoll_ >= 0) close(epoll_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  int run();

 private:
  // --- The deadline heap: slot indices ordered by Slot::due ---------------
  bool earlier(std::uint32_t a, std::uint32_t b) const { return slots_[a].due < slots_[b].due; }
  void place(std::size_t at, std::uint32_t slot) {
    heap_[at] = slot;
    slots_[slot].heap_index = static_cast<std::uint32_t>(at);
  }
  void sift_up(std::size_t at) {
    const std::uint32_t slot = heap_[at];
    while (at > 0 && earlier(slot, heap_[(at - 1) / 2])) {
      place(at, heap_[(at - 1) / 2]);
      at = (at - 1) / 2;
    }
    place(at, slot);
  }
  void sift_down(std::size_t at) {
    const std::uint32_t slot = heap_[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && earlier(heap_[child + 1], heap_[child])) ++child;
      if (!earlier(heap_[child], slot)) break;
      place(at, heap_[child]);
      at = child;
    }
    place(at, slot);
  }
  void remove_from_heap(std::uint32_t slot) {
    const std::size_t at = slots_[slot].heap_index;
    slots_[slot].heap_index = kNotInHeap;
    const std::uint32_t last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;
    place(at, last);
    sift_up(at);
    sift_down(slots_[last].heap_index);
  }
  // Puts the slot where its deadline now says: after every call into its
  // session, since any call may move that deadline.
  void schedule(std::uint32_t i) {
    Slot& s = slots_[i];
    Clock::time_point due = s.session.next_deadline();
    if (s.state == State::connecting || s.state == State::logging_in) {
      due = std::min(due, s.login_by);
    }
    if (s.heap_index != kNotInHeap && due == Clock::time_point::max()) {
      remove_from_heap(i);
      s.due = due;
      return;
    }
    const Clock::time_point before = s.due;
    s.due = due;
    if (due == Clock::time_point::max()) return;
    if (s.heap_index == kNotInHeap) {
      heap_.push_back(i);
      sift_up(heap_.size() - 1);
    } else if (due < before) {
      sift_up(s.heap_index);
    } else if (due > before) {
      sift_down(s.heap_index);
    }
  }

  // --- Sessions --------------------------------------------------------------
  void install(std::uint32_t i);
  void start(std::uint32_t i);
  void send_login(std::uint32_t i);
  void fail(std::uint32_t i, const std::string& why);
  void after_call(std::uint32_t i);
  void start_more();
  void fire(std::uint32_t i, Clock::time_point now);
  void log_out_all();
  void report(const std::string& line);
  void print_summary();

  const Options& options_;
  std::string password_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> heap_;
  std::vector<std::uint32_t> due_now_;
  int epoll_ = -1;

  std::size_t next_to_start_ = 0;
  std::size_t logins_under_way_ = 0;
  std::size_t logged_in_ = 0;
  std::size_t failed_ = 0;
  std::size_t dropped_ = 0;
  std::size_t logged_out_ = 0;
  std::size_t reported_ = 0;
  // Keep-alives sent: in all, and while online (the measured phase).
  std::uint64_t keep_alives_ = 0;
  bool online_phase_ = false;
  std::uint64_t keep_alives_online_ = 0;

  // Measurements.
  long rss_before_kb_ = -1;
  long rss_idle_kb_ = -1;
  long rss_idle_trimmed_kb_ = -1;
  long hwm_kb_ = -1;
  CpuTime cpu_online_start_;
  CpuTime cpu_online_end_;
  CpuTime cpu_end_;
  double login_seconds_ = 0;
};

void Runner::report(const std::string& line) {
  if (reported_++ < kMaxReportedFailures) std::fprintf(stderr, "%s\n", line.c_str());
}

void Runner::fail(std::uint32_t i, const std::string& why) {
  Slot& s = slots_[i];
  if (s.state == State::connecting || s.state == State::logging_in) {
    s.state = State::failed;
    ++failed_;
    --logins_under_way_;
    report(std::to_string(s.uin) + ": not online: " + why);
  } else if (s.state == State::online) {
    s.state = State::dropped;
    ++dropped_;
    report(std::to_string(s.uin) + ": dropped: " + why);
  }
}

// The hooks and the socket watcher of slot i. They capture the runner and
// the index, never the slot's address, and stay small enough for
// std::function to hold without an allocation.
void Runner::install(std::uint32_t i) {
  Slot& slot = slots_[i];
  dovetel::Session& session = slot.session;
  dovetel::SessionHooks& hooks = session.hooks();
  // Failures only; the library never logs a password.
  session.set_log_level(1);
  hooks.on_log = [this, i](std::time_t, std::uint8_t level, const char* text) {
    if (reported_ < kMaxReportedFailures) {
      std::fprintf(stderr, "%u: log %u: %s", slots_[i].uin, unsigned{level}, text);
    }
  };
  hooks.on_connected = [this, i] {
    if (slots_[i].state == State::connecting) send_login(i);
  };
  hooks.on_logged_in = [this, i] {
    Slot& s = slots_[i];
    if (s.state != State::logging_in) return;
    s.state = State::online;
    ++logged_in_;
    --logins_under_way_;
    // The login went through: the password is needed no more.
    s.session.release_credentials();
  };
  hooks.on_disconnected = [this, i](const dovetel::DisconnectEvent& e) {
    fail(i, e.reason.message());
  };
  hooks.on_give_up = [this, i](const dovetel::GiveUpEvent& g) {
    if (g.operation == dovetel::Operation::login) {
      fail(i, "login not acknowledged after " + std::to_string(g.attempts) + " sends");
    }
  };
  session.set_socket_watcher([this, i](int fd, bool read, bool write) {
    if (!read && !write) {
      // The library reports a descriptor gone after closing it, which
      // took it out of the epoll set already.
      if (epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != EBADF && errno != ENOENT) {
        slots_[i].watch_error = errno;
      }
      return;
    }
    epoll_event event{};
    event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
    event.data.u64 = i;
    // A new descriptor, or one with new interest. A number may come back
    // for a new descriptor after the old one closed, so adding comes first.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0 &&
        (errno != EEXIST || epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0)) {
      slots_[i].watch_error = errno;
    }
  });
}

void Runner::send_login(std::uint32_t i) {
  Slot& s = slots_[i];
  const dovetel::SendResult sent = s.session.login(dovetel::kStatusOnline);
  if (!sent) {
    fail(i, "cannot log in: " + sent.error.message());
    return;
  }
  s.state = State::logging_in;
}

void Runner::start(std::uint32_t i) {
  Slot& s = slots_[i];
  s.uin = options_.first_uin + i;
  install(i);
  s.session.set_keep_alive_interval(std::chrono::seconds(options_.keep_alive_seconds));
  s.session.set_credentials(s.uin, password_.c_str());
  s.state = State::connecting;
  s.login_by = Clock::now() + kLoginLimit;
  ++logins_under_way_;
  if (const std::error_code e = s.session.connect(options_.host.c_str(), options_.port)) {
    fail(i, "cannot connect: " + e.message());
  } else if (s.session.status() == dovetel::ConnectionStatus::alive) {
    send_login(i);  // a numeric address: open at once
  }
  after_call(i);
}

// What a call into session i may have left to do: a failed session gives
// up its sockets; its deadline is placed again.
void Runner::after_call(std::uint32_t i) {
  Slot& s = slots_[i];
  if (s.watch_error != 0) {
    // A session whose descriptor is not watched would wait for ever.
    fail(i, std::string("epoll refused a descriptor: ") + std::strerror(s.watch_error));
    s.watch_error = 0;
    s.session.disconnect();
  }
  if (s.state == State::failed && s.session.status() != dovetel::ConnectionStatus::closed) {
    s.session.disconnect();
  }
  schedule(i);
}

void Runner::start_more() {
  while (logins_under_way_ < kLoginsAtOnce && next_to_start_ < slots_.size()) {
    start(static_cast<std::uint32_t>(next_to_start_++));
  }
}

// Slot i is due: its login limit ran out, or its session's deadline came.
void Runner::fire(std::uint32_t i, Clock::time_point now) {
  Slot& s = slots_[i];
  if ((s.state == State::connecting || s.state == State::logging_in) && now >= s.login_by) {
    fail(i, "not logged in within " + std::to_string(kLoginLimit.count()) + " s");
  } else {
    // A logged-in session with nothing awaiting acknowledgement has one
    // deadline only, its keep-alive: when that is due, on_timer sends it.
    if (s.state == State::online && s.session.in_flight() == 0 &&
        s.session.next_deadline() <= now) {
      ++keep_alives_;
      if (online_phase_) ++keep_alives_online_;
    }
    s.session.on_timer();
  }
  after_call(i);
}

void Runner::log_out_all() {
  for (Slot& s : slots_) {
    if (s.state == State::online && s.session.logout()) {
      s.state = State::logged_out;
      ++logged_out_;
    }
    s.session.disconnect();
    s.heap_index = kNotInHeap;
  }
  heap_.clear();
}

int Runner::run() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::perror("many-sessions: epoll_create1");
    return 1;
  }
  rss_before_kb_ = status_kb("VmRSS");
  // Never moved after this: the sessions live where they are built.
  slots_ = std::vector<Slot>(options_.sessions);
  heap_.reserve(slots_.size());
  due_now_.reserve(slots_.size());

  const auto started = Clock::now();
  Clock::time_point online_until = Clock::time_point::max();
  std::vector<epoll_event> events(kMaxEvents);
  for (;;) {
    start_more();
    // The logins are over when every session came online or failed.
    if (!online_phase_ && logins_under_way_ == 0 && next_to_start_ == slots_.size()) {
      online_phase_ = true;
      const auto now = Clock::now();
      login_seconds_ = std::chrono::duration<double>(now - started).count();
      online_until = now + std::chrono::seconds(options_.seconds);
      cpu_online_start_ = cpu_time();
    }
    const Clock::time_point now = Clock::now();
    if (online_phase_ && now >= online_until) break;

    Clock::time_point wake = online_until;
    if (!heap_.empty()) wake = std::min(wake, slots_[heap_.front()].due);
    int timeout = 0;
    if (wake > now) {
      // Rounded up, so that a wake-up is never early; at most a minute.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<Clock::duration>(wake - now, std::chrono::minutes(1)));
      timeout = static_cast<int>(ms.count());
    }
    const int n = epoll_wait(epoll_, events.data(), kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("many-sessions: epoll_wait");
      return 1;
    }
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<std::uint32_t>(events[static_cast<std::size_t>(k)].data.u64);
      slots_[i].session.process();
      after_call(i);
    }
    // Everything due now, taken out first, so that a session whose
    // deadline stays due cannot hold the loop.
    const Clock::time_point t = Clock::now();
    due_now_.clear();
    while (!heap_.empty() && slots_[heap_.front()].due <= t) {
      const std::uint32_t i = heap_.front();
      remove_from_heap(i);
      due_now_.push_back(i);
    }
    for (const std::uint32_t i : due_now_) fire(i, t);
  }

  cpu_online_end_ = cpu_time();
  rss_idle_kb_ = status_kb("VmRSS");
  // The packets of a login wait in slots that a session releases once it
  // is idle (at its first keep-alive); freed heap pages count in VmRSS
  // until they are given back.
  malloc_trim(0);
  rss_idle_trimmed_kb_ = status_kb("VmRSS");
  hwm_kb_ = status_kb("VmHWM");
  log_out_all();
  cpu_end_ = cpu_time();
  print_summary();
  const std::size_t n = slots_.size();
  return logged_in_ == n && dropped_ == 0 && logged_out_ == n ? 0 : 1;
}

void Runner::print_summary() {
  const std::size_t n = slots_.size();
  if (reported_ > kMaxReportedFailures) {
    std::fprintf(stderr, "... and %zu more failures\n", reported_ - kMaxReportedFailures);
  }
  std::printf("sessions: %zu, logged in %zu of %zu in %.1f s, %zu failed\n", n, logged_in_, n,
              login_seconds_, failed_);
  std::printf("online: %zu of %zu for %lu s, %zu dropped\n", logged_in_ - dropped_, n,
              options_.seconds, dropped_);
  std::printf("logged out: %zu of %zu\n", logged_out_, n);
  const std::size_t online = logged_in_ - dropped_;
  const double rounds =
      online > 0 ? static_cast<double>(keep_alives_online_) / static_cast<double>(online) : 0;
  std::printf("keep-alives: %llu while online, %.2f rounds of %lu s; %llu in all\n",
              static_cast<unsigned long long>(keep_alives_online_), rounds,
              options_.keep_alive_seconds, static_cast<unsigned long long>(keep_alives_));
  std::printf(
      "memory: VmRSS %ld kB before the sessions, %ld kB with them idle (%ld kB after "
      "malloc_trim); VmHWM %ld kB\n",
      rss_before_kb_, rss_idle_kb_, rss_idle_trimmed_kb_, hwm_kb_);
  if (n > 0) {
    std::printf(
        "memory per session: %.2f kB (%.2f kB after malloc_trim)\n",
        static_cast<double>(rss_idle_kb_ - rss_before_kb_) / static_cast<double>(n),
        static_cast<double>(rss_idle_trimmed_kb_ - rss_before_kb_) / static_cast<double>(n));
  }
  const CpuTime online_cpu{cpu_online_end_.user - cpu_online_start_.user,
                           cpu_online_end_.system - cpu_online_start_.system};
  std::printf("cpu while online: %.3f s user, %.3f s sys; whole run %.3f s\n", online_cpu.user,
              online_cpu.system, cpu_end_.total());
  if (keep_alives_online_ > 0) {
    std::printf("cpu per keep-alive round: %.3f ms, %.2f us per session\n",
                online_cpu.total() * 1e3 / rounds,
                online_cpu.total() * 1e6 / static_cast<double>(keep_alives_online_));
  } else {
    std::printf("cpu per keep-alive round: no keep-alive while online\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options options = parse(argc, argv);
  std::string password = read_password(options.password_file);
  make_room_for_descriptors(options.sessions);
  std::printf(
      "many-sessions: %zu sessions as %u.. against %s:%d, a keep-alive every %lu s, "
      "%lu s online\n",
      options.sessions, options.first_uin, options.host.c_str(), options.port,
      options.keep_alive_seconds, options.seconds);
  Runner runner(options, password);
  std::fill(password.begin(), password.end(), '\0');  // the runner holds its own copy
  return runner.run();
}
