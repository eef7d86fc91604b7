// One client of doveteld over a socket pair (or two pipes, as --stdio
// has): its request lines as the reads cut them, its output queue and its
// bound, its time-outs on a clock the test moves, and its end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_connection.hpp"
#include "rpc_request.hpp"
#include "support/manual_clock.hpp"

namespace dovetel::daemon {
namespace {

using std::chrono::seconds;

struct Closing {
  CloseReason reason;
  std::string text;
};

// A connection over a socket pair: the test writes and reads the client's
// end, and records what the connection hands over and when it closes.
class ClientConnectionTest : public ::testing::Test {
 protected:
  void open(ClientLimits limits = {}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peer_ = pair[1];
    connection_ = std::make_unique<ClientConnection>(pair[0], pair[0], clock_.source(), limits);
    connection_->set_line_handler([this](std::string_view line) {
      lines_.emplace_back(line);
      if (on_line_) on_line_(line);
    });
    connection_->set_closed_handler([this](CloseReason reason, std::string_view text) {
      closings_.push_back({reason, std::string(text)});
    });
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  // The client writes all of `bytes` (the connection reading as the
  // socket fills, so that a long line does not block the test).
  void client_writes(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(peer_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
      if (n < 0) {
        ASSERT_TRUE(connection_->wants_read()) << "the test would block";
        connection_->on_readable();
      }
    }
  }
  void client_ends_input() { ASSERT_EQ(shutdown(peer_, SHUT_WR), 0); }

  // Calls on_readable while the connection wants to read and the socket
  // has something: everything the client wrote is taken.
  void read_all() {
    while (connection_->wants_read() && pending_input() > 0) connection_->on_readable();
  }
  std::size_t pending_input() const {
    // What the client wrote and the connection has not read yet.
    char probe[1 << 16];
    const ssize_t n = recv(connection_->read_fd(), probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : (n == 0 ? 1 : 0);  // the end counts: it is news
  }

  // What the client can read now, without waiting; `ended` tells whether
  // the connection's end came after it.
  std::string client_reads(bool* ended = nullptr) {
    std::string got;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (ended) *ended = n == 0;
      return got;
    }
  }

  // Writes what the socket takes: true when all of the queue went.
  bool write_what_fits() {
    connection_->on_writable();
    return connection_->queued_bytes() == 0;
  }

  test::ManualClock clock_;
  int peer_ = -1;
  std::unique_ptr<ClientConnection> connection_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> on_line_;
  std::vector<Closing> closings_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));  // cut short, no line feed
  return out;
}

nlohmann::json error_of(const std::string& line) {
  const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  if (answer.is_discarded() || !answer.contains("error")) return nullptr;
  EXPECT_EQ(answer.at("id"), nullptr) << line;
  return answer.at("error");
}

// --- Lines in -------------------------------------------------------------------

struct SplitCase {
  const char* name;
  std::vector<std::string> reads;  // what the client writes, a read each
  bool end_input;                  // then ends its input
  std::vector<std::string> lines;  // what the line handler gets
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class RequestLines : public ClientConnectionTest,
                     public ::testing::WithParamInterface<SplitCase> {};

TEST_P(RequestLines, AreCutAtLineFeedsHoweverTheReadsCutThem) {
  const SplitCase& c = GetParam();
  open();
  for (const std::string& read : c.reads) {
    client_writes(read);
    connection_->on_readable();
  }
  if (c.end_input) {
    client_ends_input();
    connection_->on_readable();
  }
  EXPECT_EQ(lines_, c.lines);
  if (c.end_input) {
    ASSERT_EQ(closings_.size(), 1u);
    EXPECT_EQ(closings_[0].reason, CloseReason::end_of_input);
  } else {
    EXPECT_TRUE(closings_.empty());
    EXPECT_TRUE(connection_->wants_read());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLines,
    ::testing::Values(
        SplitCase{"SeveralInOneRead", {"one\ntwo\nthree\n"}, false, {"one", "two", "three"}},
        SplitCase{"OneAcrossReads", {"o", "n", "e\ntw", "o", "\n"}, false, {"one", "two"}},
        SplitCase{"LineFeedAloneInTheNextRead", {"one", "\n"}, false, {"one"}},
        SplitCase{"HalfALineWaits", {"one\ntw"}, false, {"one"}},
        SplitCase{"BlankLinesSkipped", {"\n\r\n \t \n", "one\n\n"}, false, {"one"}},
        SplitCase{"ALastLineWithoutItsLineFeed", {"one\ntw", "o"}, true, {"one", "two"}},
        SplitCase{"EndRightAfterALineFeed", {"one\n"}, true, {"one"}},
        SplitCase{"ABlankLastLine", {"one\n  "}, true, {"one"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  std::size_t size;     // of the long line
  bool line_feed;       // whether the long line ends with one, or with the input
  bool answered_error;  // too large
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class LongLines : public ClientConnectionTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(LongLines, AreServedUpToTheBoundAndAnsweredBeyondIt) {
  const SizeCase& c = GetParam();
  open();
  const std::string long_line = "[" + std::string(c.size - 2, ' ') + "]";
  client_writes("before\n" + long_line + (c.line_feed ? "\nafter\n" : ""));
  read_all();
  if (!c.line_feed) {
    client_ends_input();
    read_all();
  }
  connection_->on_writable();

  std::vector<std::string> expected = {"before"};
  if (!c.answered_error) expected.push_back(long_line);
  if (c.line_feed) expected.push_back("after");
  EXPECT_EQ(lines_, expected);
  const std::vector<std::string> answers = split_lines(client_reads());
  if (c.answered_error) {
    ASSERT_EQ(answers.size(), 1u);
    const nlohmann::json error = error_of(answers[0]);
    EXPECT_EQ(error.at("code"), static_cast<int>(RpcError::invalid_request));
    EXPECT_NE(error.at("message").get<std::string>().find("request too large"), std::string::npos);
  } else {
    EXPECT_TRUE(answers.empty());
  }
  EXPECT_EQ(connection_->input_capacity(), kMaxRequestSize + 1) << "the input buffer never grows";
  EXPECT_EQ(closings_.empty(), c.line_feed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongLines,
    ::testing::Values(SizeCase{"AtTheBound", kMaxRequestSize, true, false},
                      SizeCase{"AtTheBoundAtTheEnd", kMaxRequestSize, false, false},
                      SizeCase{"OneByteMore", kMaxRequestSize + 1, true, true},
                      SizeCase{"OneByteMoreAtTheEnd", kMaxRequestSize + 1, false, true},
                      SizeCase{"FourTimesTheBound", 4 * kMaxRequestSize, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientConnectionTest, ReadsAtMostItsBoundPerCall) {
  ClientLimits limits;
  limits.max_read_per_call = 8;
  open(limits);
  client_writes("aaa\nbbb\nccc\nddd\nee");
  connection_->on_readable();
  EXPECT_EQ(lines_, (std::vector<std::string>{"aaa", "bbb"}));
  connection_->on_readable();
  EXPECT_EQ(lines_, (std::vector<std::string>{"aaa", "bbb", "ccc", "ddd"}));
  connection_->on_readable();
  EXPECT_EQ(lines_.size(), 4u) << "\"ee\" waits for its line feed";
}

// --- Output ---------------------------------------------------------------------

TEST_F(ClientConnectionTest, AnswersPaceTheReadingOfRequests) {
  ClientLimits limits;
  limits.pause_reading_bytes = 100;
  open(limits);
  const std::string answer(59, 'a');  // 60 bytes queued with its line feed
  on_line_ = [&](std::string_view) { connection_->send_line(answer); };
  client_writes("1\n2\n3\n4\n5");
  client_ends_input();

  // Two answers queued (120 bytes) and no more requests read until they
  // are written.
  connection_->on_readable();
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_FALSE(connection_->wants_read());
  EXPECT_TRUE(connection_->wants_write());
  connection_->on_readable();
  EXPECT_EQ(lines_.size(), 2u);

  // Each write lets two more through; the last line (its input ended)
  // among them.
  connection_->on_writable();
  EXPECT_EQ(lines_.size(), 4u);
  connection_->on_writable();
  EXPECT_EQ(lines_.size(), 4u) << "the end of input not read yet";
  connection_->on_readable();
  EXPECT_EQ(lines_, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(closings_.empty()) << "an answer is still queued";
  connection_->on_writable();
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::end_of_input);
  EXPECT_EQ(split_lines(client_reads()), std::vector<std::string>(5, answer));
}

// Fills the socket: lines of `size` bytes (numbered) until a write leaves
// some queued. Returns how many were sent.
int fill_socket(ClientConnection& connection, std::size_t size) {
  int n = 0;
  for (;;) {
    std::string line = std::to_string(n++);
    line.resize(size, '.');
    EXPECT_TRUE(connection.send_line(line));
    connection.on_writable();
    if (connection.queued_bytes() > 0) return n;
  }
}

TEST_F(ClientConnectionTest, AClientThatDoesNotReadIsClosedWhenItsQueueWouldOverflow) {
  open();
  // Line n is its number padded with dots to sizes[n] bytes.
  std::vector<std::size_t> sizes;
  const auto line_of = [&](std::size_t n) {
    std::string line = std::to_string(n);
    line.resize(sizes[n], '.');
    return line;
  };
  const auto send = [&](std::size_t size) {
    sizes.push_back(size);
    return connection_->send_line(line_of(sizes.size() - 1));
  };
  // The socket fills; then a line longer than it holds is begun, and the
  // client reads what came, so that the socket has room again.
  do {
    ASSERT_TRUE(send(1000));
    connection_->on_writable();
  } while (connection_->queued_bytes() == 0);
  ASSERT_TRUE(send(300 * 1024));
  std::string read = client_reads();
  connection_->on_writable();
  read += client_reads();
  ASSERT_NE(read.back(), '\n') << "the long line is begun, not finished";

  // The client reads no more; the connection is not told to write, and its
  // queue fills.
  for (;;) {
    const std::size_t before = connection_->queued_bytes();
    if (!send(1000)) {
      EXPECT_GT(before + 1001, kMaxQueuedBytes) << "refused with room left";
      break;
    }
    ASSERT_LE(connection_->queued_bytes(), kMaxQueuedBytes);
    ASSERT_LE(connection_->output_capacity(), kMaxQueuedBytes);
  }
  EXPECT_TRUE(connection_->closed());
  EXPECT_TRUE(closings_.empty()) << "send_line never calls back";
  ASSERT_TRUE(connection_->next_deadline().has_value());
  EXPECT_LE(*connection_->next_deadline(), clock_.now) << "the close is due to be told";
  connection_->on_timer(clock_.now);
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::output_overflow);
  EXPECT_NE(closings_[0].text.find("too slow"), std::string::npos);
  EXPECT_FALSE(connection_->send_line("late"));

  // The client reads whole lines, in order, none skipped, the long one
  // finished; the lines not begun are dropped; the notice comes last, then
  // the end.
  bool ended = false;
  read += client_reads(&ended);
  EXPECT_TRUE(ended);
  const std::vector<std::string> lines = split_lines(read);
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i], line_of(i)) << "line " << i;
  }
  EXPECT_EQ(lines[lines.size() - 2].size(), 300u * 1024) << "the last line is the long one";
  const nlohmann::json error = error_of(lines.back());
  EXPECT_EQ(error.at("code"), static_cast<int>(RpcError::client_too_slow)) << lines.back();
}

TEST_F(ClientConnectionTest, AnOverflowBeforeAnyWriteLeavesOnlyTheNotice) {
  ClientLimits limits;
  limits.max_queued_bytes = 4096;
  limits.pause_reading_bytes = 4096;
  open(limits);
  int queued = 0;
  while (connection_->send_line(std::string(100, 'n'))) ++queued;
  EXPECT_EQ(queued, 4096 / 101);
  connection_->on_timer(clock_.now);
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::output_overflow);
  bool ended = false;
  const std::vector<std::string> lines = split_lines(client_reads(&ended));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(error_of(lines[0]).at("code"), static_cast<int>(RpcError::client_too_slow));
  EXPECT_TRUE(ended);
}

// --- Time-outs ------------------------------------------------------------------

TEST_F(ClientConnectionTest, OutputThatIsNotReadClosesAfterTheSlowClientTimeout) {
  open();
  const Clock::time_point start = clock_.now;
  fill_socket(*connection_, 1000);
  connection_->send_line(std::string(300 * 1024, 'x'));  // more than the socket holds
  EXPECT_EQ(connection_->next_deadline(), start + kSlowClientTimeout);

  // The client reads what came at 20 s: the write that follows is
  // progress, though output still waits.
  clock_.now = start + seconds(20);
  connection_->on_timer(clock_.now);
  client_reads();
  connection_->on_writable();
  ASSERT_GT(connection_->queued_bytes(), 0u);
  EXPECT_EQ(connection_->next_deadline(), start + seconds(20) + kSlowClientTimeout);

  clock_.now = start + seconds(49);
  connection_->on_timer(clock_.now);
  EXPECT_TRUE(closings_.empty()) << "29 s without progress";
  clock_.now = start + seconds(50);
  connection_->on_timer(clock_.now);
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::slow_reader);
  EXPECT_TRUE(connection_->closed());
  EXPECT_EQ(connection_->next_deadline(), std::nullopt);
}

TEST_F(ClientConnectionTest, HalfALineThenNothingClosesAfterTheIdleLineTimeout) {
  open();
  const Clock::time_point start = clock_.now;
  client_writes("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
  connection_->on_readable();
  EXPECT_EQ(connection_->next_deadline(), std::nullopt) << "whole lines only: nothing timed";
  clock_.now = start + seconds(3600);
  connection_->on_timer(clock_.now);
  EXPECT_TRUE(closings_.empty()) << "a client may wait between requests as long as it likes";

  const Clock::time_point half = clock_.now;
  client_writes("{\"jsonrpc\":");
  connection_->on_readable();
  clock_.now = half + seconds(50);
  client_writes("\"2.0\",");  // a byte more: the wait starts again
  connection_->on_readable();
  clock_.now = half + seconds(109);
  connection_->on_timer(clock_.now);
  EXPECT_TRUE(closings_.empty());
  EXPECT_EQ(connection_->next_deadline(), half + seconds(50) + kIdleLineTimeout);
  clock_.now = half + seconds(110);
  connection_->on_timer(clock_.now);
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::idle_line);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ClientConnectionTest, TheRestOfALineTooLargeIsTimedLikeHalfALine) {
  open();
  const Clock::time_point start = clock_.now;
  client_writes(std::string(kMaxRequestSize + 10, 'x'));
  read_all();
  connection_->on_writable();  // the answer to it goes; the rest of the line does not come
  ASSERT_EQ(connection_->queued_bytes(), 0u);
  clock_.now = start + kIdleLineTimeout - seconds(1);
  connection_->on_timer(clock_.now);
  EXPECT_TRUE(closings_.empty());
  clock_.now = start + kIdleLineTimeout;
  connection_->on_timer(clock_.now);
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::idle_line);
}

// --- The end --------------------------------------------------------------------

TEST_F(ClientConnectionTest, AtTheEndOfInputAHeldAnswerIsStillWritten) {
  open();
  on_line_ = [&](std::string_view) { connection_->hold(); };  // the answer comes later
  client_writes("{\"id\":1}\n{\"id\":2}\n");
  client_ends_input();
  read_all();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(closings_.empty()) << "two answers owed";

  connection_->send_line("answer 1");
  connection_->release();
  connection_->on_writable();
  EXPECT_TRUE(closings_.empty()) << "one answer still owed";

  connection_->send_line("answer 2");
  connection_->release();
  EXPECT_TRUE(closings_.empty()) << "not closed while it is queued";
  connection_->on_writable();
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::end_of_input);
  bool ended = false;
  EXPECT_EQ(client_reads(&ended), "answer 1\nanswer 2\n");
  EXPECT_TRUE(ended);
}

TEST_F(ClientConnectionTest, AReleaseThatEndsItIsToldByTheNextTimerCall) {
  open();
  on_line_ = [&](std::string_view) { connection_->hold(); };
  client_writes("{}\n");
  client_ends_input();
  read_all();
  connection_->release();
  EXPECT_TRUE(connection_->closed());
  EXPECT_TRUE(closings_.empty()) << "never told from release";
  ASSERT_TRUE(connection_->next_deadline().has_value());
  connection_->on_timer(clock_.now);
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::end_of_input);
  connection_->on_timer(clock_.now);
  EXPECT_EQ(closings_.size(), 1u) << "told once";
}

TEST_F(ClientConnectionTest, AClientGoneWithAnswersQueuedIsALostConnection) {
  open();
  on_line_ = [&](std::string_view) { connection_->send_line("answer"); };
  client_writes("{}\n");
  ::close(peer_);
  peer_ = -1;
  read_all();
  EXPECT_TRUE(closings_.empty());
  connection_->on_writable();
  ASSERT_EQ(closings_.size(), 1u);
  EXPECT_EQ(closings_[0].reason, CloseReason::connection_lost);
  EXPECT_NE(closings_[0].text.find("writing"), std::string::npos) << closings_[0].text;
}

TEST_F(ClientConnectionTest, TheOwnersCloseStopsTheLinesAndIsNotToldBack) {
  open();
  on_line_ = [&](std::string_view line) {
    if (line == "quit") connection_->close();
  };
  client_writes("a\nquit\nb\n");
  connection_->on_readable();
  EXPECT_EQ(lines_, (std::vector<std::string>{"a", "quit"}));
  EXPECT_TRUE(connection_->closed());
  EXPECT_EQ(connection_->read_fd(), -1);
  EXPECT_TRUE(closings_.empty());
  bool ended = false;
  client_reads(&ended);
  EXPECT_TRUE(ended) << "the socket is closed";
  EXPECT_THROW(connection_->send_line("two\nlines"), std::invalid_argument);
}

// --stdio: requests from one pipe, answers to another.
TEST(ClientConnectionPipes, ServeStandardInputAndOutput) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  test::ManualClock clock;
  ClientConnection connection(in[0], out[1], clock.source());
  std::vector<CloseReason> closings;
  connection.set_line_handler(
      [&](std::string_view line) { connection.send_line("got " + std::string(line)); });
  connection.set_closed_handler([&](CloseReason reason, std::string_view) {
    closings.push_back(reason);
  });
  ASSERT_EQ(write(in[1], "one\ntwo", 7), 7);
  ::close(in[1]);
  connection.on_readable();
  connection.on_readable();
  EXPECT_TRUE(closings.empty());
  connection.on_writable();
  EXPECT_EQ(closings, std::vector<CloseReason>{CloseReason::end_of_input});
  EXPECT_EQ(connection.write_fd(), -1);

  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "got one\ngot two\n") << "both descriptors closed: the reader sees the end";
  ::close(out[0]);
}

}  // namespace
}  // namespace dovetel::daemon
