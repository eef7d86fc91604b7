// The password pool: every accepted job is answered exactly once under its
// ticket, unknown accounts never pass, the job limit bounds what waits, and
// the eventfd wakes the loop only while results wait.
#include "password_checks.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "password_hash.hpp"

namespace dovetel::server {
namespace {

using Kind = PasswordJob::Kind;

const std::string kCheckedPassword = "plum-Tree-42";
// A password long enough to live outside std::string's inline buffer.
const std::string kLongPassword = "a-much-longer-password-kept-on-the-heap";

// An MD5-crypt hash: verify_password accepts it at a thousandth of the
// cost of a real one, so that many checks run fast.
std::string cheap_hash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* setting = crypt_gensalt_rn("$1$", 0, nullptr, 0, salt, sizeof salt);
  auto work = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, work.get(), sizeof *work);
  if (setting == nullptr || out == nullptr || out[0] == '*') throw std::runtime_error("no MD5 crypt");
  return out;
}

PasswordJob verify_job(std::uint64_t ticket, std::string password,
                       std::optional<std::string> stored) {
  return PasswordJob{Kind::verify, ticket, std::move(password), std::move(stored)};
}

PasswordJob hash_job(std::uint64_t ticket, std::string password) {
  return PasswordJob{Kind::hash, ticket, std::move(password), std::nullopt};
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Waits for the eventfd as the server's loop does; the timeout only turns
// a lost wake-up into a failure instead of a hang.
bool becomes_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10'000) == 1;
}

// Results by ticket; fails on a ticket answered twice.
std::map<std::uint64_t, PasswordResult> by_ticket(const std::vector<PasswordResult>& results) {
  std::map<std::uint64_t, PasswordResult> out;
  for (const auto& r : results) {
    EXPECT_TRUE(out.emplace(r.ticket, r).second) << "ticket " << r.ticket << " answered twice";
  }
  return out;
}

// One pool with two workers for the tests that do not depend on its
// limit: each pool costs a full hash to start.
class PasswordPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = std::make_unique<PasswordCheckPool>(2);
    real_hash_ = hash_password(kCheckedPassword);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  // Submits jobs, waits for all of them and returns their results.
  static std::map<std::uint64_t, PasswordResult> run_all(std::vector<PasswordJob> jobs) {
    for (auto& job : jobs) EXPECT_TRUE(pool_->submit(std::move(job)));
    pool_->wait_idle();
    std::vector<PasswordResult> results;
    EXPECT_EQ(pool_->take_results(results), jobs.size());
    EXPECT_EQ(results.size(), jobs.size());
    return by_ticket(results);
  }

  static inline std::unique_ptr<PasswordCheckPool> pool_;
  static inline std::string real_hash_;
};

TEST_F(PasswordPool, ChecksPasswordsAndNeverPassesAnUnknownAccount) {
  struct Case {
    const char* name;
    std::string password;
    std::optional<std::string> stored;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"right", kCheckedPassword, real_hash_, true},
      {"wrong", "apple-Tree-42", real_hash_, false},
      {"empty", "", real_hash_, false},
      {"damaged_hash", kCheckedPassword, "garbage", false},
      {"unknown_account", kCheckedPassword, std::nullopt, false},
      {"unknown_account_empty_password", "", std::nullopt, false},
      {"unknown_account_long_password", kLongPassword, std::nullopt, false},
  };
  std::vector<PasswordJob> jobs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    jobs.push_back(verify_job(i, cases[i].password, cases[i].stored));
  }
  const auto results = run_all(std::move(jobs));
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const PasswordResult& r = results.at(i);
    EXPECT_EQ(r.kind, Kind::verify);
    EXPECT_EQ(r.ok, cases[i].accepted);
    EXPECT_TRUE(r.hash.empty());
  }
}

TEST_F(PasswordPool, HashesNewPasswordsAndFailsCleanlyOnAZeroByte) {
  std::vector<PasswordJob> jobs;
  jobs.push_back(hash_job(1, kCheckedPassword));
  jobs.push_back(hash_job(2, std::string("ab\0cd", 5)));
  auto results = run_all(std::move(jobs));
  ASSERT_EQ(results.size(), 2u);

  const PasswordResult& made = results.at(1);
  EXPECT_EQ(made.kind, Kind::hash);
  ASSERT_TRUE(made.ok);
  EXPECT_NE(made.hash, real_hash_);  // salted afresh
  EXPECT_TRUE(verify_password(kCheckedPassword, made.hash));
  EXPECT_FALSE(verify_password("apple-Tree-42", made.hash));

  // The refusal is an answer, not a dead worker.
  EXPECT_FALSE(results.at(2).ok);
  EXPECT_TRUE(results.at(2).hash.empty());

  // The new hash checks through the pool too, and the workers are alive.
  std::vector<PasswordJob> again;
  again.push_back(verify_job(3, kCheckedPassword, made.hash));
  again.push_back(verify_job(4, "apple-Tree-42", made.hash));
  results = run_all(std::move(again));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results.at(3).ok);
  EXPECT_FALSE(results.at(4).ok);
}

