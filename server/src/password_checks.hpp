// Password work off the event loop: a small pool of worker threads that
// check passwords against stored hashes and hash new ones. A check costs
// tens of milliseconds of CPU by design, so the poll loop hands each one to
// the pool, goes on serving everyone else, and acts on the result when the
// pool's eventfd wakes it.
//
// Each job carries a ticket chosen by the caller and returned with its
// result. Every accepted job yields exactly one result. Results come back
// in the order the jobs finish, which with several workers is not the
// order they were submitted in (inline mode, below, keeps that order); the
// caller matches them by ticket.
//
// Threads: submit(), take_results() and wait_idle() belong to one thread
// (the loop). Workers touch only the job queue and the result list, under
// the pool's mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovetel::server {

struct PasswordJob {
  enum class Kind {
    verify,  // password against stored_hash
    hash,    // a new salted hash of password
  };
  Kind kind = Kind::verify;
  std::uint64_t ticket = 0;
  std::string password;
  // verify: the account's stored hash; nullopt for an account that does
  // not exist, which costs the same as a wrong password and never passes.
  std::optional<std::string> stored_hash;
};

struct PasswordResult {
  std::uint64_t ticket = 0;
  PasswordJob::Kind kind = PasswordJob::Kind::verify;
  // verify: the password matches. hash: a hash was made (false when the
  // password cannot be hashed, for example because it holds a zero byte).
  bool ok = false;
  std::string hash;  // hash: the new hash; verify: empty
};

class PasswordCheckPool {
 public:
  // Jobs accepted and not yet handed back by take_results(), waiting,
  // running or finished: submit() refuses more. With two workers and
  // checks of about 60 ms, the last of 64 waiting jobs is answered within
  // about two seconds; a longer queue would mostly answer clients that have
  // given up and sent their login again. Counting finished results until
  // they are taken bounds the result list too.
  static constexpr std::size_t kMaxWaitingJobs = 64;
  // Most worker threads a pool may have.
  static constexpr unsigned kMaxWorkers = 16;
  // Most workers default_workers() chooses: two checks at once keep logins
  // flowing during a flood of wrong passwords while leaving the rest of
  // the machine, and the loop thread, free.
  static constexpr unsigned kDefaultWorkersCap = 2;

  // min(kDefaultWorkersCap, hardware threads), and 1 when the number of
  // hardware threads is unknown.
  static unsigned default_workers();

  // Starts workers threads (0: inline mode, where submit() does the job at
  // once on the calling thread) and makes the dummy hash that unknown
  // accounts are checked against, which takes one full hash (about 60 ms).
  // max_waiting lowers the job limit below kMaxWaitingJobs. Throws
  // std::invalid_argument when workers > kMaxWorkers or max_waiting is 0
  // or above kMaxWaitingJobs, and std::runtime_error when the system
  // cannot provide the eventfd, random bytes or a hash.
  explicit PasswordCheckPool(unsigned workers, std::size_t max_waiting = kMaxWaitingJobs);
  // Stops the workers after the jobs they are running; jobs not started
  // are dropped without a result and their passwords wiped.
  ~PasswordCheckPool();
  PasswordCheckPool(const PasswordCheckPool&) = delete;
  PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

  // Queues job; false when the limit is reached (no work is done then).
  // Either way job.password is wiped: the pool keeps the only copy.
  bool submit(PasswordJob&& job);

  // Jobs accepted and not yet taken back: waiting, running or finished.
  std::size_t outstanding() const { return outstanding_; }

  // Readable (poll POLLIN) exactly while finished results wait.
  int fd() const { return event_fd_; }

  // Appends every finished result to out, clears fd(), and returns how
  // many results it appended. out is reused by the caller: nothing in it
  // is removed.
  std::size_t take_results(std::vector<PasswordResult>& out);

  // Blocks until every accepted job has finished and its result has been
  // signalled on fd().
  void wait_idle();

 private:
  void work();
  PasswordResult run(const PasswordJob& job) const;
  void post(PasswordResult&& result);
  void signal() const;  // with mutex_ held, so wait_idle() sees it done

  std::size_t max_waiting_;
  int event_fd_ = -1;
  std::string dummy_hash_;
  // Jobs accepted and not yet taken back as results; the loop's own count.
  std::size_t outstanding_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  // Waiting jobs: a ring of max_waiting_ slots, so queueing allocates
  // nothing; slots are wiped as jobs leave them.
  std::vector<PasswordJob> queue_;
  std::size_t queue_head_ = 0;
  std::size_t queued_ = 0;
  std::size_t unfinished_ = 0;  // accepted, not finished
  std::vector<PasswordResult> results_;  // capacity max_waiting_
  bool stopping_ = false;

  std::vector<std::thread> workers_;
};

}  // namespace dovetel::server
