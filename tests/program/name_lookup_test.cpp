// A server named by a name that only a name server knows: the run waits for
// the lookup before it logs in, and a name that does not exist ends it as
// a connection that failed. The program's own engine, inside the test
// process, on the system's clock and sockets, against the real
// dovetel-server and a name server the test answers.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "console.hpp"
#include "program_fixture.hpp"
#include "run.hpp"
#include "run_environment.hpp"
#include "settings.hpp"
#include "support/dns_stub.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

constexpr char kServerName[] = "server.dovetel.test";

// The system's clock and sockets, but the session asks the stub, which the
// test answers while the run waits: the name with 127.0.0.1, or that it does
// not exist.
class LookupEnvironment final : public front::RunEnvironment {
 public:
  LookupEnvironment(DnsStub& names, bool exists) : names_(names), exists_(exists) {}

  TimeSource clock() override { return system_.clock(); }
  std::error_code connect(Session& session, const char* host, int port) override {
    if (const std::error_code e = session.set_name_servers(names_.servers().c_str())) return e;
    return session.connect(host, port);
  }
  // Waits on the session's descriptors and the stub's together, answering
  // each query as it comes, until a descriptor of the session is ready, its
  // timer is due or `until` comes.
  bool wait(Session& session, Clock::time_point until, bool, std::error_code& error) override {
    for (;;) {
      answer_queries();
      Session::SocketInterest interest[Session::kMaxSockets];
      const std::size_t count = session.sockets(interest, Session::kMaxSockets);
      pollfd ready[Session::kMaxSockets + 1];
      for (std::size_t i = 0; i < count; ++i) {
        ready[i] = pollfd{interest[i].fd,
                          static_cast<short>((interest[i].read ? POLLIN : 0) |
                                             (interest[i].write ? POLLOUT : 0)),
                          0};
      }
      ready[count] = pollfd{names_.fd(), POLLIN, 0};
      const Clock::time_point wake = std::min(until, session.next_deadline());
      const Clock::time_point now = Clock::now();
      const long long left =
          wake <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      // Every wait of a run has an end: the lookup's own bound at least.
      const int result = poll(ready, count + 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (result < 0 && errno == EINTR) continue;
      if (result < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
      }
      if (result == 0) return false;
      if (ready[count].revents == 0) return true;
      // A query: answered on the next turn of the loop.
    }
  }
  std::FILE* standard_input() override { return stdin; }
  // The online modes are not run here: a wait is the wait above, and no
  // signal handler is put into the test process.
  std::unique_ptr<front::MessageSource> open_source(const std::string& path,
                                                    std::error_code& error) override {
    return system_.open_source(path, error);
  }
  void catch_stop_signals() override {}
  bool stop_requested() override { return false; }
  front::Wake wait_online(Session& session, Clock::time_point until, front::MessageSource*,
                          std::error_code& error) override {
    return front::Wake{wait(session, until, false, error), false};
  }
  std::uint32_t random() override { return 0; }

  int queries = 0;

 private:
  void answer_queries() {
    while (const auto query = names_.take_query()) {
      ++queries;
      if (!exists_) {
        names_.answer_nxdomain(*query);
      } else if (query->type == DnsStub::kTypeA) {
        names_.answer(*query, {"127.0.0.1"});
      } else {
        names_.answer(*query, {});
      }
    }
  }

  front::SystemEnvironment system_;
  DnsStub& names_;
  bool exists_;
};

class NameLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = server.add_account("alice-pw");
    bob = server.add_account("bob-pw");
    server.start();
    home.write_config("uid=" + std::to_string(alice) + "\npassword=alice-pw\nicqhost=" +
                      kServerName + "\nicqport=" + std::to_string(server.port()) + "\n");
  }

  ProgramResult run(bool exists) {
    std::vector<std::string> words{"dovetel", "-c", "-f",
                                   home.write_file("messages", std::to_string(bob) + "\nhi\n")};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    front::Console console;
    const front::LoadedSettings loaded =
        front::load_settings(static_cast<int>(words.size()), argv.data(), home.path(), console);
    EXPECT_TRUE(loaded.settings.has_value()) << console.out_text();
    ProgramResult result;
    if (loaded.settings) {
      Session session;
      LookupEnvironment environment(names, exists);
      result.status = front::run(*loaded.settings, session, console, environment) & 0xFF;
      queries = environment.queries;
    }
    result.out = console.out_text();
    result.err = console.err_text();
    return result;
  }

  std::string server_text() const {
    return std::string(kServerName) + ":" + std::to_string(server.port());
  }

  ServerProcess server;
  DnsStub names;
  TempHome home;
  std::uint32_t alice = 0;
  std::uint32_t bob = 0;
  int queries = 0;
};

TEST_F(NameLookupTest, TheRunLogsInOnceTheNameIsFound) {
  const ProgramResult result = run(true);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GE(queries, 1);
  EXPECT_NE(result.out.find("connection ok\ngo online\nwait for login\n"), std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("1 of 1 messages confirmed by the server\n")) << result.out;
}

TEST_F(NameLookupTest, ANameThatDoesNotExistIsAConnectionThatFailed) {
  const ProgramResult result = run(false);
  EXPECT_EQ(result.status, kFailure);
  EXPECT_GE(queries, 1);
  EXPECT_TRUE(result.err.starts_with("dovetel: connection failed\ndovetel: Cannot reach the server " +
                                     server_text() + ": "))
      << result.err;
  EXPECT_EQ(result.out.find("connection ok"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("go online"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace dovetel::test