TEST_F(PasswordPool, AnswersEveryTicketExactlyOnceUnderLoad) {
  // Far more jobs than the limit, so the loop below keeps meeting a full
  // pool and takes results while the workers are busy, as the server does.
  constexpr std::uint64_t kJobs = 6 * PasswordCheckPool::kMaxWaitingJobs;
  const std::string hash = cheap_hash(kCheckedPassword);
  // The ticket decides the case: right password, wrong one, or now and
  // then no account (checked at full cost against the dummy hash).
  constexpr std::uint64_t kUnknownEvery = 32;
  const auto job_for = [&](std::uint64_t ticket) {
    if (ticket % kUnknownEvery == kUnknownEvery - 1) {
      return verify_job(ticket, kCheckedPassword, std::nullopt);
    }
    return verify_job(ticket, ticket % 2 == 0 ? kCheckedPassword : "apple-Tree-42", hash);
  };
  std::vector<PasswordResult> results;
  std::uint64_t next = 0;
  std::size_t refusals = 0;
  while (next < kJobs) {
    if (pool_->submit(job_for(next))) {
      ++next;
      continue;
    }
    ++refusals;
    ASSERT_TRUE(becomes_readable(pool_->fd()));
    pool_->take_results(results);
  }
  pool_->wait_idle();
  pool_->take_results(results);
  EXPECT_GT(refusals, 0u);

  ASSERT_EQ(results.size(), kJobs);
  const auto answered = by_ticket(results);
  ASSERT_EQ(answered.size(), kJobs);
  for (const auto& [ticket, r] : answered) {
    ASSERT_LT(ticket, kJobs);
    EXPECT_EQ(r.ok, ticket % 2 == 0 && ticket % kUnknownEvery != kUnknownEvery - 1)
        << "ticket " << ticket;
  }
}

TEST_F(PasswordPool, EventfdIsReadableExactlyWhileResultsWait) {
  EXPECT_FALSE(readable_now(pool_->fd()));
  ASSERT_TRUE(pool_->submit(verify_job(7, kCheckedPassword, real_hash_)));
  ASSERT_TRUE(becomes_readable(pool_->fd()));
  std::vector<PasswordResult> results;
  EXPECT_EQ(pool_->take_results(results), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ticket, 7u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_FALSE(readable_now(pool_->fd()));
  // Nothing waiting: nothing taken, the caller's vector left alone.
  EXPECT_EQ(pool_->take_results(results), 0u);
  EXPECT_EQ(results.size(), 1u);
}

TEST(PasswordPoolInline, AnswersBeforeSubmitReturns) {
  PasswordCheckPool pool(0);
  const std::string hash = cheap_hash(kCheckedPassword);
  EXPECT_FALSE(readable_now(pool.fd()));
  ASSERT_TRUE(pool.submit(verify_job(1, kCheckedPassword, hash)));
  ASSERT_TRUE(pool.submit(verify_job(2, kCheckedPassword, std::nullopt)));
  // No waiting of any kind: the results are there already.
  EXPECT_TRUE(readable_now(pool.fd()));
  std::vector<PasswordResult> results;
  ASSERT_EQ(pool.take_results(results), 2u);
  // One thread does the jobs in turn: submission order is kept.
  EXPECT_EQ(results[0].ticket, 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[1].ticket, 2u);
  EXPECT_FALSE(results[1].ok);
  EXPECT_FALSE(readable_now(pool.fd()));
}

TEST(PasswordPoolLimit, RefusesJobsBeyondTheLimitUntilResultsAreTaken) {
  constexpr std::size_t kLimit = 3;
  PasswordCheckPool pool(1, kLimit);
  const std::string hash = cheap_hash(kCheckedPassword);

  for (std::uint64_t t = 0; t < kLimit; ++t) {
    PasswordJob job = verify_job(t, kLongPassword, hash);
    EXPECT_TRUE(pool.submit(std::move(job)));
    EXPECT_TRUE(job.password.empty());  // the pool keeps the only copy
  }
  PasswordJob refused = verify_job(kLimit, kLongPassword, hash);
  EXPECT_FALSE(pool.submit(std::move(refused)));
  EXPECT_TRUE(refused.password.empty());  // wiped even when refused

  // Finished results still count until taken: the result list is bounded
  // by the same limit.
  pool.wait_idle();
  EXPECT_FALSE(pool.submit(verify_job(kLimit, kCheckedPassword, hash)));

  std::vector<PasswordResult> results;
  EXPECT_EQ(pool.take_results(results), kLimit);
  EXPECT_EQ(by_ticket(results).size(), kLimit);
  EXPECT_TRUE(pool.submit(verify_job(kLimit, kCheckedPassword, hash)));

  // Full hashes left queued behind it: the pool is destroyed while the
  // worker is busy and jobs wait, which must neither hang nor leak.
  EXPECT_TRUE(pool.submit(hash_job(kLimit + 1, kLongPassword)));
  EXPECT_TRUE(pool.submit(hash_job(kLimit + 2, kLongPassword)));
}

TEST(PasswordPoolLimit, RefusesSizesOutsideItsBounds) {
  EXPECT_THROW(PasswordCheckPool(PasswordCheckPool::kMaxWorkers + 1), std::invalid_argument);
  EXPECT_THROW(PasswordCheckPool(1, 0), std::invalid_argument);
  EXPECT_THROW(PasswordCheckPool(1, PasswordCheckPool::kMaxWaitingJobs + 1), std::invalid_argument);
  const unsigned workers = PasswordCheckPool::default_workers();
  EXPECT_GE(workers, 1u);
  EXPECT_LE(workers, PasswordCheckPool::kDefaultWorkersCap);
}

}  // namespace
}  // namespace dovetel::server
