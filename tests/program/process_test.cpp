// The real dovetel program as a child process against the real
// dovetel-server: what only a process shows. Its exit statuses as the shell
// sees them, the messages read from a pipe on standard input, the
// configuration file refused for its access rights, and the file size
// limit's signal. Everything else about a
// run is tested inside the test process (in_process.hpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = server.add_account("alice-pw");
    bob = server.add_account("bob-pw");
    server.start();
  }

  // dovetel as alice, with a .dovetelrc of `mode` naming the server.
  ProgramResult run(const std::vector<std::string>& args, std::optional<std::string> input = {},
                    unsigned mode = 0600) {
    ProgramOptions options;
    options.args = args;
    options.input = std::move(input);
    return run(std::move(options), mode);
  }
  ProgramResult run(ProgramOptions options, unsigned mode = 0600) {
    home.write_config("uid=" + std::to_string(alice) +
                          "\npassword=alice-pw\nicqhost=127.0.0.1\nicqport=" +
                          std::to_string(server.port()) + "\n",
                      mode);
    options.environment = environment_with_home(home.path());
    ProgramRun program(std::move(options));
    return program.finish();
  }

  std::string entry_for(std::uint32_t uin) const { return std::to_string(uin) + "\nhello\n"; }

  ServerProcess server;
  TempHome home;
  std::uint32_t alice = 0;
  std::uint32_t bob = 0;
};

// Messages from a pipe, sent in the default mode: status 0.
TEST_F(ProcessTest, SendsFromStandardInputAndExitsWithZero) {
  const ProgramResult result = run({"-w", "0.2", "-f", "-"}, entry_for(bob));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("--> got uin " + std::to_string(bob) + "\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("logged in\n"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("Logging out\n")) << result.out;
}

// Every message confirmed: 0; a message the server never confirms, with the
// run's time-out ending the run after the login: 2.
TEST_F(ProcessTest, ConfirmedModeExitsWithZeroOrTwo) {
  const ProgramResult all = run({"-c", "-f", home.write_file("to-bob", entry_for(bob))});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out.ends_with("1 of 1 messages confirmed by the server\n")) << all.out;

  // Nobody has UIN 1: the server keeps nothing for it and confirms nothing.
  const ProgramResult some =
      run({"-c", "--timeout", "0.5", "-f", home.write_file("to-nobody", entry_for(1))});
  EXPECT_EQ(some.status, 2) << some.err;
  EXPECT_EQ(some.err, "dovetel: The run's time-out ran out after 0.5 s\n");
  EXPECT_TRUE(some.out.ends_with("0 of 1 messages confirmed by the server\n")) << some.out;
}

// A refused login, and a configuration file others may read: 255.
TEST_F(ProcessTest, FailuresExitWith255) {
  const std::string file = home.write_file("messages", entry_for(bob));
  const ProgramResult refused = run({"-p", "wrong-pw", "-f", file});
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.err.find("refused the login of UIN " + std::to_string(alice)),
            std::string::npos)
      << refused.err;

  const ProgramResult readable = run({"-f", file}, std::nullopt, 0644);
  EXPECT_EQ(readable.status, 255);
  EXPECT_NE(readable.out.find("Info: The config file must have the access rights 700."),
            std::string::npos)
      << readable.out;
  EXPECT_EQ(readable.out.find("connection ok"), std::string::npos);
}

// A message that arrives while the inbox is past the process's file size
// limit: the write fails (the program does not die of SIGXFSZ), the run
// ends with 255, and the message stays on the server for the next run.
TEST_F(ProcessTest, AnInboxPastTheFileSizeLimitKeepsTheMessageOnTheServer) {
  const ProgramResult stored = run({"-i", std::to_string(bob), "-p", "bob-pw", "-w", "0.2", "-f",
                                    home.write_file("to-alice", entry_for(alice))});
  ASSERT_EQ(stored.status, 0) << stored.err;

  const std::string inbox = home.write_file("inbox", std::string(2048, 'x'));
  const std::string nothing = home.write_file("nothing", "");
  ProgramOptions limited;
  limited.args = {"-w", "0.2", "--inbox", inbox, "-f", nothing};
  limited.file_size_limit = 1024;
  const ProgramResult refused = run(std::move(limited));
  EXPECT_EQ(refused.status, 255) << refused.err;
  EXPECT_NE(refused.err.find("Cannot save to the inbox " + inbox + " [27:File too large]"),
            std::string::npos)
      << refused.err;

  const ProgramResult again = run({"-w", "0.2", "--inbox", inbox, "-f", nothing});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Message from " + std::to_string(bob)), std::string::npos) << again.out;
  EXPECT_EQ(read_file(inbox), std::string(2048, 'x') + std::to_string(bob) + "\nhello\n");
}

}  // namespace
}  // namespace dovetel::test
