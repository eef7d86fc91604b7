// Confirmed mode and the inbox end to end, with the real dovetel and the real
// dovetel-server: every message confirmed and taken exactly once through a
// network that loses and doubles datagrams, and stored messages that stay
// on the server until they are shown or saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end_fixture.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

struct LossCase {
  const char* name;
  bool recipient_online;  // bob runs while alice sends; otherwise he comes later
  friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
};

class ConfirmedThroughLoss : public EndToEnd, public ::testing::WithParamInterface<LossCase> {};

// A fifth of the datagrams lost and a fifth doubled, each way. Alice's
// confirmed run gets every message confirmed; the server takes each once
// (stored, or delivered to bob online), and bob's inbox holds each once.
TEST_P(ConfirmedThroughLoss, EveryMessageIsConfirmedAndArrivesExactlyOnce) {
  // The server sends what is lost again after 200 ms rather than a second.
  start({"--seed", "20261216", "--drop-in", "0.2", "--drop-out", "0.2", "--duplicate-in", "0.2",
         "--duplicate-out", "0.2", "--resend-interval", "200"});
  const bool online = GetParam().recipient_online;
  const std::string a = std::to_string(alice.uin);
  const std::string b = std::to_string(bob.uin);
  std::vector<std::string> texts = {"first line$second line"};
  for (int i = 2; i <= 6; ++i) texts.push_back("confirmed message " + std::to_string(i) + " of 6");
  std::string file;
  for (const std::string& text : texts) file += b + "\n" + text + "\n";
  const std::string inbox = bob.home.path() + "/inbox";
  const std::string unconfirmed = alice.home.path() + "/unconfirmed";

  std::optional<ProgramRun> receiver;
  if (online) {
    // Bob logs out after three seconds without a message: alice's first
    // message, and each next one, comes well within them.
    receiver.emplace(bob.options({"-c", "-w", "3", "--inbox", inbox, "-f", bob.messages("")}));
    ASSERT_TRUE(server.wait_for_output(b + " logged in", 10000)) << server.output();
  }
  const ProgramResult sent =
      alice.send({"-c", "-w", "0.2", "--unconfirmed", unconfirmed, "-f", alice.messages(file)});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find("6 of 6 messages confirmed by the server\n"), std::string::npos)
      << sent.out;
  EXPECT_FALSE(exists(unconfirmed));

  const ProgramResult received =
      online ? receiver->finish()
             : bob.send({"-c", "-w", "0.2", "--inbox", inbox, "-f", bob.messages("")});
  EXPECT_EQ(received.status, 0) << received.out << received.err;

  const std::string taken =
      "message from " + a + " to " + b + (online ? " delivered online" : " stored");
  EXPECT_EQ(occurrences(server.output(), taken), texts.size()) << server.output();
  EXPECT_EQ(occurrences(server.output(), "kept for later"), 0u) << server.output();

  const std::string saved = read_file(inbox);
  for (const std::string& text : texts) {
    EXPECT_EQ(occurrences(saved, a + "\n" + text + "\n"), 1u) << text << "\n" << saved;
  }
  EXPECT_EQ(lines_of(saved).size(), 2 * texts.size()) << saved << "\nbob's run:\n"
                                                      << received.out << "\nthe server:\n"
                                                      << server.output();
  // The faults really happened.
  EXPECT_NE(server.output().find("lost a datagram from"), std::string::npos);
  EXPECT_NE(server.output().find("lost a datagram to"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Recipient, ConfirmedThroughLoss,
                         ::testing::Values(LossCase{"Offline", false}, LossCase{"Online", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With -q and no inbox nobody sees what arrives, so the stored messages stay
// on the server; a later run with an inbox saves them, confirms them, and
// the server deletes them.
TEST_F(EndToEnd, StoredMessagesStayUntilTheyAreSavedThenGo) {
  start();
  const std::string a = std::to_string(alice.uin);
  const std::string b = std::to_string(bob.uin);
  const ProgramResult sent =
      alice.send({"-c", "-w", "0", "-f", alice.messages(b + "\nwhile you were out$twice\n")});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  ASSERT_TRUE(server.wait_for_output("message from " + a + " to " + b + " stored"));

  const std::string empty = bob.messages("");
  const std::string config_line = "Loading config from " + bob.home.path() + "/.dovetelrc\n";
  const std::string confirmed = b + " confirmed 1 stored message\n";
  // Quiet in either mode.
  const std::vector<std::vector<std::string>> quiet_modes = {{"-q", "-c", "-w", "0"},
                                                             {"-q", "-w", "0.2"}};
  for (std::size_t run = 0; run < quiet_modes.size(); ++run) {
    std::vector<std::string> args = quiet_modes[run];
    args.insert(args.end(), {"-f", empty});
    const ProgramResult quiet = bob.send(args);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, config_line);
    EXPECT_EQ(quiet.err, "");
    // The logout comes after anything the run told the server.
    server.wait_for_output(b + " logged out", 5000, run + 1);
    ASSERT_EQ(occurrences(server.output(), b + " logged out"), run + 1) << server.output();
    EXPECT_EQ(server.output().find(confirmed), std::string::npos) << server.output();
  }

  const std::string inbox = bob.home.path() + "/inbox";
  const ProgramResult saved = bob.send({"-c", "-w", "0", "--inbox", inbox, "-f", empty});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_NE(saved.out.find("Message from " + a + ", "), std::string::npos) << saved.out;
  EXPECT_NE(saved.out.find(" (stored): while you were out\ntwice\n"), std::string::npos)
      << saved.out;
  EXPECT_EQ(read_file(inbox), a + "\nwhile you were out$twice\n");
  EXPECT_TRUE(server.wait_for_output(confirmed)) << server.output();

  // Gone from the server: the next run brings nothing.
  const ProgramResult again = bob.send({"-c", "-w", "0", "--inbox", inbox, "-f", empty});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("while you were out"), std::string::npos) << again.out;
  EXPECT_EQ(read_file(inbox), a + "\nwhile you were out$twice\n");
}

}  // namespace
}  // namespace dovetel::test
