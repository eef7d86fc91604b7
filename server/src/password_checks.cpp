#include "password_checks.hpp"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "password_hash.hpp"

namespace dovetel::server {
namespace {

// Random bytes in the dummy account's password.
constexpr std::size_t kDummySecretBytes = 32;

// Zeroes every byte s owns, including what lies past its end from earlier,
// longer contents or from a move that left its inline buffer behind, and
// leaves it empty.
void wipe(std::string& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// A hash of a password made of random bytes that nobody ever sees: what
// unknown accounts are checked against, so that they cost exactly what a
// real account does.
std::string make_dummy_hash() {
  std::array<unsigned char, kDummySecretBytes> secret{};
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = getrandom(secret.data() + got, secret.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      explicit_bzero(secret.data(), secret.size());
      throw std::runtime_error(std::string("cannot get random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // As hex: a password cannot hold a zero byte.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string password(2 * secret.size(), '0');
  for (std::size_t i = 0; i < secret.size(); ++i) {
    password[2 * i] = kHex[secret[i] >> 4];
    password[2 * i + 1] = kHex[secret[i] & 0x0f];
  }
  explicit_bzero(secret.data(), secret.size());
  try {
    std::string hash = hash_password(password);
    wipe(password);
    return hash;
  } catch (...) {
    wipe(password);
    throw;
  }
}

}  // namespace

unsigned PasswordCheckPool::default_workers() {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 1;
  return std::min(kDefaultWorkersCap, hardware);
}

PasswordCheckPool::PasswordCheckPool(unsigned workers, std::size_t max_waiting)
    : max_waiting_(max_waiting) {
  if (workers > kMaxWorkers) throw std::invalid_argument("too many password workers");
  if (max_waiting == 0 || max_waiting > kMaxWaitingJobs) {
    throw std::invalid_argument("the password job limit must be between 1 and " +
                                std::to_string(kMaxWaitingJobs));
  }
  queue_.resize(max_waiting_);
  results_.reserve(max_waiting_);
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) {
    throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
  }
  try {
    dummy_hash_ = make_dummy_hash();
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_) t.join();
    ::close(event_fd_);
    throw;
  }
}

PasswordCheckPool::~PasswordCheckPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : workers_) t.join();
  for (auto& job : queue_) wipe(job.password);
  ::close(event_fd_);
}

bool PasswordCheckPool::submit(PasswordJob&& job) {
  if (outstanding_ >= max_waiting_) {
    wipe(job.password);
    return false;
  }
  ++outstanding_;
  if (workers_.empty()) {
    PasswordResult result = run(job);
    wipe(job.password);
    post(std::move(result));
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    // outstanding_ <= max_waiting_ bounds queued_, so the ring has room.
    queue_[(queue_head_ + queued_) % max_waiting_] = std::move(job);
    ++queued_;
    ++unfinished_;
  }
  wipe(job.password);
  work_ready_.notify_one();
  return true;
}

std::size_t PasswordCheckPool::take_results(std::vector<PasswordResult>& out) {
  std::lock_guard lock(mutex_);
  // Results are added and signalled under the lock too, so the eventfd is
  // readable exactly while results wait. EAGAIN: nothing was signalled.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_, &count, sizeof count);
  const std::size_t taken = results_.size();
  for (auto& r : results_) out.push_back(std::move(r));
  results_.clear();
  outstanding_ -= taken;
  return taken;
}

void PasswordCheckPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return unfinished_ == 0; });
}

void PasswordCheckPool::work() {
  for (;;) {
    PasswordJob job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || queued_ > 0; });
      if (stopping_) return;
      PasswordJob& slot = queue_[queue_head_];
      job = std::move(slot);
      wipe(slot.password);
      queue_head_ = (queue_head_ + 1) % max_waiting_;
      --queued_;
    }
    PasswordResult result = run(job);
    wipe(job.password);
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    signal();
    if (--unfinished_ == 0) idle_.notify_all();
  }
}

PasswordResult PasswordCheckPool::run(const PasswordJob& job) const {
  PasswordResult result;
  result.ticket = job.ticket;
  result.kind = job.kind;
  try {
    if (job.kind == PasswordJob::Kind::hash) {
      result.hash = hash_password(job.password);
      result.ok = true;
    } else if (job.stored_hash) {
      result.ok = verify_password(job.password, *job.stored_hash);
    } else {
      // The same work as for a real account; whatever it finds, an
      // account that does not exist never passes.
      [[maybe_unused]] const bool matched = verify_password(job.password, dummy_hash_);
      result.ok = false;
    }
  } catch (...) {
    // A password that cannot be hashed, or no memory: the job fails, the
    // worker carries on.
    result.ok = false;
    result.hash.clear();
  }
  return result;
}

void PasswordCheckPool::post(PasswordResult&& result) {
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(result));
  signal();
}

void PasswordCheckPool::signal() const {
  const std::uint64_t one = 1;
  // Cannot fail: the counter would have to reach 2^64 - 2 first.
  [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
}

}  // namespace dovetel::server
