// Runs of the dovetel program against a scripted server, each with a
// temporary home directory of its own: inside the test process (run), or
// as the real program, a child process (run_process).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "in_process.hpp"
#include "support/program_run.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {

// Exit statuses as the shell sees them.
inline constexpr int kFailure = 255;
inline constexpr int kUnconfirmed = 2;

inline constexpr std::uint32_t kOwnUin = 4711;
inline constexpr char kPassword[] = "s3cret";

// Quiet periods (-w) for the runs, so that a drain takes a moment rather
// than the default five seconds. The short one serves runs in which nothing
// the test looks at happens while the program drains; a drain in which the
// scripted server answers one of the program's own datagrams gets a period
// that the answer fills even on a busy machine.
inline constexpr char kShortQuietPeriod[] = "0.2";
inline constexpr char kAnsweredQuietPeriod[] = "0.5";

// The banner as it opens every run: two lines, each followed by an empty one.
inline const std::string kBanner =
    "dovetel 0.06pre by the dovetel developers\n\n"
    "        available with its source code and manual page from the dovetel project\n\n";

class ProgramTest : public ::testing::Test {
 protected:
  // A .dovetelrc with the own UIN, the password and the server's address,
  // then `extra`.
  std::string configure(const std::string& extra = "") {
    return home.write_config("uid=" + std::to_string(kOwnUin) + "\npassword=" + kPassword + "\n" +
                             server.config_lines() + extra);
  }
  std::string message_file(const std::string& text) { return home.write_file("messages", text); }

  // Runs inside the test process, with `-w quiet_period` before the test's
  // own arguments.
  ProgramResult run(const std::vector<std::string>& args,
                    std::optional<std::string> input = std::nullopt) {
    return run_in_process(with_quiet_period(args), home.path(), server, input);
  }
  // Runs the real program; the server must listen on loopback
  // (server.listen_on_loopback() before configure()).
  ProgramResult run_process(ProgramOptions options) {
    options.args = with_quiet_period(options.args);
    ProgramRun program(std::move(options));
    return server.serve(program);
  }
  // The same with the usual environment, HOME set to the home directory.
  ProgramResult run_process(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.args = args;
    options.environment = environment_with_home(home.path());
    return run_process(std::move(options));
  }
  std::vector<std::string> with_quiet_period(std::vector<std::string> args) const {
    if (!quiet_period.empty()) args.insert(args.begin(), {"-w", quiet_period});
    return args;
  }

  // The scripted server as the program names it in its messages.
  std::string server_name() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // What a run prints when the server stops answering.
  std::string lost_and_unreachable() const {
    return "dovetel: Connection to server lost. Exiting.\ndovetel: The server " + server_name() +
           " refused the connection or cannot be reached\n";
  }

  // The 270 packets the program sent, with all their copies.
  std::vector<Bytes> messages() const;

  TempHome home;
  ScriptedServer server;
  // Given to every run with -w when set; empty: no -w is added, so the
  // runs drain as the settings say (five seconds by default).
  std::string quiet_period;
};

// Runs whose drains are not what the test is about: each takes a moment.
class BriefDrainTest : public ProgramTest {
 protected:
  BriefDrainTest() { quiet_period = kShortQuietPeriod; }
};

// The lines of a run that logs in and sends nothing, after the banner and
// the message file's lines.
inline const std::string kLoginAndDrain =
    "connection ok\n"
    "go online\n"
    "wait for login\n"
    "logged in\n"
    "send messages\n";

// The usage text that -h, and every refused setting, prints; with "Info:"
// and the reason when one is given.
inline std::string usage(const std::string& info = "") {
  return "dovetel 0.06pre by the dovetel developers\n"
         "        available with its source code and manual page from the dovetel project\n\n" +
         (info.empty() ? std::string() : "Info: " + info + "\n\n") +
         "usage: dovetel [-h] [-n] [-l d] [-i<uin>] [-p<password>] [-u <url>] [-f <msgfile> | - "
         "]\n\n"
         "  -h            prints this help page\n"
         "  -f msgfile    file containing messages or stdin\n"
         "  -i uin        icq login number\n"
         "  -p password   password for login\n"
         "  -u url        optional global url to be transmitted\n"
         "  -n            turns url sending off. Only useful to override dovetelrc!\n"
         "  -q            be quiet and dont produce any output\n"
         "  -l d          define the log level of icq lib ( 0 <= d <= 4) - 0 means off\n\n"
         "All options override default settings stored in ~/.dovetelrc\n";
}

// The body of a stored message (a text message unless `type` says
// otherwise) from `from`, stored 2026-12-16 13:22.
inline Bytes stored_message(std::uint32_t from, const std::string& text,
                            std::uint16_t type = message_type::text) {
  return Fields()
      .le32(from)
      .le16(2026)
      .u8(12)
      .u8(16)
      .u8(13)
      .u8(22)
      .le16(type)
      .text(text);
}

// The body of an online message, likewise.
inline Bytes online_message_body(std::uint32_t from, const std::string& text,
                                 std::uint16_t type = message_type::text) {
  return Fields().le32(from).le16(type).text(text);
}

inline const std::string kDrain = "getResponses\nNo more responses from server\n";

}  // namespace dovetel::test
