// A message that arrives is acknowledged to the server only once it is
// kept: saved to the inbox, or shown. One the program could not save, or
// one that under -q without an inbox nobody would see, is declined and
// stays on the server; the inbox never holds half an entry.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

#include "confirmed_fixture.hpp"
#include "support/small_disk.hpp"

namespace dovetel::test {
namespace {

// After the login: the series of one stored message, then an online
// message, sent twice under its number as a server sends again what was
// not acknowledged.
struct Arrivals {
  std::uint16_t begin = 0, stored = 0, end = 0, online = 0;
};

class KeptTest : public ProgramAgainst<ScriptedServer> {
 protected:
  const Arrivals& script_arrivals() {
    server.script = [this](const Bytes& d, ScriptedServer& s) {
      if (command_of(d) != client_cmd::contact_list) return;
      sent.begin = s.send(server_cmd::x1);
      sent.stored = s.send(server_cmd::stored_message, stored_message(1001, "stored one"));
      sent.end = s.send(server_cmd::x2);
      sent.online = s.send(server_cmd::online_message, online_message_body(1002, "online one"));
      s.send_raw(ServerPacket(server_cmd::online_message, sent.online)
                     .raw(online_message_body(1002, "online one")));
    };
    return sent;
  }

  // The server numbers the program acknowledged.
  std::set<std::uint16_t> acknowledged() const {
    std::set<std::uint16_t> numbers;
    for (const Bytes& d : server.with_command(client_cmd::ack)) numbers.insert(sequence_of(d));
    return numbers;
  }
  std::size_t confirmations() const {
    return server.with_command(client_cmd::ack_old_messages).size();
  }

  Arrivals sent;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An entry of the message-file format, exactly `size` bytes long.
std::string older_entries(std::size_t size) { return "1\n" + std::string(size - 3, 'x') + "\n"; }

// A disk of one page, 4096 bytes, for the inbox.
constexpr std::size_t kDiskSize = 4096;

// An inbox that cannot take a message: the message is shown with a line that
// names the inbox and the message, declined (its copy as well), and the
// series it belongs to is not confirmed; the file keeps what it had, whole.
TEST_F(KeptTest, AMessageThatCannotBeSavedIsNeitherAcknowledgedNorLeftHalfWritten) {
  enum class Fault { directory, full_disk, read_only };
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {"a directory in the way", {}, Fault::directory, "[21:Is a directory]"},
      {"a full disk, default mode", {}, Fault::full_disk, "[28:No space left on device]"},
      {"a full disk, confirmed mode", {"-c"}, Fault::full_disk, "[28:No space left on device]"},
      {"a read-only file system", {"-c"}, Fault::read_only, "[30:Read-only file system]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.received.clear();
    configure();
    std::unique_ptr<SmallDisk> disk;
    std::string inbox = home.path() + "/inbox-dir";
    std::string before;
    if (c.fault == Fault::directory) {
      mkdir(inbox.c_str(), 0700);
    } else {
      disk = std::make_unique<SmallDisk>(home.path() + "/disk", kDiskSize);
      if (!disk->mounted()) GTEST_SKIP() << disk->why();
      inbox = disk->path() + "/inbox";
      // Too little room left for any entry, or none at all.
      before = older_entries(c.fault == Fault::full_disk ? kDiskSize - 6 : 100);
      std::ofstream(inbox, std::ios::binary) << before;
      if (c.fault == Fault::read_only) {
        ASSERT_TRUE(disk->remount_read_only());
      }
    }
    const Arrivals& numbers = script_arrivals();
    std::vector<std::string> args = c.mode;
    args.insert(args.end(), {"-w", "0.5", "--inbox", inbox, "-f", message_file("")});
    const ProgramResult result = run(args);

    EXPECT_EQ(result.status, kFailure);
    const std::string error = c.error;
    EXPECT_EQ(count(result.err, "dovetel: Cannot save to the inbox " + inbox + " " + error +
                                    ": Message from 1001, 2026-12-16 13:22 (stored); it stays "
                                    "on the server\n"),
              1u)
        << result.err;
    EXPECT_EQ(count(result.err, "dovetel: Cannot save to the inbox " + inbox + " " + error +
                                    ": Message from 1002, "),
              2u)
        << result.err;
    // Shown each time it came.
    EXPECT_EQ(count(result.out, "(stored): stored one\n"), 1u) << result.out;
    EXPECT_EQ(count(result.out, ": online one\n"), 2u) << result.out;

    const std::set<std::uint16_t> acks = acknowledged();
    EXPECT_TRUE(acks.count(numbers.begin) && acks.count(numbers.end));
    EXPECT_FALSE(acks.count(numbers.stored)) << "a stored message not saved was acknowledged";
    EXPECT_FALSE(acks.count(numbers.online)) << "an online message not saved was acknowledged";
    EXPECT_EQ(confirmations(), 0u);
    if (c.fault != Fault::directory) {
      EXPECT_EQ(file_text(inbox), before);
    }
  }
}

// Room for the first message only: it is saved and acknowledged, the
// second is declined, and the file ends with the first entry, whole.
TEST_F(KeptTest, AnInboxThatFillsUpKeepsWhatFitAndDeclinesTheRest) {
  configure();
  SmallDisk disk(home.path() + "/disk", kDiskSize);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string first = "1001\nstored one\n";
  const std::string inbox = disk.path() + "/inbox";
  const std::string before = older_entries(kDiskSize - first.size() - 4);
  std::ofstream(inbox, std::ios::binary) << before;
  const Arrivals& numbers = script_arrivals();
  const ProgramResult result = run({"-c", "-w", "0.5", "--inbox", inbox, "-f", message_file("")});

  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(file_text(inbox), before + first);
  const std::set<std::uint16_t> acks = acknowledged();
  EXPECT_TRUE(acks.count(numbers.stored));
  EXPECT_FALSE(acks.count(numbers.online));
  // The whole series was saved: the server may delete it.
  EXPECT_EQ(confirmations(), 1u);
}

// Under -q without an inbox nobody sees what arrives: an online message is
// declined, and stored ones stay on the server, their series unconfirmed.
TEST_F(KeptTest, QuietWithoutAnInboxKeepsNothingSoNothingIsTakenFromTheServer) {
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-c"}}) {
    SCOPED_TRACE(mode.empty() ? "default mode" : "confirmed mode");
    server.received.clear();
    const Arrivals& numbers = script_arrivals();
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-q", "-w", "0.5", "-f", message_file("")});
    const std::string path = configure();
    const ProgramResult result = run(args);

    EXPECT_EQ(result.status, 0);
    // Only the line read before -q.
    EXPECT_EQ(result.out + result.err, "Loading config from " + path + "\n");
    const std::set<std::uint16_t> acks = acknowledged();
    EXPECT_FALSE(acks.count(numbers.online));
    EXPECT_EQ(confirmations(), 0u);
  }
}

}  // namespace
}  // namespace dovetel::test
