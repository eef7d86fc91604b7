// dovetel-server add-account as a user runs it: its help, and the warning
// for a password that the dovetel program could never send.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_password.hpp"
#include "settings.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

// The server's idea of the longest password dovetel sends is the program's
// own limit.
static_assert(server::kMaxDovetelPassword == front::kMaxPassword,
              "dovetel-server's kMaxDovetelPassword differs from the dovetel program's kMaxPassword");

ProgramResult add_account(const std::vector<std::string>& args, const std::string& input) {
  TempHome home;
  ProgramOptions options;
  options.program = server_program();
  options.args = {"add-account", "--state", home.path()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.environment = environment_with_home(home.path());
  options.input = input;
  ProgramRun run(std::move(options));
  return run.finish(20000);
}

TEST(AddAccount, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProgramResult result = add_account({"--nick", "n", flag}, "secret\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("dovetel-server add-account --state DIR"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// At the longest password dovetel sends nothing is said; one character more
// and the account is still made, with a warning that never shows the
// password itself.
TEST(AddAccount, WarnsWhenThePasswordIsLongerThanDovetelSends) {
  const std::string longest(server::kMaxDovetelPassword, 'p');
  const std::string longer = "q" + std::string(server::kMaxDovetelPassword, 'r');
  const ProgramResult fits = add_account({}, longest + "\n");
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.err, "");
  EXPECT_GT(std::stoul(fits.out), 0u);

  const ProgramResult too_long = add_account({}, longer + "\n");
  EXPECT_EQ(too_long.status, 0);
  EXPECT_GT(std::stoul(too_long.out), 0u);
  EXPECT_NE(too_long.err.find("warning: the password has " +
                              std::to_string(longer.size()) + " characters"),
            std::string::npos)
      << too_long.err;
  EXPECT_EQ(too_long.err.find(longer), std::string::npos) << "the warning shows the password";
}

// A state directory that does not exist yet is made, for the owner only,
// and the server then serves from it with the account in it.
TEST(AddAccount, MakesAMissingStateDirectoryForItsOwnerOnly) {
  TempHome home;
  const std::string state = home.path() + "/new/state";
  ProgramOptions options;
  options.program = server_program();
  options.args = {"add-account", "--state", state};
  options.input = "secret\n";
  const ProgramResult made = ProgramRun(std::move(options)).finish(20000);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_GT(std::stoul(made.out), 0u);
  const auto permissions = std::filesystem::status(state).permissions();
  EXPECT_EQ(permissions, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(state + "/dovetel.db"));
}

}  // namespace
}  // namespace dovetel::test
