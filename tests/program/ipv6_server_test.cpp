// The real dovetel against the real dovetel-server listening on ::1 alone:
// every way the settings name an IPv6 server reaches it, and the lines that
// name the server show its address in brackets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.hpp"
#include "support/loopback_socket.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

// `text` with every "PORT" replaced by the server's port.
std::string with_port(std::string text, std::uint16_t port) {
  for (std::size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

class Ipv6ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 on loopback (binding ::1 fails)";
    alice = server.add_account("alice-pw");
    bob = server.add_account("bob-pw");
    server.start({"--address", "::1"});
  }

  // Runs dovetel in `home` with a .dovetelrc of the UIN, the password and
  // `config`, and the arguments; "PORT" in either is the server's port.
  ProgramResult run_in(TempHome& home, std::uint32_t uin, const std::string& password,
                       const std::string& config, const std::vector<std::string>& args) {
    home.write_config("uid=" + std::to_string(uin) + "\npassword=" + password + "\n" +
                      with_port(config, server.port()));
    ProgramOptions options;
    for (const std::string& a : args) options.args.push_back(with_port(a, server.port()));
    options.environment = environment_with_home(home.path());
    ProgramRun program(std::move(options));
    return program.finish();
  }

  ServerProcess server;
  std::uint32_t alice = 0;
  std::uint32_t bob = 0;
  TempHome alice_home;
  TempHome bob_home;
};

// Each form sends one message to bob, who is offline, so the server stores
// it; a run of bob's, its server named in brackets in its .dovetelrc, then
// receives them all in order.
TEST_F(Ipv6ServerTest, EveryFormReachesTheServerAndTheMessagesArrive) {
  struct Form {
    const char* name;
    std::string config;  // after the UIN and password
    std::vector<std::string> args;
  };
  const Form forms[] = {
      // Over a .dovetelrc that names another server altogether.
      {"-s [::1]:PORT", "icqhost=nowhere.invalid\nicqport=1\n", {"-s", "[::1]:PORT"}},
      {"-s [::1]", "icqhost=nowhere.invalid\nicqport=PORT\n", {"-s", "[::1]"}},
      {"-s ::1", "icqport=PORT\n", {"-s", "::1"}},
      {"icqhost=::1", "icqhost=::1\nicqport=PORT\n", {}},
  };
  const std::string a = std::to_string(alice);
  const std::string b = std::to_string(bob);
  std::string expected_inbox;
  std::size_t sent = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string text = std::string("sent with ") + form.name;
    std::vector<std::string> args = form.args;
    args.insert(args.end(),
                {"-c", "-w", "0", "-f", alice_home.write_file("messages", b + "\n" + text + "\n")});
    const ProgramResult result = run_in(alice_home, alice, "alice-pw", form.config, args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("1 of 1 messages confirmed by the server\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    ++sent;
    EXPECT_TRUE(server.wait_for_output("message from " + a + " to " + b + " stored", 5000, sent))
        << server.output();
    expected_inbox += a + "\n" + text + "\n";
  }
  // Every login came over IPv6: the server listens on nothing else.
  std::size_t logins = 0;
  const std::string login = a + " logged in from [::1]:";
  for (auto at = server.output().find(login); at != std::string::npos;
       at = server.output().find(login, at + 1)) {
    ++logins;
  }
  EXPECT_EQ(logins, sent) << server.output();

  const std::string inbox = bob_home.path() + "/inbox";
  const ProgramResult received =
      run_in(bob_home, bob, "bob-pw", "icqhost=[::1]\nicqport=PORT\n",
             {"-c", "-w", "0", "--inbox", inbox, "-f", bob_home.write_file("messages", "")});
  EXPECT_EQ(received.status, 0) << received.out << received.err;
  EXPECT_EQ(read_file(inbox), expected_inbox);
  EXPECT_TRUE(server.wait_for_output(b + " logged in from [::1]:")) << server.output();
}

// A refused login names the server as [::1]:port, and never the password.
TEST_F(Ipv6ServerTest, ARefusedLoginNamesTheServerInBrackets) {
  const ProgramResult result =
      run_in(alice_home, alice, "not-hers", "",
             {"-s", "[::1]:PORT", "-f",
              alice_home.write_file("messages", std::to_string(bob) + "\nnever sent\n")});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err,
            "dovetel: Connection to server lost. Exiting.\n"
            "dovetel: The server [::1]:" +
                std::to_string(server.port()) + " refused the login of UIN " +
                std::to_string(alice) + "\n");
  EXPECT_EQ(result.out.find("not-hers"), std::string::npos);
  EXPECT_EQ(server.output().find("never sent"), std::string::npos);
}

}  // namespace
}  // namespace dovetel::test
